#ifndef VMWARE_COMMON_HELD_FILE_H
#define VMWARE_COMMON_HELD_FILE_H

#include <fcntl.h>

#include <string>

// Pieces shared by the records that a process holds by a lock on a small
// file of its own (a snapshot it keeps, a machine it claims): the lock goes
// with the process, so a killed holder leaves nothing held.
namespace held_file
{
  // A file name made of text that comes from requests and from vSphere:
  // anything that could leave the directory is replaced.
  std::string safe_name(const std::string &text);

  // An open file description lock on the whole file: it conflicts between
  // two descriptors of one process as between two processes, and goes with
  // the last descriptor of the open file, as the process ends.
  struct flock whole_file(short type);

  // A holder's release unlinks its file: a lock taken on a file that was
  // unlinked after it was opened holds nothing that others see by the path.
  bool still_named(int fd, const std::string &path);

  // Ends a hold: the file goes first, then the lock with its descriptor,
  // so that no one takes a lock on a name about to go. fd becomes -1 and
  // path empty; nothing is done when fd is -1.
  void release(int &fd, std::string &path);
}

#endif
