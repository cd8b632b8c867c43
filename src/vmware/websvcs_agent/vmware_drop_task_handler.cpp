/*
 * Runs the unmount of an instant recovery as a background task that can be resumed. A request is
 * checked and queued by unmount; execute later claims the record, loads it and walks the steps
 * from the stored one, with a guard that writes the reached step back when a run fails. The first
 * step goes through remove_vm, which tells a machine it may unregister from one it has to leave
 * alone. One vSphere session is shared by the machine and datastore steps, while the export and
 * filesystem steps connect to the storage pool instead.
 */
#include "vmware/websvcs_agent/vmware_drop_task_handler.h"

#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/instant_recovery_catalog.h"
#include "vmware/websvcs_agent/instant_recovery_claims.h"

#include "identity/host_manager.h"
#include "json_spirit/extract.h"
#include "models/task_manager/task_manager.h"
#include "storage/cdm.h"
#include "storage/scsi_target_manager.h"
#include "utils/pool/nfs_operator.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <map>
#include <new>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;
using namespace instant_recovery;

// Static because open registers a handler object other than the singleton: a value set here
// reaches both.
unsigned int VMware_Drop_Task_Handler::poweroff_interval_seconds = 8;

namespace
{
  const char TASK_TYPE[] = "vmware unmount task";
  // Highest step a record may hold; a run that starts at 4 has just the final deletion left.
  const int LAST_STEP = 4;

  // Looks up the host's login data and opens the vSphere session; soap can be used for the steps
  // when this returns true.
  bool init_connection(const std::string &host_uuid, WebService_Util &soap)
  {
    VMware_Login login;
    if (!get_host_info(host_uuid, login))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get login info of host %C.\n"), host_uuid.c_str()));
      return false;
    }
    if (!soap.login(login))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere.\n")));
      return false;
    }
    return true;
  }

  // What an unmount reads from the record.
  struct Unmount_Info
  {
    std::string exportation_uuid;
    std::string instance;
    std::string host_uuid;
    std::string stage_uuid;
    std::string pool_uuid;
    std::string mount_dir;
    // Kept whole, not just the five fields read from it, because the failure guard in execute
    // writes the object back with a new mount_state.
    Object extended_attrs;
    std::string datastore_moid;
    std::string instance_uuid;
    std::string esxi_moid;
    std::string filesystem_name;
    int mount_state = 0;

    void load(const Object &record)
    {
      // The order matters: this extraction fills extended_attrs, which the next one reads. A
      // failure in either throws, and execute catches it before any step has run.
      json_spirit::extract_or_throw(record)("uuid", exportation_uuid)("instance", instance)("host_uuid", host_uuid)(
        "stage_uuid", stage_uuid)("pool_uuid", pool_uuid)("mount_dir", mount_dir)("extended_attrs", extended_attrs);
      json_spirit::extract_or_throw(extended_attrs)("datastore_moid", datastore_moid)(
        "instance_uuid", instance_uuid)("esxi_moid", esxi_moid)("filesystem_name", filesystem_name)("mount_state",
                                                                                                     mount_state);
    }
  };
}

VMware_Drop_Task_Handler *VMware_Drop_Task_Handler::instance()
{
  // The singleton uses ACE_Null_Mutex, so its creation is not locked: the first call should happen
  // before several threads can race for it.
  return VMware_Drop_Task_Handler_Singleton::instance();
}

void VMware_Drop_Task_Handler::close_instance()
{
  // ACE does not destroy an unmanaged singleton at exit, so this has to be called explicitly to
  // free it.
  VMware_Drop_Task_Handler_Singleton::close();
}

bool VMware_Drop_Task_Handler::open()
{
  // The task manager gets its own handler object, separate from the singleton that unmount is
  // called on. That works because this class adds no instance fields that the two would have to
  // share.
  Task_Handler_var handler(new (std::nothrow) VMware_Drop_Task_Handler);
  if (!handler)
  {
    errno = ENOMEM;
    return false;
  }
  return Task_Manager_Singleton::instance()->register_handler(TASK_TYPE, handler);
}

bool VMware_Drop_Task_Handler::close()
{
  // The registration made by open is left in place.
  return true;
}

bool VMware_Drop_Task_Handler::remove(const std::string &)
{
  return true;
}

