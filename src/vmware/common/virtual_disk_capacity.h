#ifndef VMWARE_COMMON_VIRTUAL_DISK_CAPACITY_H
#define VMWARE_COMMON_VIRTUAL_DISK_CAPACITY_H

#include <cstdint>

class ns1__VirtualDisk;

// A virtual disk's capacity in bytes: capacityInBytes where the endpoint
// gives it, else capacityInKB × 1024 (endpoints before 5.5 give only that).
// The KiB value alone would cut a disk whose size is not a whole number of
// KiB. 0 when neither is a positive size.
uint64_t virtual_disk_capacity(const ns1__VirtualDisk &disk);

#endif
