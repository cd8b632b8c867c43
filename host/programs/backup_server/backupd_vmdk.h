#ifndef BACKUP_SERVER_BACKUPD_VMDK_H
#define BACKUP_SERVER_BACKUPD_VMDK_H

#include "backupd_store.h"
#include "http_server.h"

#include <string>

// POST /q4/r/image/vmdk {"file", "disk_name", "vmdk_tools_install_type",
// "vmdk_tools_version"[, "disk_uuid"]}: writes a VMDK descriptor named
// disk_name beside "file", a raw disk image in a mounted filesystem of a
// pool, with the image as its one flat extent, so that a hypervisor mounting
// the directory finds a disk made of the backup's bytes.
//
// The directory may be exported and written by NFS clients: the path is
// walked without following any symbolic link, and the descriptor only ever
// takes a new name (409 when the name is taken), so no file of the pools or
// outside them is overwritten. Snapshots and the pools' data directories are
// never written.
void write_vmdk_descriptor(Backupd_Store &store, const std::string &pools_dir, const Http_Request &request,
                           Http_Response &response);

#endif
