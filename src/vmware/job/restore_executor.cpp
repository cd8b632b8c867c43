/*
 * Restores virtual machines by running servants, one task per target machine. execute_i prepares
 * the options, the parameter file and the scheduler, prepare_entries groups the job source by
 * target, and queue_groups makes a task of each usable group; handle_input then judges a servant's
 * answer. The machine's moid links the steps: snapshots_before_, answered_vms_, residual_vms_,
 * restored_vms_ and aside_vms_ are keyed by it. On the way out undo_left_snapshots,
 * delete_residual_vms and settle_aside_vms read that state to put right what unsuccessful restores
 * left, so they must run after the tasks have ended.
 */
#include "vmware/job/restore_executor.h"

#include "vmware/common/snapshot_hold.h"
#include "vmware/job/job_thread_log.h"
#include "vmware/job/restore_catalog_entry.h"
#include "vmware/job/restore_owner_mark.h"
#include "vmware/job/restore_servant_params.h"
#include "vmware/job/restore_servant_result.h"
#include "vmware/job/scope_exit.h"

#include "job/job_alert.h"
#include "job/job_result.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_params_helper.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

namespace
{
  bool is_restore_subtype(int subtype)
  {
    return subtype == JOB_DEFINITION_SUBTYPE_DISK || subtype == JOB_DEFINITION_SUBTYPE_VM ||
           subtype == JOB_DEFINITION_SUBTYPE_VM_ROLLBACK;
  }

  // An optional text member; a member of another kind throws.
  std::string optional_text(const json_spirit::Object &object, const char *key)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    // A missing member and a JSON null both come back as an empty string, so callers need to test
    // only empty().
    if (it == object.end() || it->second.is_null())
      return std::string();
    if (it->second.type() != json_spirit::str_type)
      throw std::runtime_error(std::string("\"") + key + "\" is not a string");
    return it->second.get_str();
  }

  // get_total_vms and prepare_entries both decide with this whether an entry has work, which keeps
  // the total in step with the failures recorded. An empty array counts as no disks.
  bool has_disks(const json_spirit::Object &object)
  {
    json_spirit::Object::const_iterator it = object.find("disks");
    if (it == object.end() || it->second.is_null())
      return false;
    if (it->second.type() != json_spirit::array_type)
      throw std::runtime_error("\"disks\" is not an array");
    return !it->second.get_array().empty();
  }
}

VMware_Restore_Executor::VMware_Restore_Executor(Job &job)
  : VMware_Servant_Executor<VMware_Restore_Source, VMware_Restore_Options>(job), protected_flag_(false)
{
}

VMware_Restore_Executor::~VMware_Restore_Executor() = default;

