#ifndef VMWARE_SERVANT_MOUNT_NFS_DATASTORE_MANAGER_H
#define VMWARE_SERVANT_MOUNT_NFS_DATASTORE_MANAGER_H

#include "vmware/common/websvcs_utils.h"
#include "utils/agent/backupd_info.h"

#include <map>
#include <string>

// A servant's local mounts of NFS datastores, for the "nas" transport. The
// servant mounts nothing itself: it asks the agent of its own host
// ("vmware.mount.datastore", forwarded by the backup server to the channel of
// backupd_info) to mount the export behind a datastore, keeps the answer per
// datastore, and gives back every mount it took when it is destroyed.
//
// Each manager names itself to the agent with a random requester id, so the
// agent counts its mounts apart from those of other servants: a release
// gives back only what this manager took.
class Mount_NFS_Datastore_Manager
{
public:
  struct Mount_Info
  {
    std::string host;        // NFS server of the export
    std::string path;        // exported path as vSphere reports it
    std::string mount_point; // local directory the agent returned
  };

  // Logs in to vSphere; after a failed login mount and umount refuse.
  Mount_NFS_Datastore_Manager(const VMware_Login &login, const Backupd_Info &backupd_info);
  ~Mount_NFS_Datastore_Manager();
  Mount_NFS_Datastore_Manager(const Mount_NFS_Datastore_Manager &) = delete;
  Mount_NFS_Datastore_Manager &operator=(const Mount_NFS_Datastore_Manager &) = delete;

  // The local directory in which the datastore's files appear under their
  // datastore-relative paths; asked of the agent once per datastore.
  bool mount(const std::string &datastore_moid, std::string &mount_point, bool readonly);
  // Gives back the mount of the datastore; an unknown datastore is true.
  bool umount(const std::string &datastore_moid);
  // Sends the release of one mount.
  bool umount_i(const Mount_Info &info);

  const std::string &requester() const { return requester_; }

private:
  bool read_nas_info(const std::string &datastore_moid, Mount_Info &info);

  std::map<std::string, Mount_Info> mount_points_;
  WebService_Util soap_;
  Backupd_Info backupd_info_;
  std::string requester_;
};

#endif
