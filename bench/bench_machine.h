#ifndef BENCH_BENCH_MACHINE_H
#define BENCH_BENCH_MACHINE_H

// The machine the backup, restore and instant recovery benchmarks copy: the
// simulator's first machine with its model disk replaced by two thin disks
// of our own, holding data in every other run (bench_disks.h).

#include "vmware/common/websvcs_utils.h"

#include "support/vcsim_process.h"

#include <cstdint>
#include <string>
#include <vector>

class Bench_Machine
{
public:
  // disk_uuid_prefix: the disks' uuids but their last digit, so that each
  // benchmark's disks are its own.
  bool make(WebService_Util &ws, const Vcsim_Process &sim, const std::string &disk_uuid_prefix);

  // The data bytes the disks hold.
  uint64_t data_bytes() const;

  std::string vm_uuid, instance_uuid, vm_moid;
  std::vector<std::string> flats;      // the disks' flat files
  std::vector<std::string> disk_uuids;
};

#endif