bool VMware_Restore_Executor::execute_i(const Action_Options *)
{
  Job_Thread_Log const thread_log(job_.log_msg_callback());
  Job_Guard_Ptr const guard = make_host_guard();
  if (!guard)
    return false;

  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  if (!begin_run(options, is_restore_subtype(def_.subtype), "restore", "a VM, disk or rollback restore"))
    return false;

  // A copy, so that the storage settings applied for this run leave the job's own options as they
  // were.
  Client_IO_Base::Options io_options = options.io_options_;
  apply_reading_storage_settings(io_options, options.channels_);

  if (src_ == nullptr || src_->value()->type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run VMware restore job %C, src_->value() is not object!\n"),
               def_.uid.c_str()));
    return false;
  }
  const json_spirit::Object &source = src_->value()->get_obj();
  json_spirit::Object::const_iterator pool_it = source.find("pool_uuid");
  bool const has_pool = pool_it != source.end() && pool_it->second.type() == json_spirit::str_type;
  std::string const pool_uuid = has_pool ? pool_it->second.get_str() : std::string();

  Restore_Servant_Params params;
  params.restore_type = static_cast<int>(def_.subtype);
  params.pool_uuid = pool_uuid;
  if (!fill_servant_params(params, options, io_options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get address of backupd.")));
    return false;
  }
  // Zero keeps the login's own timeout. This comes before prepare_entries, which logs in with
  // login_info_, and queue_groups, which copies it into each machine's parameters, so the servants
  // get the same value.
  if (def_.max_retry_seconds != 0)
    login_info_.retry_timeout = def_.max_retry_seconds;

  // The VDDK version is chosen later, with the target machines: the free
  // transport is the one that loads no VDDK.
  if (!prepare_vddk_params_file(options, options.transport_mode_ != "http"))
    return false;
  // Locals are destroyed in reverse order of declaration, so this guard, declared before
  // settle_machines and the scheduler, removes the parameter file after both are done.
  Scope_Exit remove_vddk_params;
  remove_vddk_params.arm([this] { remove_vddk_params_file(); });

  // Machines this run created or set aside are settled on every way out,
  // once no servant works on them any more (the scheduler below goes
  // first).
  Scope_Exit settle_machines;
  // The order matters: undo_left_snapshots consults residual_vms_, which delete_residual_vms
  // empties, and settle_aside_vms puts an original back after its failed successor has had its
  // chance to be deleted.
  settle_machines.arm([this] {
    undo_left_snapshots();
    delete_residual_vms();
    settle_aside_vms();
  });

  // One more run of a task whose servant asks for it, at once; the
  // definition's own retry settings are not a restore's.
  std::unique_ptr<scheduler_type> scheduler =
    make_scheduler(std::max(options.channels_, 1), 1, 0, static_cast<unsigned>(options.per_host_limit()));
  if (!scheduler)
    return false;

  VMware_Progress_Handler progress(act_, def_, evt_handler_);
  if (!prepare_entries(params.dump_shared(), progress, *scheduler))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to prepare restore entries\n")));
    return false;
  }
  return run_servants(*scheduler, progress, "restore", [this, has_pool, &pool_uuid] {
    if (!has_pool)
      return;
    Job_Result::Restore_Path_Entry entry;
    entry.pool_uuid = pool_uuid;
    job_.append_result(entry);
  });
}

// Fills the queue before run_servants is called. False stops the job; an entry without a target or
// without disks is instead recorded as failed, and the others go on.
bool VMware_Restore_Executor::prepare_entries(const json_spirit::Object &params, VMware_Progress_Handler &handler,
                                              scheduler_type &scheduler)
{
  WebService_Util soap;
  if (!soap.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  std::string const resource = !tgt_.uuid.empty() ? tgt_.uuid : src_->id();
  if (!get_vm_protected_flags(resource, protected_flag_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMWARE protected flag\n")));
    return false;
  }
  // Only disk restores are turned away here; for the other subtypes the flag just stays in
  // protected_flag_.
  if (def_.subtype == JOB_DEFINITION_SUBTYPE_DISK && protected_flag_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore disks to VMs, VMs are protected\n")));
    return false;
  }

  const json_spirit::Object &source = src_->value()->get_obj();
  // Worked on as a copy, so nothing done to the entries below alters the job source. A source
  // without "entries" gives an empty list, not an error.
  std::vector<json_spirit::Value> entries;
  json_spirit::Object::const_iterator it = source.find("entries");
  if (it != source.end())
  {
    if (it->second.type() != json_spirit::array_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job source, \"entries\" is not an array\n")));
      return false;
    }
    entries = it->second.get_array();
  }
  if (!get_total_vms(entries))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get total number of VMs.\n")));
    return false;
  }
  if (!create_vms(soap, entries))
    return false;
  VMware_Restore_Options const defaults;
  // The version has to be known before queue_groups, which hands vddk_version_ to each task.
  if (!choose_vddk_version(soap, opts_ != nullptr ? *opts_ : defaults))
    return false;

  // Collects the entries by target machine, so that one servant does all the work on it: entries
  // for A, B and A make two groups, A's with two catalogues in the order the source lists them.
  std::map<std::string, json_spirit::Array> groups;
  try
  {
    for (json_spirit::Value &value : entries)
    {
      if (value.type() != json_spirit::obj_type)
        throw std::runtime_error("an entry is not an object");
      json_spirit::Object &entry = value.get_obj();
      std::string const target_uuid = optional_text(entry, "target_vm_uuid");
      std::string const name = optional_text(entry, "target_vm_name");
      std::string const host_name = optional_text(entry, "host_name");
      std::string const target_moid = optional_text(entry, "target_vm_moid");
      bool const disks = has_disks(entry);
      // A nameless entry makes the source malformed and ends the job, while the two cases below
      // cost only the entry itself.
      if (name.empty())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job source, missing target_vm_name.\n")));
        return false;
      }
      if (target_uuid.empty())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C, it has no target machine\n"), name.c_str()));
        add_failed_entry(handler, name, host_name);
        continue;
      }
      if (!disks)
      {
        // Nothing would be restored: the entry fails, and a machine made
        // for it goes with the residual ones.
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C, the entry names no disk to restore\n"),
                   name.c_str()));
        add_failed_entry(handler, name, host_name);
        continue;
      }
      groups[target_uuid].push_back(entry);
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job source, %C\n"), e.what()));
    return false;
  }
  return queue_groups(params, handler, groups, soap, scheduler);
}

