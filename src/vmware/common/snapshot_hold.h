#ifndef VMWARE_COMMON_SNAPSHOT_HOLD_H
#define VMWARE_COMMON_SNAPSHOT_HOLD_H

#include <string>

// A machine's snapshot that a running servant of this host still uses: a
// backup copying from it, a restore or a quick rollback working against it.
// Every product snapshot bears the same "Kestrum3" prefix, so the sweep of
// leftover snapshots asks is_held before it removes one: a snapshot whose
// holder process is alive is not a leftover.
//
// The hold is a lock on a small file named by the machine and the snapshot
// under the module's run-time directory; the lock goes with its process,
// so a servant that died leaves no hold behind. Each run gives its snapshot
// a name of its own (a run id beside the time stamp): a name two live runs
// shared would give them one hold, which the first to end would drop.
class Snapshot_Hold
{
public:
  Snapshot_Hold() = default;
  ~Snapshot_Hold();
  Snapshot_Hold(const Snapshot_Hold &) = delete;
  Snapshot_Hold &operator=(const Snapshot_Hold &) = delete;

  // Holds the snapshot of the machine; false after a log line when the
  // hold cannot be made: another live process holds that name, or the
  // hold file cannot be made. A run without its hold must not take the
  // snapshot, since any sweep may take it for a leftover.
  bool hold(const std::string &instance_uuid, const std::string &snapshot_name);
  void release();

  // True when another live process holds the snapshot.
  static bool is_held(const std::string &instance_uuid, const std::string &snapshot_name);

private:
  static std::string path_of(const std::string &instance_uuid, const std::string &snapshot_name, bool create);

  int fd_ = -1;
  std::string path_;
};

#endif