bool VMware_Drop_Task_Handler::unmount(const Object &info, std::string &task_id)
{
  uint64_t catalog_id = 0;
  std::string uid;
  try
  {
    // Both values are extracted again in execute; checking them here rejects a bad request before
    // it is queued.
    json_spirit::extract_or_throw(info)("catalog_id", catalog_id)("uid", uid);
  }
  catch (const std::exception &)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Lack of catalog_id/uid in instant recovery task\n")));
    return false;
  }
  Object task;
  task["type"] = Value(TASK_TYPE);
  // The whole info object travels under "data", the key that execute reads.
  task["data"] = Value(info);
  if (Task_Manager_Singleton::instance()->submit(task, task_id))
    return true;
  // Without a queued task there is no run of execute to mark the record, so the error state is set
  // here. No attributes are passed, as no step has been taken.
  update_instant_recovery_state(catalog_id, "error", &uid, nullptr);
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unmount target, cannot submit task %C\n"), task_id.c_str()));
  return false;
}

bool VMware_Drop_Task_Handler::execute(const Object &task, Object &)
{
  uint64_t catalog_id = 0;
  std::string uid;
  Object record;
  Unmount_Info info;
  try
  {
    const Object &data = json_spirit::object_get_object_or_throw(task, "data");
    json_spirit::extract_or_throw(data)("catalog_id", catalog_id)("uid", uid);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid instant recovery info, %C\n"), e.what()));
    return false;
  }
  // A record that a task of this process is mounting or unmounting now is
  // left to that task.
  Instant_Recovery_Claims::Claim const claim(Instant_Recovery_Claims::record_key(catalog_id));
  // Leaving here does not touch the record's state, because the failure guard is set up further
  // down; the task that holds the claim goes on reporting its own progress.
  if (!claim.held())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Instant recovery catalog %Q is being mounted or unmounted already.\n"),
               catalog_id));
    return false;
  }
  // Read after the claim is held, so that the step seen here is not one that another task of this
  // process is still working on.
  if (!get_catalog(catalog_id, record))
    return false;
  try
  {
    info.load(record);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid instant recovery info, %C\n"), e.what()));
    return false;
  }

  // The step reached so far. It moves on when a step is done, so at a failure it names the step to
  // repeat.
  int state = info.mount_state;
  if (state != 0)
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("This is a retry task, last state is %d.\n"), state));
  bool succeeded = false;
  // Runs when execute is left from here on, and captures by reference to see the latest state.
  // Example: a record at 0 whose machine and datastore are removed but whose unexport fails leaves
  // with state 2; 2 is stored with "error", and the next run skips the blocks for 0 and 1 and
  // starts at the unexport.
  auto guard = make_deleter([&] {
    if (catalog_id == 0 || succeeded)
      return;
    info.extended_attrs["mount_state"] = Value(state);
    update_instant_recovery_state(catalog_id, "error", &uid, &info.extended_attrs);
    cdm_notify_exportation_state(info.exportation_uuid, "", "umount", "error");
  });
  // Set after the guard exists, so that an early return below turns "deleting" into "error"
  // instead of leaving the record looking busy.
  update_instant_recovery_state(catalog_id, "deleting", nullptr, nullptr);
  cdm_notify_exportation_state(info.exportation_uuid, "", "umount", "unmounting");

  // A step the record does not know cannot be resumed safely: skipping to
  // the deletion would leave what the record still describes behind.
  if (state < 0 || state > LAST_STEP)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid mount state %d of instant recovery catalog %Q.\n"), state, catalog_id));
    return false;
  }

  // Not logged in yet: a run that starts at step 2 or later has no need of vSphere and can finish
  // while it is unreachable.
  WebService_Util soap;
  if (state == 0)
  {
    // The login has to come first, and the short circuit keeps remove_vm from running without a
    // session. A false from either leaves state at 0.
    if (!init_connection(info.host_uuid, soap) ||
        !remove_vm(info.instance_uuid, info.instance, info.esxi_moid, info.datastore_moid, info.filesystem_name,
                   soap))
      return false;
    // A failed notification is logged and does not stop the unmount, since the machine has been
    // dealt with and the step need not be repeated for it.
    if (!cdm_notify_instance_unmounted(info.exportation_uuid))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify instance unmounted, exportation_uuid: %C\n"),
                 info.exportation_uuid.c_str()));
    state = 1;
  }
  if (state == 1)
  {
    // A run resumed at step 1 has skipped the login of step 0, so it logs in here; a run coming
    // from step 0 keeps its session if that is still valid.
    if (!soap.login_status() && !init_connection(info.host_uuid, soap))
      return false;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removing NFS datastore from VMware ...\n")));
    // A datastore that was not recorded or cannot be found counts as removed. This lets the step
    // be repeated after an earlier run removed the datastore but ended before storing its
    // progress.
    if (info.datastore_moid.empty() || soap.dump_datastore_info(info.datastore_moid).is_null())
    {
      ACE_DEBUG((LM_WARNING,
                 ACE_TEXT("The NFS datastore(moid: %C) cannot be found. Please ensure that the NFS datastore has been "
                          "removed.\n"),
                 info.datastore_moid.c_str()));
    }
    else
    {
      if (!soap.remove_datastore(info.esxi_moid, info.datastore_moid))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove NFS datastore.\n")));
        return false;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removed NFS datastore from VMware\n")));
    }
    // Advanced before the notification, whose failure is logged without causing the datastore step
    // to be repeated.
    state = 2;
    if (!cdm_notify_exportation_state(info.exportation_uuid, "", "umount", "unmounted"))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify exportation unmounted, exportation_uuid_uuid: %C.\n"),
                 info.exportation_uuid.c_str()));
  }
  if (state == 2)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unexporting NFS directory %C ...\n"), info.mount_dir.c_str()));
    // A mount killed while its export was answered never learnt the
    // export's uuid: the export of its mount directory is its own.
    if (!info.stage_uuid.empty() || !info.mount_dir.empty())
    {
      URI uri;
      if (!get_pool_info(info.pool_uuid, uri))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool info of %C\n"), info.pool_uuid.c_str()));
        return false;
      }
      NFS_Operator nfs(uri.host(), uri.port(), uri.ssl(), Host_Manager::instance()->access_key(), -1, -1);
      std::string stage_uuid = info.stage_uuid;
      // The lookup by directory is used when the record has no uuid. If stage_uuid is still empty
      // after a successful lookup, there is nothing to unexport and the step counts as done; a
      // failed lookup keeps state at 2.
      if (stage_uuid.empty() && !nfs.find_export(info.mount_dir, stage_uuid, 10))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to look for the NFS export of %C.\n"), info.mount_dir.c_str()));
        return false;
      }
      if (!stage_uuid.empty() && !nfs.unexport_record(stage_uuid, 10))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unexport NFS record %C.\n"), stage_uuid.c_str()));
        return false;
      }
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unexported NFS directory.\n")));
    state = 3;
  }
  if (state == 3)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounting filesystem %C on storage server ...\n"), info.filesystem_name.c_str()));
    // A record without the filesystem's name was kept by a mount whose own
    // clean-up unmounted it: there is nothing to unmount, and asking the
    // pool for a nameless one fails every later run.
    if (!info.mount_dir.empty() && !info.filesystem_name.empty())
    {
      URI uri;
      if (!get_pool_info(info.pool_uuid, uri))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool info of %C\n"), info.pool_uuid.c_str()));
        return false;
      }
      SCSI_Target_Manager pool(uri.host(), uri.port(), uri.ssl(), Host_Manager::instance()->access_key(),
                               info.pool_uuid, nullptr);
      // The export has to be gone before its filesystem is unmounted, hence the place after step
      // 2. A failure here stores 3, so the next run does not touch the export again.
      if (!pool.umount_filesystem(info.filesystem_name))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to umount filesystem %C on storage server.\n"),
                   info.filesystem_name.c_str()));
        return false;
      }
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounted filesystem.\n")));
    state = 4;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting exportation and catalog ...\n")));
  // The exportation is removed before the catalog record because the record holds its uuid and the
  // stored step. Deleting the record first would leave nothing to retry from if the exportation
  // then failed to go.
  if (!info.exportation_uuid.empty() && !cdm_remove_exportation(info.exportation_uuid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove CDM exportation %C.\n"), info.exportation_uuid.c_str()));
    return false;
  }
  if (!delete_instant_recovery_catalog(catalog_id, uid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete instant recovery catalog.\n")));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted exportation and catalog.\n")));
  ACE_DEBUG((LM_INFO, ACE_TEXT("Copy unmounted successfully!\n")));
  // Set last, after the record is deleted; the guard then does nothing instead of marking a
  // deleted record as "error".
  succeeded = true;
  return true;
}

