#ifndef BACKUP_SERVER_BACKUPD_TREE_H
#define BACKUP_SERVER_BACKUPD_TREE_H

#include <cstdint>
#include <string>

// Point-in-time copies of the pool's directories, as a storage server's
// snapshots are: each file is cloned (reflink) where the filesystem can,
// else its data areas alone are copied, in the kernel where it takes the
// copy, so its holes stay holes and a snapshot of a sparse merged disk takes
// no more room than the disk's data. A copied file is on the device when the
// copy returns.
namespace backupd_tree
{
  // Copies the directory tree from into to (created, must not hold the same
  // names). error receives the reason of a failure.
  bool copy(const std::string &from, const std::string &to, std::string &error);
  // Writes the filesystem holding dir out to its device.
  bool flush(const std::string &dir);
  // Bytes the tree's files occupy on disk (holes not counted).
  uint64_t allocated_bytes(const std::string &dir);
}

#endif
