#include "vmware/common/vmware_scsi_pool_manager.h"

#include "zolm/string_sprintf.h"
#include "zolm/time_helper.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace
{
  // Storage snapshot ids are 32 hexadecimal digits.
  const size_t SNAPSHOT_ID_LENGTH = 32;
  const int NAME_PREFIX_LENGTH = 16;
  // Names tried for one filesystem: the plain one, then numbered ones.
  const int NAME_ATTEMPTS = 20;
  const int HTTP_CONFLICT = 409;
}

bool VMware_SCSI_Pool_Manager::reset(const std::string &pool_url, const std::string &access_key,
                                     const std::string &pool_id)
{
  if (!umount_and_delete())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reset image pool manager, umount error.\n")));
    return false;
  }
  pool_id_.clear();
  std::unique_ptr<SCSI_Target_Manager> pool_mgr(new (std::nothrow)
                                                  SCSI_Target_Manager(pool_url, access_key, pool_id, nullptr));
  if (!pool_mgr)
  {
    errno = ENOMEM;
    return false;
  }
  pool_mgr_ = std::move(pool_mgr);
  pool_id_ = pool_id;
  return true;
}

bool VMware_SCSI_Pool_Manager::create_and_mount(const std::string &snapshot_id)
{
  if (!pool_mgr_ || snapshot_id.empty())
    return false;
  if (mounted_ && snapshot_id_ == snapshot_id)
    return true;
  if (!umount_and_delete())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount, umount error.\n")));
    return false;
  }
  // A filesystem left behind by an earlier failed delete would be forgotten
  // once its name is replaced: try once more to give it back.
  if (!filesystem_.empty() && !delete_filesystem())
    ACE_ERROR((LM_WARNING, ACE_TEXT("The filesystem %C stays on pool %C.\n"), filesystem_.c_str(), pool_id_.c_str()));
  if (!create_filesystem(snapshot_id))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounting filesystem %C ...\n"), filesystem_.c_str()));
  if (!pool_mgr_->mount_filesystem(filesystem_, mountpoint_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount filesystem %C.\n"), filesystem_.c_str()));
    // Nothing else would ever remove a filesystem that never got mounted:
    // give it back to the pool now.
    if (!delete_filesystem())
      ACE_ERROR((LM_WARNING, ACE_TEXT("The filesystem %C stays on pool %C.\n"), filesystem_.c_str(),
                 pool_id_.c_str()));
    return false;
  }
  snapshot_id_ = snapshot_id;
  mounted_ = true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounted filesystem %C.\n"), filesystem_.c_str()));
  return true;
}

bool VMware_SCSI_Pool_Manager::create_filesystem(const std::string &snapshot_id)
{
  if (!pool_mgr_ || snapshot_id.size() != SNAPSHOT_ID_LENGTH)
    return false;
  POSIX_Time_Format<32, true> const stamp(std::time(nullptr), "%Y%m%d_%H%M%S");
  std::string const name = string_sprintf("%.*s_%s", NAME_PREFIX_LENGTH, snapshot_id.c_str(), stamp.c_str());
  // Mounts of one snapshot started in the same second, in this process or
  // another, make the same name: the pool gives it to one of them, the
  // others take the next free numbered name.
  bool created = false;
  int status = HTTP_CONFLICT;
  for (int attempt = 1; !created && status == HTTP_CONFLICT && attempt <= NAME_ATTEMPTS; ++attempt)
  {
    filesystem_ = attempt == 1 ? name : string_sprintf("%s_%d", name.c_str(), attempt);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating filesystem %C ...\n"), filesystem_.c_str()));
    created = pool_mgr_->create_filesystem(filesystem_, &snapshot_id, nullptr, &status);
  }
  if (!created)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create filesystem %C from snapshot %C.\n"), filesystem_.c_str(),
               snapshot_id.c_str()));
    // Nothing was made: there is nothing of this name to delete later.
    filesystem_.clear();
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created filesystem %C.\n"), filesystem_.c_str()));
  return true;
}

bool VMware_SCSI_Pool_Manager::umount_and_delete()
{
  if (!mounted_ || filesystem_.empty())
    return true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounting filesystem %C ...\n"), filesystem_.c_str()));
  if (!pool_mgr_->umount_filesystem(filesystem_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to umount filesystem %C.\n"), filesystem_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounted filesystem.\n")));
  mounted_ = false;
  snapshot_id_.clear();
  return delete_filesystem();
}

bool VMware_SCSI_Pool_Manager::delete_filesystem()
{
  if (!pool_mgr_)
    return false;
  if (filesystem_.empty())
    return true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting filesystem %C ...\n"), filesystem_.c_str()));
  if (!pool_mgr_->delete_filesystem(filesystem_, nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete filesystem %C.\n"), filesystem_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted filesystem %C.\n"), filesystem_.c_str()));
  filesystem_.clear();
  return true;
}
