#include "vmware/common/virtual_disk_capacity.h"

#include "soapVimBindingProxy.h"

uint64_t virtual_disk_capacity(const ns1__VirtualDisk &disk)
{
  // A negative capacity is no size at all, not a wrapped huge one.
  if (disk.capacityInBytes != nullptr && *disk.capacityInBytes > 0)
    return static_cast<uint64_t>(*disk.capacityInBytes);
  return disk.capacityInKB > 0 ? static_cast<uint64_t>(disk.capacityInKB) * 1024 : 0;
}