bool VMware_Restore_Executor::get_total_vms(const std::vector<json_spirit::Value> &entries)
{
  if (def_.subtype == JOB_DEFINITION_SUBTYPE_VM)
  {
    total_vm_ = static_cast<uint32_t>(entries.size());
    return true;
  }
  // One per target machine with something to restore, and one per entry
  // that has no target or no disk: each of those is a failed machine.
  std::set<std::string> targets;
  uint32_t failed_entries = 0;
  try
  {
    for (const json_spirit::Value &value : entries)
    {
      if (value.type() != json_spirit::obj_type)
        return false;
      std::string const uuid = optional_text(value.get_obj(), "target_vm_uuid");
      if (uuid.empty() || !has_disks(value.get_obj()))
        ++failed_entries;
      else
        targets.insert(uuid);
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job source, %C\n"), e.what()));
    return false;
  }
  // Entries for A, A and B, one without a target and one for A without disks count as 2 targets
  // plus 2 failures, 4 in all. That matches the progress items added later: one per group and one
  // per failed entry.
  total_vm_ = static_cast<uint32_t>(targets.size()) + failed_entries;
  return true;
}

void VMware_Restore_Executor::add_failed_entry(VMware_Progress_Handler &handler, const std::string &name,
                                               const std::string &host)
{
  // There may be no moid to key the record by, so a fresh uuid is used; it also keeps two failed
  // entries of the same name apart.
  std::string const key = uuid_string();
  handler.add(key, name, VMware_Progress_Handler::STATE_FAILED, true);
  VM_History *hist = add_vm_hist(vms_hist_, key);
  if (hist == nullptr)
    return;
  hist->name = name;
  hist->host = host;
}

bool VMware_Restore_Executor::queue_groups(const json_spirit::Object &params, VMware_Progress_Handler &handler,
                                           const std::map<std::string, json_spirit::Array> &groups,
                                           WebService_Util &soap, scheduler_type &scheduler)
{
  // A target that cannot be found or is not unique fails on its own and the loop goes on. An entry
  // that does not load, or a task that cannot be allocated, ends the whole preparation with false.
  for (const std::map<std::string, json_spirit::Array>::value_type &group : groups)
  {
    const std::string &uuid = group.first;
    // prepare_entries let in only entries with a non-empty target_vm_name, so at() finds it; if
    // the entries of a group differ in name, the first one's is used.
    std::string const name = group.second.front().get_obj().at("target_vm_name").get_str();
    // Starts as true so that the answer is a conflict until the check says otherwise. The uuid
    // must point to exactly one machine, or the restore could write over the wrong one.
    bool conflict = true;
    if (!soap.check_uuid_conflict(uuid.c_str(), conflict) || conflict)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore disks to VM %C, VM does not exist or UUID conflicts.\n"),
                 uuid.c_str()));
      add_failed_entry(handler, name, std::string());
      continue;
    }
    VM_Info info;
    std::string host_uuid, host_name, host_moid;
    if (!soap.get_vm_info(uuid.c_str(), info))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore disks to VM %C, VM does not exist or UUID conflicts.\n"),
                 uuid.c_str()));
      add_failed_entry(handler, name, std::string());
      continue;
    }
    if (!soap.get_host_info(uuid.c_str(), host_uuid, host_name, host_moid))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get host info of VM %C\n"), uuid.c_str()));

    // Holds what differs between machines; the shared settings travel in params, and add_machine
    // below writes this part into the task's own parameters.
    Restore_Servant_Params machine;
    machine.vm_uuid = info.vm_uuid;
    machine.vm_moid = info.vm_moid;
    machine.instance_uuid = info.instance_uuid;
    machine.login = login_info_;
    for (const json_spirit::Value &entry : group.second)
    {
      Restore_Catalog_Entry catalog;
      std::string error;
      if (!catalog.load(entry, error))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job source, %C\n"), error.c_str()));
        return false;
      }
      machine.catalogs.push_back(std::move(catalog));
    }

    // Recorded before the servant can take a snapshot. If the read fails there is no record, and
    // undo_left_snapshots then leaves the machine alone, as it could not tell old snapshots from
    // new ones.
    Target_Snapshots target;
    if (read_target(soap, info.instance_uuid, target))
      snapshots_before_[info.vm_moid] = target;

    handler.add(info.vm_moid, name, VMware_Progress_Handler::STATE_INIT, true);
    VM_History *hist = add_vm_hist(vms_hist_, info.vm_moid);
    if (hist != nullptr)
    {
      hist->host = host_name;
      hist->name = name;
      hist->uuid = info.vm_moid;
    }

    std::shared_ptr<VMware_Servant_Task> task(new (std::nothrow) VMware_Servant_Task(
      "vmware.restore", name, info.vm_uuid, info.instance_uuid, info.vm_moid,
      task_vddk_params_path(), vddk_version_, params, *this));
    if (!task)
    {
      errno = ENOMEM;
      return false;
    }
    // The task is fully set up before enqueue_task, so the scheduler never holds a half-filled
    // one.
    machine.add_machine(task->param());
    task->name(info.vm_moid + "_restore_task");
    task->owner(host_uuid);
    task->uuid(info.instance_uuid);
    task->run_tag(job_act_id_);
    scheduler.enqueue_task(task);
  }
  return true;
}

