#ifndef TESTS_RANDOM_CHAIN_CHAIN_SETTINGS_H
#define TESTS_RANDOM_CHAIN_CHAIN_SETTINGS_H

// How a run of the randomized chain is chosen, from the environment:
//   KESTRUM_CHAIN_SEED     one seed or a comma-separated list (default: the
//                          CI seeds)
//   KESTRUM_CHAIN_ROUNDS   rounds of writes and backups per seed (default 5)
//   KESTRUM_CHAIN_KINDS    the kinds of backup to draw from, e.g.
//                          "merge,full" (default: all four)
//   KESTRUM_CHAIN_LONG     a number of seeds drawn from the clock, each
//                          printed before it runs (default: none)
// and switches that leave one road out, each on unless set to 0:
//   KESTRUM_CHAIN_MERGE    merge backups
//   KESTRUM_CHAIN_FAULTS   failures injected into runs
//   KESTRUM_CHAIN_GROW     disks grown
//   KESTRUM_CHAIN_ADD_REMOVE  disks added and removed
//   KESTRUM_CHAIN_ODD_SIZE a disk whose size is not a whole KiB
//   KESTRUM_CHAIN_IN_PLACE restores into the machine's own disks
//   KESTRUM_CHAIN_ROLLBACK quick rollbacks
//   KESTRUM_CHAIN_NO_CBT   runs with change tracking off
//   KESTRUM_CHAIN_IMAGE_HEADER  guests writing a stored image's first bytes
//                          at sector 0
//   KESTRUM_CHAIN_IDLE_MERGE  merge runs with a disk unchanged since the last
//                          one (off: every disk gets a sector first)
//   KESTRUM_CHAIN_MERGE_FULL_COPY  merge runs that copy whole into an existing
//                          merged disk (change tracking off or reset since the
//                          last merge, a failed changed-area query)
// KESTRUM_CHAIN_KEEP keeps the work directory (the copies of every point).

#include <cstdint>
#include <string>
#include <vector>

struct Chain_Settings
{
  std::vector<uint64_t> seeds;
  int rounds = 5;
  std::string kinds; // empty: every kind
  bool merge = true;
  bool faults = true;
  bool grow = true;
  bool add_remove = true;
  bool odd_size = true;
  bool in_place = true;
  bool rollback = true;
  bool no_cbt = true;
  bool image_header = true;
  bool idle_merge = true;
  bool merge_full_copy = true;

  static Chain_Settings from_environment();
};

#endif
