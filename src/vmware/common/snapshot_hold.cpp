/*
 * Marks a snapshot as in use by a write lock on a file named after machine and snapshot. hold
 * locks the file and keeps the descriptor and path that release, also run by the destructor, needs
 * to end the hold. is_held derives the same path and only queries the lock.
 */
#include "vmware/common/snapshot_hold.h"
#include "vmware/common/held_file.h"

#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{
  const char HOLD_DIR[] = "/var/opt/quorvan/kestrum3/$COMPONENT/vmware/snapshots";
}

Snapshot_Hold::~Snapshot_Hold()
{
  release();
}

std::string Snapshot_Hold::path_of(const std::string &instance_uuid, const std::string &snapshot_name, bool create)
{
  std::string const name = held_file::safe_name(instance_uuid + "_" + snapshot_name);
  Path_Conf const conf(HOLD_DIR, nullptr, create, name.c_str(), 0750);
  return conf.valid() ? conf.str() : std::string();
}

bool Snapshot_Hold::hold(const std::string &instance_uuid, const std::string &snapshot_name)
{
  // An object keeps one hold at a time: the earlier one is dropped first, even if the new one then
  // fails.
  release();
  std::string const path = path_of(instance_uuid, snapshot_name, true);
  // A second try only after a file that was unlinked under us.
  for (int attempt = 0; !path.empty() && attempt < 2; ++attempt)
  {
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
      break;
    struct flock lock = held_file::whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0)
    {
      // close may change errno, so the value is saved for the test and for %m below.
      int const error = errno;
      ::close(fd);
      if (error == EAGAIN || error == EACCES)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to hold snapshot %C of VM %C, another run of this host holds it\n"),
                   snapshot_name.c_str(), instance_uuid.c_str()));
        return false;
      }
      errno = error;
      break;
    }
    // A holder may unlink the file between open and lock; the lock would then sit on a file
    // without a name, so the next attempt creates a new one.
    if (held_file::still_named(fd, path))
    {
      fd_ = fd;
      path_ = path;
      return true;
    }
    ::close(fd);
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to hold snapshot %C of VM %C, %m\n"), snapshot_name.c_str(),
             instance_uuid.c_str()));
  return false;
}

void Snapshot_Hold::release()
{
  held_file::release(fd_, path_);
}

bool Snapshot_Hold::is_held(const std::string &instance_uuid, const std::string &snapshot_name)
{
  std::string const path = path_of(instance_uuid, snapshot_name, false);
  if (path.empty())
    return false;
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // Asked about without taking a lock (F_OFD_GETLK), so that a probe never
  // makes a holder's lock fail.
  struct flock lock = held_file::whole_file(F_RDLCK);
  // A read lock conflicts with the holder's write lock, which the kernel then reports in lock;
  // F_UNLCK means nothing conflicts.
  bool const held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}
