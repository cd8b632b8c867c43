/*
 * Builds file names, lock requests and identity checks for holds kept as locks on small files, and
 * ends a hold by unlinking before closing.
 */
#include "vmware/common/held_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace held_file
{
  std::string safe_name(const std::string &text)
  {
    std::string name = text;
    for (char &c : name)
      if (c == '/' || static_cast<unsigned char>(c) < 0x20)
        c = '_';
    // Empty text becomes "_" and ".." becomes "_..", so the result never names a directory entry
    // like "." or "..".
    if (name.empty() || name[0] == '.')
      name.insert(0, "_");
    return name;
  }

  struct flock whole_file(short type)
  {
    // Zeroing also clears l_pid, which open file description locks require to be 0.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
  }

  bool still_named(int fd, const std::string &path)
  {
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
  }

  void release(int &fd, std::string &path)
  {
    if (fd < 0)
      return;
    ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
    path.clear();
  }
}
