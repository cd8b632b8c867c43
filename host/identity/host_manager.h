#ifndef IDENTITY_HOST_MANAGER_H
#define IDENTITY_HOST_MANAGER_H

#include <mutex>
#include <string>

// Who this host is to the backup server: its uuid, the access key it sends
// with every request, and, when it runs on the backup server itself, the
// node access key used there instead. Read from the setting file
// "/etc/opt/quorvan/kestrum3/$COMPONENT/host.conf" (lines "key=value": uuid,
// access_key, node_access_key, on_backupd = 0 or 1) on first use; the host
// process may also set the values itself.
class Host_Manager
{
public:
  static Host_Manager *instance();

  // Reads the setting file again; false (values unchanged) when it cannot be
  // read.
  bool load();

  std::string uuid() const;
  std::string access_key() const;
  std::string node_access_key() const;
  bool on_backupd() const;

  void set(const std::string &uuid, const std::string &access_key, const std::string &node_access_key,
           bool on_backupd);

private:
  Host_Manager() = default;

  mutable std::mutex mutex_;
  std::string uuid_;
  std::string access_key_;
  std::string node_access_key_;
  bool on_backupd_ = false;
};

#endif
