#include "vmware/common/vmware_mount_manager.h"

#include "vmware/common/machine_cache.h"
#include "zolm/check_macros.h"

#include "runtime/mkdir_p.h"
#include "runtime/path_conf.h"
#include "runtime/subprocess.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <tuple>

namespace
{
  // Requests arrive on several threads at once, the first ones too: the
  // singleton is made under a lock, so there is only ever one table.
  typedef ACE_Unmanaged_Singleton<VMware_Mount_Manager, ACE_Thread_Mutex> Mount_Manager_Singleton;

  const char *const MOUNT_DIR = "mount_dir";
  const mode_t MOUNT_DIR_MODE = 0700;
  const size_t MAX_HOST_LENGTH = 255;
  const size_t MAX_PATH_LENGTH = 4096;

  // Whatever an export holds, nothing on it may run or act as a device on
  // this host: the agent only reads and writes disk files through it.
  const char *const MOUNT_OPTIONS = "nosuid,nodev,noexec";

  bool refuse(std::string &reason, const char *why)
  {
    reason = why;
    return false;
  }

  // The NFS source "host:path"; an IPv6 address gets its brackets, without
  // which the colons of the address and the separator could not be told
  // apart.
  std::string nfs_source(const std::string &host, const std::string &path)
  {
    bool const bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (bare_ipv6 ? "[" + host + "]" : host) + ":" + path;
  }

  void log_command_output(const char *program, const std::string &line)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C: %C\n"), program, line.c_str()));
  }

  // Runs the command within its time; true when it exited with status 0.
  bool run_command(const std::vector<std::string> &args, int timeout_seconds)
  {
    const char *program = args.front().c_str();
    int status = 0;
    bool timed_out = false;
    std::string error;
    if (!subprocess_timed(args, timeout_seconds, status, timed_out,
                          [program](const std::string &line) { log_command_output(program, line); }, &error))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run %C: %C\n"), program, error.c_str()));
      return false;
    }
    int const code = subprocess_exit_code(status);
    if (code != 0)
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C exited with status %d.\n"), program, code));
    return code == 0;
  }
}

bool VMware_Mount_Manager::Export::operator<(const Export &other) const
{
  return std::tie(host, path, readonly) < std::tie(other.host, other.path, other.readonly);
}

int VMware_Mount_Manager::mount_timeout_seconds = 120;

VMware_Mount_Manager *VMware_Mount_Manager::instance()
{
  return Mount_Manager_Singleton::instance();
}

void VMware_Mount_Manager::close_instance()
{
  Mount_Manager_Singleton::close();
}

bool VMware_Mount_Manager::valid_host(const std::string &host, std::string &reason)
{
  if (host.empty())
    return refuse(reason, "host is empty");
  if (host.size() > MAX_HOST_LENGTH)
    return refuse(reason, "host is too long");
  std::string name = host;
  if (name.front() == '[' || name.back() == ']')
  {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']')
      return refuse(reason, "host has an unpaired bracket");
    name = name.substr(1, name.size() - 2);
  }
  // mount reads an argument that begins with '-' as an option.
  if (name.front() == '-')
    return refuse(reason, "host begins with '-'");
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
      return refuse(reason, "host holds a character that no host name or address has");
  return true;
}

bool VMware_Mount_Manager::valid_path(const std::string &path, std::string &reason)
{
  if (path.empty() || path.front() != '/')
    return refuse(reason, "path is not absolute");
  if (path.size() > MAX_PATH_LENGTH)
    return refuse(reason, "path is too long");
  for (char c : path)
    if (std::iscntrl(static_cast<unsigned char>(c)))
      return refuse(reason, "path holds a control character");
  return true;
}