bool VMware_Restore_Executor::read_target(WebService_Util &soap, const std::string &instance_uuid,
                                          Target_Snapshots &target)
{
  std::vector<VM_Snapshot_Info> snapshots;
  if (!soap.get_snapshot_list(instance_uuid.c_str(), snapshots))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get snapshot list of VM %C\n"), instance_uuid.c_str()));
    return false;
  }
  target.instance_uuid = instance_uuid;
  target.names.clear();
  for (const VM_Snapshot_Info &snapshot : snapshots)
    target.names.insert(snapshot.name);
  // Remembered so that undo_left_snapshots can tell a machine whose tracking a dead servant left
  // off from one that never had it on.
  target.tracking = soap.is_cbt_enabled(instance_uuid.c_str());
  return true;
}

// Replaces the reading from queue time with a fresher one. A machine may wait in the queue while
// another run adds a snapshot; with the new name in the record, undo_left_snapshot will not take
// it for this run's.
void VMware_Restore_Executor::starting(const std::string &vm_moid, const std::string &instance_uuid)
{
  std::map<std::string, Target_Snapshots>::iterator const it = snapshots_before_.find(vm_moid);
  if (it == snapshots_before_.end())
    return;
  // What was read at queue time stands when the machine cannot be read now.
  WebService_Util soap;
  Target_Snapshots now;
  if (!soap.login(login_info_))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
  else if (read_target(soap, instance_uuid, now))
    it->second = now;
}

