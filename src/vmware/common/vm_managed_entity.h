#ifndef VMWARE_COMMON_VM_MANAGED_ENTITY_H
#define VMWARE_COMMON_VM_MANAGED_ENTITY_H

#include "vmware/common/defs.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ns1__ManagedObjectReference;

// What an inventory step leaves out; callers pass these as a number.
enum Inventory_Exclude : unsigned
{
  // A compute resource that is not a cluster does not list its host.
  EXCLUDE_STANDALONE_HOST = 8,
  // A compute resource lists its hosts only, not what its root pool holds.
  EXCLUDE_COMPUTE_POOLS = 64,
  // Resource pools and vApps do not list their machines.
  EXCLUDE_POOL_VMS = 256
};

// One node of the vSphere inventory tree as WebService_Util collects it.
//
// moref is never owned: it points into the answers kept by the WebService_Util
// that found the node (valid until that object is destroyed), or at a
// reference the caller built for the request, which must outlive the node.
struct VM_Managed_Entity
{
  VM_Managed_Entity() = default;
  VM_Managed_Entity(std::string entity_type, std::string entity_name,
                    ns1__ManagedObjectReference *entity_moref)
    : type(std::move(entity_type)), name(std::move(entity_name)), moref(entity_moref)
  {
  }

  std::string type;                        // managed-object type as collected
  std::string name;
  std::string uuid;                        // machines: BIOS uuid
  std::string instance_uuid;               // machines: vCenter instance uuid
  VM_STATE_TYPE state = VM_STATE_UNKNOWN;  // machines
  HOST_STATE_TYPE host_state = HOST_STATE_UNKNOWN; // hosts
  bool datastore_accessible = true;        // datastores
  uint64_t size = 0;                       // machines: disk capacities, bytes
  ns1__ManagedObjectReference *moref = nullptr;
  std::vector<VM_Managed_Entity> children;
};

#endif
