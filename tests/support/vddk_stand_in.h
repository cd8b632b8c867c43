#ifndef TESTS_SUPPORT_VDDK_STAND_IN_H
#define TESTS_SUPPORT_VDDK_STAND_IN_H

// What a test hands the virtual-disk library built in vddk/: where the
// simulator's datastores are (the library resolves "[name] dir/disk.vmdk"
// through a map file of "name<TAB>local directory" lines), and its knobs
// ("kestrum.<knob> = value" lines: disableTransports, needsRepair,
// repairFails, fail, noErrorText, accessLog, deltaAllocation; see
// vddk/src/library.c). Both
// reach the library through environment variables that it reads at
// VixDiskLib_InitEx (KESTRUM_VDDK_DATASTORE_MAP, KESTRUM_VDDK_KNOBS), so
// servant processes started afterwards inherit them.
//
// Also makes disks as the library and the simulator read them: a text
// descriptor "<name>.vmdk" with one flat extent "<name>-flat.vmdk", sparse,
// holding patterned bytes in the given ranges and holes elsewhere.

#include "support/vcsim_process.h"

#include <cstdint>
#include <string>
#include <vector>

class VDDK_Stand_In
{
public:
  // Files live in dir (made when missing).
  explicit VDDK_Stand_In(const std::string &dir);
  ~VDDK_Stand_In();

  // Maps every datastore of the simulator; false when the file cannot be
  // written.
  bool map_datastores(const Vcsim_Process &sim);
  // Replaces the knobs (an empty list: none).
  bool set_knobs(const std::vector<std::string> &lines);

  const std::string &map_path() const { return map_path_; }
  const std::string &knob_path() const { return knob_path_; }

private:
  std::string map_path_;
  std::string knob_path_;
};

struct Disk_Range
{
  uint64_t offset;
  uint64_t length;
};

// The descriptor text of a flat disk of that many sectors.
std::string flat_disk_descriptor(const std::string &flat_name, uint64_t sectors);
// Writes descriptor_path ("dir/name.vmdk") and its flat extent beside it
// ("dir/name-flat.vmdk", size sectors x 512, sparse); the ranges hold bytes
// drawn from seed. False when a file cannot be written.
bool write_sparse_disk(const std::string &descriptor_path, uint64_t sectors, const std::vector<Disk_Range> &data,
                       unsigned seed);
// "dir/name-flat.vmdk" of "dir/name.vmdk".
std::string flat_path_of(const std::string &descriptor_path);

#endif