std::string VMware_Drop_Task_Handler::machine_on_datastore(const std::string &vm_name,
                                                           const std::string &datastore_moid, WebService_Util &soap)
{
  json_spirit::Array vms;
  // Missing input and a failed query give the same empty string as no match, and remove_vm then
  // treats the machine as not found.
  if (vm_name.empty() || datastore_moid.empty() || !soap.get_vms_from_datastore(datastore_moid, vms, nullptr))
    return std::string();
  // Holds the first match while the scan goes on, as a second one makes the result ambiguous.
  // Example: looking for "vm1" in rows "vm1", "vm2", "vm1" stores the first uuid, skips the second
  // row and returns "" at the third.
  std::string found;
  for (const Value &vm : vms)
  {
    const json_spirit::Object &row = vm.get_obj();
    if (row.at("name").get_str() != vm_name)
      continue;
    // Two of the name on the mount's own datastore: neither is surely ours.
    if (!found.empty())
      return std::string();
    found = row.at("instance_uuid").get_str();
  }
  if (!found.empty())
    ACE_DEBUG((LM_INFO, ACE_TEXT("Found VM %C(%C) on NFS datastore %C, made by a mount that stopped before it "
                                 "recorded the VM.\n"),
               vm_name.c_str(), found.c_str(), datastore_moid.c_str()));
  return found;
}

