#ifndef VMWARE_COMMON_VMWARE_MOUNT_MANAGER_H
#define VMWARE_COMMON_VMWARE_MOUNT_MANAGER_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The agent's local NFS mounts of datastore exports, shared by the servants
// of this host: each export is mounted once per access mode and counted, so
// that the last release unmounts it.
//
// Mounts are taken and released per requester (one servant's manager): a
// release only gives back a reference its own requester holds, so one
// servant cannot take a mount away from another that still reads through
// it. A read-write request never gets a read-only mount: the two modes are
// separate mounts of the export.
//
// Mount points are numbered directories under "mount_dir" of the module's
// cache; the system's mount and umount commands run as child processes with
// argument lists, never through a shell, and are killed when they take
// longer than mount_timeout_seconds. The table's lock is not held while a
// command runs: an NFS server that does not answer holds up only the
// requests for its own exports; a request for an export being mounted waits
// for that mount's outcome and shares it.
class VMware_Mount_Manager
{
public:
  // An export in one access mode.
  struct Export
  {
    std::string host;
    std::string path;
    bool readonly = true;

    bool operator<(const Export &other) const;
  };

  struct Mount_Info
  {
    std::string mount_point;
    // References not yet released, the sum of holders.
    uint32_t ref_count = 0;
    // References by requester.
    std::map<std::string, uint32_t> holders;
  };

  static VMware_Mount_Manager *instance();
  static void close_instance();

  // How long a mount or umount command may run before it is killed and the
  // request fails.
  static int mount_timeout_seconds;

  // The host's own rules for what may reach the mount command: host a host
  // name or an IPv4 or IPv6 address (letters, digits, '.', '-', ':', optional
  // enclosing brackets), never beginning with '-'; path absolute, without
  // control characters. False with the reason when a value is refused.
  static bool valid_host(const std::string &host, std::string &reason);
  static bool valid_path(const std::string &path, std::string &reason);

  // Mounts the export for the requester, or adds a reference to the mount of
  // the same export and mode. True with the local directory in mount_point.
  bool mount(const std::string &host, const std::string &path, bool readonly, std::string &mount_point,
             const std::string &requester = std::string());

  // Gives back one reference the requester holds on the export (its
  // read-write mount first); the last reference unmounts it (forced when
  // force is set). An export that is not mounted is true; one the requester
  // holds no reference to is refused (false).
  bool umount(const std::string &host, const std::string &path, bool force,
              const std::string &requester = std::string());

  // Mounts held now, for the logs and the tests.
  std::vector<std::pair<Export, Mount_Info>> mounts() const;

private:
  friend class ACE_Singleton<VMware_Mount_Manager, ACE_Thread_Mutex>;

  VMware_Mount_Manager() : settled_(mutex_) {}
  VMware_Mount_Manager(const VMware_Mount_Manager &) = delete;
  VMware_Mount_Manager &operator=(const VMware_Mount_Manager &) = delete;

  static bool check_arguments(const std::string &host, const std::string &path);
  static std::string normalize_path(const std::string &path);
  std::string mount_directory(uint64_t id) const;
  bool run_mount(const Export &exp, const std::string &directory);
  bool run_umount(const Export &exp, const std::string &directory, bool force);
  void release_directory(const std::string &directory);
  // A directory number: one a failed mount gave back first, else a new one.
  uint64_t take_id();

  std::map<Export, Mount_Info> mount_points_;
  // Exports whose mount command runs now.
  std::set<Export> pending_;
  // Numbers of failed mounts, taken again first.
  std::set<uint64_t> free_ids_;
  mutable ACE_Thread_Mutex mutex_;
  // Signalled when a pending mount ends, whatever its outcome.
  ACE_Condition_Thread_Mutex settled_;
  uint64_t id_ = 0;
};

#endif
