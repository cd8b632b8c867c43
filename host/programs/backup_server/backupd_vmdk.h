#ifndef BACKUP_SERVER_BACKUPD_VMDK_H
#define BACKUP_SERVER_BACKUPD_VMDK_H

#include "http_server.h"

#include <string>

// POST /q4/r/image/vmdk {"file", "disk_name", "vmdk_tools_install_type",
// "vmdk_tools_version"[, "disk_uuid"]}: writes a VMDK descriptor named
// disk_name beside "file", a raw disk image in a pool's filesystem, with the
// image as its one flat extent, so that a hypervisor mounting the directory
// finds a disk made of the backup's bytes. Only files inside the pools are
// described; an existing descriptor is replaced.
void write_vmdk_descriptor(const std::string &pools_dir, const Http_Request &request, Http_Response &response);

#endif