// True lets execute move on to the datastore, even when the machine is left in place; false keeps
// step 0 for a retry. The host and datastore checks guard against unregistering a machine that has
// been moved since the mount and may be in use elsewhere.
bool VMware_Drop_Task_Handler::remove_vm(const std::string &recorded_uuid, const std::string &vm_name,
                                         const std::string &esxi_moid, const std::string &datastore_moid,
                                         const std::string &datastore_name, WebService_Util &soap)
{
  // A mount stopped while it made the machine (its process killed) recorded
  // no uuid; the machine is there all the same, on the mount's own
  // datastore, and keeps the datastore from going.
  std::string const instance_uuid =
    recorded_uuid.empty() ? machine_on_datastore(vm_name, datastore_moid, soap) : recorded_uuid;
  VM_Info vm_info;
  // A machine that cannot be looked up does not block the unmount: the log asks for a manual
  // check, and the next step still tries to remove the datastore.
  if (instance_uuid.empty() || !soap.get_vm_info(instance_uuid.c_str(), vm_info))
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to get VM info of %C. The VM will not be removed. Please ensure that the NFS "
                        "datastore(moid: %C) is no longer occupied.\n"),
               vm_name.c_str(), datastore_moid.c_str()));
    return true;
  }
  log_vm_info(vm_info);
  if (vm_info.host_moid != esxi_moid)
  {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("The VM has been migrated to another host! original host moid: %C, current host moid: %C. The "
                        "VM will not be removed. Please ensure that the NFS datastore is no longer occupied.\n"),
               esxi_moid.c_str(), vm_info.host_moid.c_str()));
    return true;
  }
  std::map<std::string, std::string> datastores;
  // Unlike a proven move, an unanswered query says nothing about where the machine lives, so it
  // fails the step instead of letting the unmount go on.
  if (!soap.get_vm_datastores(instance_uuid.c_str(), datastores))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM datastores of %C.\n"), vm_name.c_str()));
    return false;
  }
  // The map goes from datastore name to moid, while vm_info.datastore is a name. Example: with
  // "ds1" there and {"ds1": "datastore-12"} in the map, "datastore-12" is what gets compared with
  // the recorded moid.
  auto config = datastores.find(vm_info.datastore);
  if (config == datastores.end())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM config file's datastore MOID, datastore: %C\n"),
               vm_info.datastore.c_str()));
    return false;
  }
  if (config->second != datastore_moid)
  {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("The .vmx file has been migrated to another datastore(name: %C)! The VM will not be removed. "
                        "Please ensure that the NFS datastore(name: %C) is no longer occupied.\n"),
               config->first.c_str(), datastore_name.c_str()));
    return true;
  }
  // The checks above just query; this is the first call that changes the machine, so it must stay
  // behind them.
  if (!remove_vm_snapshots(vm_info, soap))
    return false;
  // In an unknown or abnormal state the disks are not checked and the machine goes on to be
  // unregistered. The state used here was read at the start of remove_vm; poweroff_vm asks for a
  // fresh one.
  if (vm_info.power_state != VM_STATE_UNKNOWN && vm_info.power_state != VM_STATE_ABNORMAL)
  {
    std::vector<VM_Disk_Info> disks;
    if (!soap.get_disk_info(instance_uuid.c_str(), 0, disks))
    {
      ACE_DEBUG((LM_INFO,
                 ACE_TEXT("Failed to get disk info of VM %C, please ensure that the NFS datastore(moid: %C) is no "
                          "longer occupied.\n"),
                 vm_name.c_str(), datastore_moid.c_str()));
      return true;
    }
    for (const VM_Disk_Info &disk : disks)
    {
      // One disk elsewhere is enough to keep the machine. With two disks, the first on the mount's
      // datastore and the second on another, the loop logs the first and returns at the second,
      // before any power-off.
      if (disk.datastore_moid != datastore_moid)
      {
        ACE_DEBUG((LM_WARNING,
                   ACE_TEXT("Detected disk %C is in another datastore. The VM will not be removed. Please ensure that "
                            "the NFS datastore is no longer occupied.\n"),
                   disk.disk_name.c_str()));
        return true;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Detected disk %C on NFS datastore.\n"), disk.disk_name.c_str()));
    }
  }
  // Has to come before the unregistering, because vSphere refuses to unregister a machine that is
  // powered on.
  if (!poweroff_vm(vm_info, soap))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unregistering VM %C ...\n"), vm_info.vm_name.c_str()));
  if (!soap.unregister_vm(vm_info.vm_moid, false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unregister VM %C.\n"), vm_info.vm_name.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unregistered VM.\n")));
  return true;
}

