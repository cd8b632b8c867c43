// The backup sequence of one machine: every decision that makes a run full
// or incremental, ends it or only raises an alert.

#include "vmware/servant/backup_servant_handler.h"

#include "job/job_alert.h"
#include "job/job_def_subtype.h"
#include "runtime/minor_resource_id.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

// Runs one machine's backup from start to finish and returns false at the first failure that has
// no fallback. The early checks settle backup_type_, first_merge_ and full_merge_; then the
// machine is snapshotted, its disks are copied and the result is recorded. Those three members are
// the shared state: a check may turn an incremental run into a full one or a merge into a full
// merge, and later checks read what earlier ones decided, so their order matters. The optional
// guest shutdown and the datastore space check come before the snapshot.
bool VMware_Backup_Servant_Handler::handle_backup_i(VDDK_Session_var session)
{
  Progress_Info *progress = progress_.get();
  progress->state = Progress_Info::RUNNING;
  progress->total_disk_num = progress->processed_disk_num = 0;
  progress->total_size = progress->processed_size = 0;
  progress->start_time = time(nullptr);
  progress->end_time = 0;

  if (!delete_residual_snapshot())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete residual snapshot\n")));
    return false;
  }

  json_spirit::Value base;
  if (backup_type_ != JOB_DEFINITION_SUBTYPE_FULL)
  {
    json_spirit::Object filter;
    filter["instance_uuid"] = instance_uuid_;
    filter["resource_uuid"] = resource_uuid_;
    filter["pool_uuid"] = pool_id_;
    filter["backup_type"] = job_def_subtype_to_string(backup_type_);
    if (!catalog_oper_ptr_->get_view("vmware", "base_catalog", filter, base) ||
        base.type() != json_spirit::array_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get base catalog.\n")));
      return false;
    }
  }

  // A false result is not fatal by itself: a run that is not a merge turns into a full one, and a
  // merge starts a new set with its own filesystem.
  if (!check_base_backup(base))
  {
    if (!is_merge())
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Can not find prior backup set for VM %C, perform full backup instead\n"),
                 vm_info_.vm_name.c_str()));
      backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP);
    }
    else
    {
      // first_merge_ also makes base_backup_online return true further down, as there is no
      // earlier set whose storage could be offline.
      first_merge_ = full_merge_ = true;
      if (!compute_minor_resource_id(resource_uuid_ + pool_id_, instance_uuid_, merge_backup_id_))
        return false;
      ACE_DEBUG((LM_INFO, ACE_TEXT("This is the first merge backup, ready to create filesystem %C.\n"),
                 merge_backup_id_.c_str()));
      if (!check_and_create_filesystem())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create filesystem on storage server.\n")));
        return false;
      }
    }
  }
  else if (is_merge())
  {
    try
    {
      const json_spirit::Object &row = base.get_array().at(0).get_obj();
      const json_spirit::Object &attrs = row.at("extended_attrs").get_obj();
      json_spirit::Object::const_iterator version = attrs.find("version");
      // Only an integer version equal to 0 avoids a full merge here: a missing key, a string "0"
      // or the number 1 each force one. A missing extended_attrs throws instead, and the catch
      // below also sets first_merge_.
      if (version == attrs.end() || version->second.type() != json_spirit::int_type ||
          version->second.get_int64() != 0)
      {
        ACE_ERROR((LM_WARNING, ACE_TEXT("Detected old version merge backup set, performing full merge backup for VM %C.\n"),
                   vm_info_.vm_name.c_str()));
        full_merge_ = true;
      }
    }
    catch (const std::exception &e)
    {
      // The set's filesystem is named by the base record: it holds the
      // earlier backups, so this run never creates or deletes it.
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get merge backup set version, performing new merge backup for VM %C, %C.\n"),
                 vm_info_.vm_name.c_str(), e.what()));
      first_merge_ = full_merge_ = true;
    }
  }

  // A run already made full above passes at once and raises no second alert.
  if (!base_backup_online(base))
  {
    if (is_merge())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("VMware last merge backup set is not online.\n")));
      return false;
    }
    ACE_ERROR((LM_WARNING, ACE_TEXT("VMware base backup set is not online, perform full backup instead.\n")));
    backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
    add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP);
  }

  // Covers a base record whose merge_backup_id is empty. The id is derived from resource_uuid_
  // alone here, while a first merge adds pool_id_, so the two calls cannot be exchanged.
  if (is_merge() && !first_merge_ && merge_backup_id_.empty() &&
      !compute_minor_resource_id(resource_uuid_, instance_uuid_, merge_backup_id_))
    return false;

  // Must follow the base checks: a run that is still incremental or cumulative returns from
  // enable_cbt without touching tracking, while one just made full needs tracking enabled if the
  // options ask for it.
  if (!enable_cbt())
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_ENABLE_CBT_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enable CBT for VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }

  bool const incremental =
      backup_type_ == JOB_DEFINITION_SUBTYPE_INCREMENTAL || backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE;
  if (vm_info_.power_state == VM_STATE_TEMPLATE)
  {
    if (incremental)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is a template, perform full backup instead.\n"),
                 vm_info_.vm_name.c_str()));
      backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
    }
    else if (is_merge())
    {
      full_merge_ = true;
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is a template, perform full merge backup.\n"),
                 vm_info_.vm_name.c_str()));
    }
  }
  if (!cbt_enabled_)
  {
    // Tests backup_type_ anew instead of using incremental: a template's incremental run was just
    // made full, so it must not raise the CBT alert as well.
    if (backup_type_ == JOB_DEFINITION_SUBTYPE_INCREMENTAL || backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C's CBT is not enabled, perform full backup instead.\n"),
                 vm_info_.vm_name.c_str()));
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_FULL_DUE_TO_CBT_DISABLED);
      backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
    }
    else if (is_merge())
    {
      full_merge_ = true;
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C's CBT is not enabled, perform full merge backup.\n"),
                 vm_info_.vm_name.c_str()));
    }
  }

  if (!check_and_mount_filesystem())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount filesystem on storage server.\n")));
    return false;
  }

  if (opts_.restart_vm_ && vm_info_.power_state != VM_STATE_POWEROFF && !wait_for_guest_shutdown())
    return false;

  if (!validate_datastore_space())
    return false;

  std::vector<VM_Disk_Info> disks;
  if (!create_snapshot_and_get_disk_info(disks))
    return false;

  if (is_change_id_empty(disks))
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("The changed id of some disks is empty, the CBT of VM %C may have been damaged.\n"),
               vm_info_.vm_name.c_str()));
    // Only a merge that is not yet full is repaired, and only with both CBT options on; other runs
    // keep their snapshot and go on after the warning.
    if (is_merge() && !full_merge_ && opts_.reset_cbt_ && opts_.enable_cbt_)
    {
      // Must be set before enable_cbt, which resets tracking for a merge only when full_merge_ is
      // true.
      full_merge_ = true;
      ACE_ERROR((LM_WARNING, ACE_TEXT("Reseting VM %C's CBT and performing full merge backup.\n"),
                 vm_info_.vm_name.c_str()));
      // Clears snap_id_ and releases the hold, so that create_snapshot can start afresh; the
      // change ids have to come from a snapshot made after the reset.
      if (!delete_snapshot())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete snapshot of VM %C.\n"), vm_info_.vm_name.c_str()));
        return false;
      }
      if (!enable_cbt())
      {
        add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_ENABLE_CBT_FAILED);
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reset CBT for VM %C\n"), vm_info_.vm_name.c_str()));
        return false;
      }
      disks.clear();
      if (!create_snapshot_and_get_disk_info(disks))
        return false;
      if (is_change_id_empty(disks))
        ACE_ERROR((LM_WARNING, ACE_TEXT("After resetting CBT, the change id of some disks on VM %C is still empty.\n"),
                   vm_info_.vm_name.c_str()));
      else
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("After resetting CBT, the change ids of all disks on VM %C are not empty.\n"),
                   vm_info_.vm_name.c_str()));
    }
  }

  soap_.dump_snapshot_tree(vm_info_.vm_moid);
  // For a template create_snapshot returns without taking a snapshot, so there may be no
  // snap_moid_ to dump.
  if (!snap_moid_.empty())
    soap_.dump_snapshot_disk_chain(vm_info_.vm_moid, snap_moid_);
  dump_disk_info(disks);

  // base_disks_ is keyed by disk UUID, so two disks sharing one could not be told apart against
  // the base backup.
  if (!check_disk_uuid(disks))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DUPLICATE_DISK_UUID);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Duplicate UUID of virtual disk found in VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  if (!check_invalid_disks(disks) || !remove_inconsistent_disk(disks) || !get_backup_content(disks, session))
    return false;
  if (!filter_unallocated_blocks(session, disks))
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to filter unallocated disk blocks.\n")));

  if (!clear_replaced_disks(disks))
    return false;

  init_progress_info(disks);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Start backing up %d disks ...\n"), static_cast<int>(disks.size())));
  if (!backup_disks(disks, session))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup disks for VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  if (!get_vm_tools_info(disks))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get the install type and version of VMware Tools of disks.\n")));
  // The result is ignored because the disks are already copied. delete_snapshot raises its own
  // alert, and a snapshot left behind still bears the prefix that delete_residual_snapshot looks
  // for.
  delete_snapshot();
  // A set without the machine's configuration would pass for a backup that
  // a VM restore cannot rebuild: the run fails, to be tried again.
  if (!backup_config_files())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM's config files.\n")));
    return false;
  }
  // The catalog comes last, so that it is written only after the mark is removed, the filesystem
  // unmounted and its snapshot created.
  return remove_rollback_mark() && umount_filesystem() && create_filesystem_snapshot() && save_catalog(disks);
}

