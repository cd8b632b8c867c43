/*
 * Mounts NFS datastores through the backup agent and remembers each mount until it is released. A
 * datastore's moid is resolved over the vSphere session to an NFS host and path, which go to the
 * agent in a JSON-RPC request; the agent answers with the mount point. One method name serves both
 * directions, the "mount" parameter telling them apart. The table of mounts, keyed by moid,
 * answers repeated requests and tells the destructor what is left to unmount.
 */
#include "vmware/servant/mount_nfs_datastore_manager.h"

#include "zolm/check_macros.h"

#include "json_rpc/json_rpc_forward.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>

namespace
{
  const char *const MOUNT_METHOD = "vmware.mount.datastore";
}

Mount_NFS_Datastore_Manager::Mount_NFS_Datastore_Manager(const VMware_Login &login, const Backupd_Info &backupd_info)
  : backupd_info_(backupd_info), requester_(uuid_string())
{
  // A failed login is only logged here; mount() and umount() test the login status and return
  // false.
  if (!soap_.login(login))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init mount nfs manager, login vSphere error.\n")));
}

Mount_NFS_Datastore_Manager::~Mount_NFS_Datastore_Manager()
{
  // umount_i() leaves the table alone, so the loop's iterator stays valid. A failed unmount is
  // logged and the rest are still tried.
  for (const auto &entry : mount_points_)
    umount_i(entry.second);
}

bool Mount_NFS_Datastore_Manager::read_nas_info(const std::string &datastore_moid, Mount_Info &info)
{
  json_spirit::Value const datastore = soap_.dump_datastore_info(datastore_moid);
  if (datastore.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore info, moid: %C\n"), datastore_moid.c_str()));
    return false;
  }
  const json_spirit::Object &obj = datastore.get_obj();
  const std::string *type = json_spirit::object_get_str(obj, "type");
  if (type == nullptr || (*type != "NFS" && *type != "NFS41"))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Datastore %C is not NFS Datastore.\n"), datastore_moid.c_str()));
    return false;
  }
  // A missing nas_info, host or path throws, and is turned into a plain false for the caller.
  try
  {
    const json_spirit::Object &nas = json_spirit::object_get_object_or_throw(obj, "nas_info");
    info.host = json_spirit::object_get_str_or_throw(nas, "remoteHost");
    info.path = json_spirit::object_get_str_or_throw(nas, "remotePath");
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore NAS info, %C.\n"), e.what()));
    return false;
  }
  return true;
}

bool Mount_NFS_Datastore_Manager::mount(const std::string &datastore_moid, std::string &mount_point, bool readonly)
{
  ZOLM_RETURN_VAL_IF_FALSE(soap_.login_status(), false);
  // A repeated mount gets the first one's path without asking the agent. No count is kept, so a
  // single umount() ends it for every caller.
  auto cached = mount_points_.find(datastore_moid);
  if (cached != mount_points_.end())
  {
    mount_point = cached->second.mount_point;
    return true;
  }

  Mount_Info info;
  if (!read_nas_info(datastore_moid, info))
    return false;
  json_spirit::Object params;
  params["host"] = info.host;
  params["path"] = info.path;
  params["mount"] = true;
  params["readonly"] = readonly;
  params["requester"] = requester_;
  json_spirit::Value result;
  if (!json_rpc_forward(backupd_info_, MOUNT_METHOD, json_spirit::Value(params), result, json_spirit::str_type))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify agent to mount %C:%C\n"), info.host.c_str(), info.path.c_str()));
    return false;
  }
  if (result.type() != json_spirit::str_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get mount result, result is not string type.\n")));
    return false;
  }
  info.mount_point = result.get_str();
  mount_point = info.mount_point;
  // Recorded only once the agent has returned a path, so a failed request leaves no entry to
  // unmount.
  mount_points_[datastore_moid] = info;
  return true;
}

bool Mount_NFS_Datastore_Manager::umount(const std::string &datastore_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(soap_.login_status(), false);
  auto cached = mount_points_.find(datastore_moid);
  if (cached == mount_points_.end())
    return true;
  // On failure the entry stays, so a later umount() or the destructor tries again.
  if (!umount_i(cached->second))
    return false;
  mount_points_.erase(cached);
  return true;
}

bool Mount_NFS_Datastore_Manager::umount_i(const Mount_Info &info)
{
  json_spirit::Object params;
  params["host"] = info.host;
  params["path"] = info.path;
  params["mount"] = false;
  params["requester"] = requester_;
  json_spirit::Value result;
  if (!json_rpc_forward(backupd_info_, MOUNT_METHOD, json_spirit::Value(params), result, json_spirit::bool_type))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify agent to umount %C:%C.\n"), info.host.c_str(),
               info.path.c_str()));
    return false;
  }
  if (result.type() != json_spirit::bool_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get umount result, result is not bool type\n")));
    return false;
  }
  // The call itself can succeed while the agent answers false, which also counts as a failed
  // unmount.
  if (!result.get_bool())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to umount %C:%C\n"), info.host.c_str(), info.path.c_str()));
    return false;
  }
  return true;
}