bool VMware_Mount_Manager::check_arguments(const std::string &host, const std::string &path)
{
  std::string reason;
  if (!valid_host(host, reason) || !valid_path(path, reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused NFS export %C:%C, %C.\n"), host.c_str(), path.c_str(), reason.c_str()));
    return false;
  }
  return true;
}

std::string VMware_Mount_Manager::normalize_path(const std::string &path)
{
  if (path.size() > 1 && path.back() == '/')
    return path.substr(0, path.size() - 1);
  return path;
}

std::string VMware_Mount_Manager::mount_directory(uint64_t id) const
{
  std::string const name = std::to_string(id);
  return Path_Conf(VMWARE_CACHE_DIR, MOUNT_DIR, false, name.c_str(), 0750).str();
}

bool VMware_Mount_Manager::run_mount(const Export &exp, const std::string &directory)
{
  std::string options = MOUNT_OPTIONS;
  if (exp.readonly)
    options += ",ro";
  // "--" ends the options: nothing after it is read as one, whatever it
  // begins with.
  return run_command({"mount", "-t", "nfs", "-o", options, "--", nfs_source(exp.host, exp.path), directory},
                     mount_timeout_seconds);
}

bool VMware_Mount_Manager::run_umount(const Export &exp, const std::string &directory, bool force)
{
  std::vector<std::string> args{"umount"};
  if (force)
    args.push_back("-f");
  args.push_back("--");
  args.push_back(directory);
  return run_command(args, mount_timeout_seconds);
}

void VMware_Mount_Manager::release_directory(const std::string &directory)
{
  if (::rmdir(directory.c_str()) != 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to rmdir %C, errno=%d,%m\n"), directory.c_str(), errno));
}

uint64_t VMware_Mount_Manager::take_id()
{
  if (free_ids_.empty())
    return ++id_;
  uint64_t const id = *free_ids_.begin();
  free_ids_.erase(free_ids_.begin());
  return id;
}

bool VMware_Mount_Manager::mount(const std::string &host, const std::string &path, bool readonly,
                                 std::string &mount_point, const std::string &requester)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return false;
  ZOLM_RETURN_VAL_IF_EMPTY(host, false);
  ZOLM_RETURN_VAL_IF_EMPTY(path, false);
  if (!check_arguments(host, path))
    return false;

  Export const exp{host, normalize_path(path), readonly};
  auto found = mount_points_.find(exp);
  // Another request mounts the same export now: its outcome is this one's.
  while (found == mount_points_.end() && pending_.count(exp) != 0)
  {
    settled_.wait();
    found = mount_points_.find(exp);
  }
  if (found != mount_points_.end())
  {
    ++found->second.ref_count;
    ++found->second.holders[requester];
    mount_point = found->second.mount_point;
    return true;
  }

  uint64_t const id = take_id();
  std::string const directory = mount_directory(id);
  pending_.insert(exp);
  mutex_.release();
  bool const mounted = !directory.empty() && mkdir_p(directory, MOUNT_DIR_MODE) && run_mount(exp, directory);
  mutex_.acquire();
  pending_.erase(exp);
  settled_.broadcast();
  if (!mounted)
  {
    // The number goes back: the next mount takes the same number and directory.
    free_ids_.insert(id);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount %C:%C to %C.\n"), exp.host.c_str(), exp.path.c_str(),
               directory.c_str()));
    return false;
  }
  Mount_Info &info = mount_points_[exp];
  info.mount_point = directory;
  info.ref_count = 1;
  info.holders[requester] = 1;
  mount_point = directory;
  return true;
}

bool VMware_Mount_Manager::umount(const std::string &host, const std::string &path, bool force,
                                  const std::string &requester)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return false;
  ZOLM_RETURN_VAL_IF_EMPTY(host, false);
  ZOLM_RETURN_VAL_IF_EMPTY(path, false);

  std::string const normalized = normalize_path(path);
  bool mounted = false;
  auto held = mount_points_.end();
  // The read-write mount first: its key sorts before the read-only one.
  for (bool readonly : {false, true})
  {
    auto found = mount_points_.find(Export{host, normalized, readonly});
    if (found == mount_points_.end())
      continue;
    mounted = true;
    if (held == mount_points_.end() && found->second.holders.count(requester) != 0)
      held = found;
  }
  if (!mounted)
    return true;
  if (held == mount_points_.end())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused to release %C:%C, the requester holds no mount of it.\n"), host.c_str(),
               normalized.c_str()));
    return false;
  }

  Mount_Info &info = held->second;
  uint32_t &mine = info.holders[requester];
  if (--mine == 0)
    info.holders.erase(requester);
  if (info.ref_count > 0)
  {
    if (--info.ref_count > 0)
      return true;
  }
  else
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid mount point reference count, host: %C, path: %C\n"), host.c_str(),
               normalized.c_str()));
  }

  std::string const directory = info.mount_point;
  Export const exp = held->first;
  // The entry goes whatever the command gives: a later release of the export
  // then finds nothing to do, and a new mount of it takes a new directory.
  mount_points_.erase(held);
  mutex_.release();
  bool const unmounted = run_umount(exp, directory, force);
  mutex_.acquire();
  if (!unmounted)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unmount %C:%C from %C.\n"), exp.host.c_str(), exp.path.c_str(),
               directory.c_str()));
    return false;
  }
  release_directory(directory);
  return true;
}

std::vector<std::pair<VMware_Mount_Manager::Export, VMware_Mount_Manager::Mount_Info>>
VMware_Mount_Manager::mounts() const
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  return std::vector<std::pair<Export, Mount_Info>>(mount_points_.begin(), mount_points_.end());
}