Task_Base::Error VMware_Restore_Executor::handle_input(const std::string &, const std::string &,
                                                       const std::string &, const std::string &vm_moid,
                                                       JSON_RPC_Object_var response)
{
  const JSON_RPC_Response *answer = answer_of(response);
  // Without an answer the machine stays out of answered_vms_ and, if it was in residual_vms_,
  // remains there, so the clean-up treats its servant as dead.
  if (answer == nullptr)
    return Task_Base::CODE_FAILED;
  // Done before the result is read, so a servant that reports failure or sends something
  // unreadable still counts as having answered. Off the residual list, the machine is spared by
  // delete_residual_vms unless release_machine fails below.
  answered_vms_.insert(vm_moid);
  residual_vms_.erase(vm_moid);

  Restore_Servant_Result result;
  std::string error;
  bool const read = result.load(answer->result(), error);
  // Sent before the check of read, so any alerts picked up before the load failed still get out.
  forward_alerts(result);
  if (!read)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get job info: %C\n"), error.c_str()));
    return Task_Base::CODE_FAILED;
  }
  VM_History *hist = get_vm_hist(vms_hist_, vm_moid);
  if (hist != nullptr)
    record_history_times(*hist, vm_moid, result, "recovery");
  if (!result.succeeded)
    return result.retry ? Task_Base::CODE_FAILED_RETRY : Task_Base::CODE_FAILED;
  // A machine that kept the mark would be taken for a killed run's by a
  // later restore: it fails, and goes with the residual ones.
  if (!release_machine(vm_moid))
  {
    residual_vms_[vm_moid] = hist != nullptr ? hist->name : vm_moid;
    return Task_Base::CODE_FAILED;
  }

  // Added after the last step that can fail the machine, so a failed try puts nothing into the
  // job's totals.
  act_size_ += result.act_size;
  act_set_size_ += result.act_set_size;
  act_storaged_size_ += result.act_set_storage_size;
  if (hist != nullptr)
  {
    hist->size = result.act_size;
    hist->set_size = result.act_set_size;
    hist->storaged_size = result.act_set_storage_size;
    hist->succeed = true;
  }
  // This entry tells the clean-up to leave the machine's snapshots alone and to discard an
  // original set aside for it.
  restored_vms_.insert(vm_moid);
  ++succeed_vm_;
  return Task_Base::CODE_SUCCESS;
}