bool VMware_Drop_Task_Handler::remove_vm_snapshots(const VM_Info &vm_info, WebService_Util &soap)
{
  // Reported as success, so that a machine in such a state can still be unregistered by remove_vm.
  if (vm_info.power_state == VM_STATE_UNKNOWN || vm_info.power_state == VM_STATE_ABNORMAL)
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("VM %C state is abnormal, will not remove snapshots.\n"),
               vm_info.vm_name.c_str()));
    return true;
  }
  soap.dump_snapshot_tree(vm_info.vm_moid);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removing VM %C all snapshots ...\n"), vm_info.vm_name.c_str()));
  if (!soap.remove_all_snapshots(vm_info.vm_moid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove all snapshots of VM %C\n"), vm_info.vm_name.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removed VM %C snapshots.\n"), vm_info.vm_name.c_str()));
  return true;
}

// Tries up to three times and returns true once the power-off succeeds or the state turns out
// unknown or abnormal. False makes remove_vm stop before unregistering, so the machine stays
// registered for the next run.
bool VMware_Drop_Task_Handler::poweroff_vm(const VM_Info &vm_info, WebService_Util &soap)
{
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    // Asked again at each attempt, since the machine's state can change during the wait.
    VM_STATE_TYPE const state = soap.get_vm_state(vm_info.vm_moid);
    if (state == VM_STATE_UNKNOWN || state == VM_STATE_ABNORMAL)
    {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("VM %C state is abnormal, and the shutdown operation is not performed.\n"),
                 vm_info.vm_name.c_str()));
      return true;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Powering off VM %C ...\n"), vm_info.vm_name.c_str()));
    if (soap.power_vm(vm_info.vm_moid, false))
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Powered off VM %C.\n"), vm_info.vm_name.c_str()));
      return true;
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power off VM %C\n"), vm_info.vm_name.c_str()));
    // The wait follows the third failure too, so with the default of 8 seconds giving up takes at
    // least 3 x 8 = 24 seconds.
    ACE_OS::sleep(poweroff_interval_seconds);
  }
  return false;
}
