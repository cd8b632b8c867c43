#include "vmware/common/snapshot_hold.h"

#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace
{
  const char HOLD_DIR[] = "/var/opt/quorvan/kestrum3/$COMPONENT/vmware/snapshots";

  // Machine uuids and snapshot names come from requests and from vSphere:
  // anything that could leave the directory is replaced.
  std::string file_name_of(const std::string &instance_uuid, const std::string &snapshot_name)
  {
    std::string name = instance_uuid + "_" + snapshot_name;
    for (char &c : name)
      if (c == '/' || static_cast<unsigned char>(c) < 0x20)
        c = '_';
    if (name.empty() || name[0] == '.')
      name.insert(0, "_");
    return name;
  }
}

Snapshot_Hold::~Snapshot_Hold()
{
  release();
}

std::string Snapshot_Hold::path_of(const std::string &instance_uuid, const std::string &snapshot_name, bool create)
{
  Path_Conf const conf(HOLD_DIR, nullptr, create, file_name_of(instance_uuid, snapshot_name).c_str(), 0750);
  return conf.valid() ? conf.str() : std::string();
}

bool Snapshot_Hold::hold(const std::string &instance_uuid, const std::string &snapshot_name)
{
  release();
  std::string const path = path_of(instance_uuid, snapshot_name, true);
  int const fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to hold snapshot %C of VM %C, %m\n"), snapshot_name.c_str(),
               instance_uuid.c_str()));
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void Snapshot_Hold::release()
{
  if (fd_ < 0)
    return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool Snapshot_Hold::is_held(const std::string &instance_uuid, const std::string &snapshot_name)
{
  std::string const path = path_of(instance_uuid, snapshot_name, false);
  if (path.empty())
    return false;
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool const held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}