bool VMware_Restore_Executor::release_machine(const std::string &vm_moid)
{
  if (def_.subtype != JOB_DEFINITION_SUBTYPE_VM)
    return true;
  WebService_Util soap;
  if (!soap.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  // An empty value removes the option.
  if (!soap.add_vm_extra_config(vm_moid, Restore_Owner_Mark::KEY, std::string()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to take the restore mark off VM %C\n"), vm_moid.c_str()));
    return false;
  }
  return true;
}

void VMware_Restore_Executor::undo_left_snapshots()
{
  // A servant that answered took its snapshot away itself; one that died
  // (killed, crashed) left it, with its writes over it.
  bool logged_in = false;
  WebService_Util soap;
  // Logs in at the first machine that was not restored, so a run in which all of them succeeded
  // opens no connection here; a failed login gives up on the remaining machines.
  for (const std::map<std::string, Target_Snapshots>::value_type &target : snapshots_before_)
  {
    if (restored_vms_.count(target.first) != 0)
      continue;
    if (!logged_in && !(logged_in = soap.login(login_info_)))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
      return;
    }
    undo_left_snapshot(soap, target.second.instance_uuid, target.first, target.second.names);
    // Tracking is switched after the snapshot went: a machine with
    // snapshots keeps its tracking as it is.
    if (target.second.tracking && answered_vms_.count(target.first) == 0 && residual_vms_.count(target.first) == 0)
      restore_left_tracking(soap, target.second.instance_uuid, target.first);
  }
}

void VMware_Restore_Executor::restore_left_tracking(WebService_Util &soap, const std::string &instance_uuid,
                                                    const std::string &vm_moid)
{
  if (soap.is_cbt_enabled(instance_uuid.c_str()))
    return;
  if (soap.enable_cbt(instance_uuid.c_str()))
    ACE_DEBUG((LM_INFO, ACE_TEXT("Switched change tracking of VM %C on again, its servant left it off\n"),
               vm_moid.c_str()));
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enable CBT of VM %C\n"), vm_moid.c_str()));
}

void VMware_Restore_Executor::undo_left_snapshot(WebService_Util &soap, const std::string &instance_uuid,
                                                 const std::string &vm_moid, const std::set<std::string> &before)
{
  std::vector<VM_Snapshot_Info> snapshots;
  if (!soap.get_snapshot_list(instance_uuid.c_str(), snapshots))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get snapshot list of VM %C\n"), instance_uuid.c_str()));
    return;
  }
  static const std::string prefix = "Kestrum3_";
  for (const VM_Snapshot_Info &snapshot : snapshots)
  {
    // Narrows the list to this run's snapshots: if before holds prefix + "1" and the machine now
    // has prefix + "1", prefix + "2" and "manual", only prefix + "2" goes on. A name shorter than
    // the prefix simply compares unequal.
    if (snapshot.name.compare(0, prefix.size(), prefix) != 0 || before.count(snapshot.name) != 0)
      continue;
    // A snapshot that a live servant of this host holds is another run's
    // (a backup of the same machine): only a dead servant's is left over.
    if (Snapshot_Hold::is_held(instance_uuid, snapshot.name))
      continue;
    // The servant wrote the machine's current files over this snapshot:
    // going back to it drops those writes.
    if (!soap.revert_snapshot(instance_uuid.c_str(), snapshot.id))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to revert VM %C to snapshot %C\n"), vm_moid.c_str(),
                 snapshot.name.c_str()));
      // The snapshot is kept when the revert failed: deleting it would fold the servant's partial
      // writes into the machine for good.
      continue;
    }
    if (soap.delete_snapshot(instance_uuid.c_str(), snapshot.id))
      ACE_DEBUG((LM_INFO, ACE_TEXT("Reverted VM %C to snapshot %C left by its servant and deleted it\n"),
                 vm_moid.c_str(), snapshot.name.c_str()));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete snapshot %C of VM %C\n"), snapshot.name.c_str(),
                 vm_moid.c_str()));
  }
}

void VMware_Restore_Executor::delete_residual_vms()
{
  if (residual_vms_.empty())
    return;
  WebService_Util soap;
  if (!soap.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return;
  }
  // The keys are moids, used for the deletion; the values are names, used for the log. A failed
  // deletion is logged and does not hold up the others.
  for (const std::map<std::string, std::string>::value_type &vm : residual_vms_)
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Deleting created VM %C ...\n"), vm.second.c_str()));
    if (soap.delete_vm(vm.first))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted created residual VM %C\n"), vm.second.c_str()));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete residual VM %C\n"), vm.second.c_str()));
  }
  residual_vms_.clear();
}

// Decides what becomes of each original by its successor, whose moid is the key: if that is in
// restored_vms_ the original is discarded, otherwise it is put back. With three set aside and one
// successor restored, one is discarded and two are put back.
void VMware_Restore_Executor::settle_aside_vms()
{
  if (aside_vms_.empty())
    return;
  WebService_Util soap;
  if (!soap.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere, VMs set aside are kept unregistered\n")));
    return;
  }
  for (std::map<std::string, Aside_VM>::value_type &item : aside_vms_)
  {
    const std::string &new_moid = item.first;
    Aside_VM &aside = item.second;
    if (restored_vms_.count(new_moid) != 0)
    {
      aside.discard(soap);
      continue;
    }
    // The successor failed: it goes (the residual deletion may already have
    // removed it), and the original takes its place again.
    if (soap.get_vm_state(new_moid) != VM_STATE_UNKNOWN)
      delete_vm(soap, new_moid, aside.name());
    aside.put_back(soap);
  }
  aside_vms_.clear();
}
