#ifndef DEMO_DEMO_DISKS_H
#define DEMO_DEMO_DISKS_H

#include "vmware/common/websvcs_utils.h"

#include <string>

// The demo's machine disks as a guest sees them: two thin disks of a few MiB
// with patterned data and holes at odd offsets, kept in the datastore
// directories named by the map file of KESTRUM_VDDK_DATASTORE_MAP ("name<TAB>
// directory" lines, the VDDK stand-in's own map).

// Replaces the disks of the machine named with two new thin disks holding
// patterned data; prints "MACHINE <name> <moid> <uuid> <instance uuid>", then
// one "DISK <key> <bytes> <flat file>" line each.
bool prepare_demo_disks(WebService_Util &vsphere, const std::string &vm_name);
// Prints the MACHINE line and "DISK <key> <bytes> <flat file> <disk uuid>" for every disk of the
// machines whose names are vm_name followed by "_" and a suffix (the new
// machines a restore made beside the original), or of vm_name itself when
// exact is set.
bool print_demo_disks(WebService_Util &vsphere, const std::string &vm_name, bool exact);

// Prints "PLACEMENT <host moid> <resource pool moid> <folder moid>" of the
// machine named (where a machine made beside it goes), then "DATASTORE
// <name>" for each datastore of its host.
bool print_demo_placement(WebService_Util &vsphere, const std::string &vm_name);
// Prints the MACHINE line of the machine named with "POWER on|off", then
// "DISK <key> <bytes> <local copy>" for each of its disks, downloaded through
// its datastore into the directory download_dir; the key is the backed-up
// disk's, which names the mounted disk's file.
bool print_mounted_disks(const VMware_Login &login, WebService_Util &vsphere, const std::string &vm_name,
                         const std::string &download_dir);

#endif