// Asks the guest to shut down, polls until the timeout and falls back to cutting the power. False
// means that the task was stopped during the wait or that the power-off failed; the caller then
// ends the run.
bool VMware_Backup_Servant_Handler::wait_for_guest_shutdown()
{
  if (soap_.shutdown_guest(vm_info_.vm_moid))
  {
    // shutdown_timeout_ is in minutes: 5 puts the deadline 300 seconds away, and 0 skips the loop.
    time_t const deadline = time(nullptr) + 60 * static_cast<time_t>(opts_.shutdown_timeout_);
    // Each pass sleeps at most 10 seconds, and less near the end: with 4 seconds left it sleeps 4.
    for (time_t now = time(nullptr); now < deadline; now = time(nullptr))
    {
      ::sleep(static_cast<unsigned>(std::min<time_t>(10, deadline - now)));
      if (soap_.get_vm_state(vm_info_.vm_moid) == VM_STATE_POWEROFF)
        break;
      if (stopped())
        return false;
    }
  }
  if (soap_.get_vm_state(vm_info_.vm_moid) == VM_STATE_POWEROFF)
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Successfully shut down the guest operating system.\n")));
  else
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to shut down the guest operating system, powering off the VM directly.\n")));
    if (!soap_.power_vm(vm_info_.vm_moid, false))
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_POWEROFF_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power off VM %C\n"), vm_info_.vm_name.c_str()));
      return false;
    }
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is power off\n"), vm_info_.vm_name.c_str()));
  // Set on both ways down, by the guest or by power_vm. The caller skips this method for a machine
  // recorded as already off.
  poweron_ = true;
  return true;
}
