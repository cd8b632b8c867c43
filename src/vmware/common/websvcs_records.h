#ifndef VMWARE_COMMON_WEBSVCS_RECORDS_H
#define VMWARE_COMMON_WEBSVCS_RECORDS_H

#include <cstdint>
#include <string>

// Records that the vSphere client hands out about one machine; declared
// beside WebService_Util, which fills them.

class ns1__ManagedObjectReference;

// One snapshot of a machine. moref points into the answers kept by the
// WebService_Util that found the snapshot; it is not owned and stays valid
// only while that object lives.
struct VM_Snapshot_Info
{
  std::string name;
  int id = 0;                              // vSphere's snapshot id
  ns1__ManagedObjectReference *moref = nullptr;
};

// One datastore as a machine sees it.
struct VM_Datastore
{
  std::string name;
  std::string moid;
  bool accessible = true;
  uint64_t free_space = 0;                 // bytes
};

#endif
