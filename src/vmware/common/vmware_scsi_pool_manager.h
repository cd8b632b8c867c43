#ifndef VMWARE_COMMON_VMWARE_SCSI_POOL_MANAGER_H
#define VMWARE_COMMON_VMWARE_SCSI_POOL_MANAGER_H

#include "storage/scsi_target_manager.h"

#include <memory>
#include <string>

// Reads a backup kept in an image pool of the storage server: a filesystem is
// made on the pool from the wanted storage snapshot and mounted here; its
// files are read under mount_point(); afterwards it is unmounted and deleted.
// One pool and at most one mounted snapshot at a time, for one user and one
// thread. Destruction leaves the pool as it is: call umount_and_delete first.
class VMware_SCSI_Pool_Manager
{
public:
  VMware_SCSI_Pool_Manager() = default;
  ~VMware_SCSI_Pool_Manager() = default;
  VMware_SCSI_Pool_Manager(const VMware_SCSI_Pool_Manager &) = delete;
  VMware_SCSI_Pool_Manager &operator=(const VMware_SCSI_Pool_Manager &) = delete;

  // Drops any mounted filesystem and binds the object to a pool. When the
  // drop fails, the old binding and mount remain.
  bool reset(const std::string &pool_url, const std::string &access_key, const std::string &pool_id);
  // Makes the snapshot's filesystem mounted; true at once when it already is.
  bool create_and_mount(const std::string &snapshot_id);
  // Unmounts and deletes the mounted filesystem, if any.
  bool umount_and_delete();

  bool mounted() const { return mounted_; }
  const std::string &mount_point() const { return mountpoint_; }
  const std::string &pool_id() const { return pool_id_; }
  const std::string &snapshot_id() const { return snapshot_id_; }
  const std::string &filesystem() const { return filesystem_; }

private:
  bool create_filesystem(const std::string &snapshot_id);
  bool delete_filesystem();

  std::string pool_id_;
  std::string snapshot_id_;   // set only while mounted_
  std::string filesystem_;    // created by this object and not yet deleted
  std::string mountpoint_;
  bool mounted_ = false;
  std::unique_ptr<SCSI_Target_Manager> pool_mgr_;
};

#endif
