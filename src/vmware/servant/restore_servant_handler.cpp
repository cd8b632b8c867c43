/*
 * Serves one JSON-RPC request that restores disks of a vSphere virtual machine and answers with a
 * result object. The request is first turned into member state and a vSphere login, then the
 * machine is powered off, prepared and written, and at the end its snapshot, added disks and
 * change tracking are settled according to the outcome. The steps talk to each other through
 * members such as snap_id_, enable_cbt_, added_disk_keys_ and the disk counters, so their order
 * matters. Alerts gather in result_ along the way and leave with the answer.
 */
#include "vmware/servant/restore_servant_handler.h"

#include "vmware/common/api_wrapper.h"
#include "vmware/common/service_factory.h"
#include "vmware/common/utils.h"
#include "vmware/servant/servant_alerts.h"

#include "client_io/client_io_options_json.h"
#include "http/http_defs.h"
#include "http/http_session.h"
#include "job/job_alert.h"
#include "json_rpc/json_rpc_request.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>
#include <ace/Service_Object.h>

#include <cerrno>
#include <new>

namespace
{
  // Gives 0 when the wall clock was set back meanwhile: a start of 100 and a now of 90 would
  // otherwise wrap to a huge unsigned number in the log.
  uint64_t seconds_since(time_t start)
  {
    time_t const now = time(nullptr);
    return now > start ? static_cast<uint64_t>(now - start) : 0;
  }
}

// A snap_id_ of 0 stands for "no snapshot" throughout: cleanup neither reverts nor deletes
// anything while it is 0.
VMware_Restore_Servant_Handler::VMware_Restore_Servant_Handler()
  : use_san_(false),
    enable_cbt_(false),
    is_template_(false),
    is_merge_(false),
    snap_id_(0),
    total_disks_(0),
    succeed_disks_(0),
    client_(true),
    act_size_(0),
    act_set_size_(0),
    act_set_storage_size_(0),
    restore_type_(JOB_DEFINITION_SUBTYPE_VM),
    login_info_("", 0, "", "", false, 6),
    vddk_version_(0, 0)
{
}

VMware_Restore_Servant_Handler::~VMware_Restore_Servant_Handler() = default;

// Failures up to and including init are answered as RPC errors. Once the restore itself has
// started, a failure is a normal answer with "succeeded" false, so that the alerts and times still
// reach the caller.
int VMware_Restore_Servant_Handler::handle_request(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request)
{
  VM_Version version;
  if (!version.parse(nullptr) || !api_wrapper_init(version))
    return channel->send_error(-1, request.id(), "Failed to init vddk api");
  // Declared after the wrapper is loaded, so it is unloaded on each return below. The VDDK session
  // is a local of handle_restore_i and has left scope by then.
  auto unload = make_deleter([] { api_wrapper_fini(); });
  vddk_version_ = version;
  result_["alerts"] = json_spirit::Array();
  // cleanup is not run on this path: init takes no snapshot and adds no disk, so there is nothing
  // on the machine to undo.
  if (!init(request.params().get_obj()))
    return channel->send_error(-1, request.id(), "Failed to initialize members");

  bool const ok = handle_restore_i();
  // Fixed before cleanup runs: a snapshot that cannot be deleted or a machine that cannot be
  // powered on raises an alert but does not turn a good restore into a failed one.
  result_["succeeded"] = ok;
  result_["retry"] = false;
  result_["transport_modes"] = transport_modes_;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%d/%d disks of VM %C restore succeeded\n"), succeed_disks_, total_disks_,
             vm_info_.vm_name.c_str()));
  // Must come before the answer is sent, as it can still add alerts to result_, and before the
  // progress gets its final state, so that COMPLETED is not shown while a snapshot is still being
  // removed.
  cleanup(ok);

  Progress_Info *progress = progress_.get();
  time_t const now = time(nullptr);
  if (progress != nullptr)
  {
    progress->state = ok ? Progress_Info::COMPLETED : Progress_Info::FAILED;
    progress->end_time = now;
  }
  result_["start_time"] = static_cast<long long>(progress != nullptr ? progress->start_time : now);
  result_["end_time"] = static_cast<long long>(now);

  return send_answer(channel, request, result_);
}

// Undoes or completes what handle_restore_i left behind, and copes with a run that stopped at any
// step. The order is storage, machine, snapshot, added disks, change tracking, then power or
// template; several steps rely on the one before.
void VMware_Restore_Servant_Handler::cleanup(bool ok)
{
  io_.close();
  io_.disconnect();
  pool_mgr_.umount_and_delete();
  // A single restored disk is enough to keep the machine: with 1 of 3 disks done the run has
  // failed, but the machine stays.
  if (whole_machine() && !ok && succeed_disks_ == 0)
  {
    time_t const started = time(nullptr);
    ACE_ERROR((LM_WARNING, ACE_TEXT("All disk recovery failed, deleting VM %C ...\n"), vm_info_.vm_name.c_str()));
    if (soap_.delete_vm(vm_info_.vm_moid))
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Deleted VM %C, cost %Qs\n"), vm_info_.vm_name.c_str(), seconds_since(started)));
      // The snapshot and the added disks went with the machine. Resetting these three makes the
      // steps below skip it instead of failing on a machine that is gone.
      snap_id_ = 0;
      enable_cbt_ = false;
      added_disk_keys_.clear();
    }
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete VM %C\n"), vm_info_.vm_name.c_str()));
  }
  // A snapshot taken only to undo a failed restore keeps what a successful
  // one wrote, as a rollback's does.
  bool const keep_writes = rollback() || (writes_in_place() && !use_san_);
  // A rollback that succeeded is not reverted, one that failed is. The same goes for a restore
  // over existing disks without san. In the other cases a snapshot still held is reverted even
  // after success.
  if (snap_id_ != 0 && (!keep_writes || !ok))
  {
    time_t const started = time(nullptr);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Reverting VM %C snapshot %C\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
    if (soap_.revert_snapshot(instance_uuid_.c_str(), snap_id_))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Reverted VM %C snapshot %C, cost %Qs\n"), vm_info_.vm_name.c_str(),
                 snap_name_.c_str(), seconds_since(started)));
    else
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to revert VM %C snapshot %d(%C)\n"), vm_info_.vm_name.c_str(), snap_id_,
                 snap_name_.c_str()));
      // Keeps the snapshot on the machine. Deleting it now would merge the half-written data into
      // the disks beneath and take away the last way back.
      snap_id_ = 0;
    }
  }
  // After a revert this just discards the snapshot. Without one, deleting it merges the writes
  // into the disks, which is how a successful rollback becomes permanent.
  if (snap_id_ != 0)
  {
    time_t const started = time(nullptr);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting VM %C snapshot %C\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
    if (soap_.delete_snapshot(instance_uuid_.c_str(), snap_id_))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted VM %C snapshot %C, cost %Qs\n"), vm_info_.vm_name.c_str(),
                 snap_name_.c_str(), seconds_since(started)));
    else
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DELETE_SNAPSHOT_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete VM %C snapshot %d(%C)\n"), vm_info_.vm_name.c_str(), snap_id_,
                 snap_name_.c_str()));
    }
  }
  // Disks added for the restore go after the snapshot is reverted and
  // deleted: a revert to a snapshot that holds them would bring them back.
  if (!rollback())
    for (auto &catalog : disks_)
      for (Disk &disk : catalog.second)
      {
        // A create flag only says that the disk was asked for; added_disk_keys_ tells whether it
        // was really added. Disks that were restored in full are kept even if the run as a whole
        // failed.
        if (!disk.create || disk.succeed || added_disk_keys_.count(disk.disk_key) == 0)
          continue;
        time_t const started = time(nullptr);
        ACE_ERROR((LM_WARNING, ACE_TEXT("Deleting disk %C ...\n"), disk.name.c_str()));
        if (soap_.remove_disk(vm_info_.vm_moid, disk.disk_key, disk.controller_key, true))
          ACE_ERROR((LM_WARNING, ACE_TEXT("Deleted disk %C, cost %Qs\n"), disk.name.c_str(), seconds_since(started)));
        else
          ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to delete disk %C\n"), disk.name.c_str()));
      }
  // enable_cbt_ holds the state init found before tracking was switched off. It is put back after
  // a failed run too, hence its place before the return below.
  if (enable_cbt_ && !soap_.enable_cbt(instance_uuid_.c_str()))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_ENABLE_CBT_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enable CBT\n")));
  }
  // A failed run ends here, so a machine that was powered off for it stays off.
  if (!ok)
    return;
  // Powering on is the alternative, not the next step: a template cannot be started. If marking it
  // fails, start_vm_ is not tried either.
  if (is_template_ && !opts_.convert_template_ && soap_.is_vcenter())
  {
    if (soap_.mark_as_template(instance_uuid_.c_str()))
      ACE_DEBUG((LM_INFO, ACE_TEXT("Converted VM %C to template\n"), vm_info_.vm_name.c_str()));
    else
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_CONVERT_TO_TEMPLATE_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to converted VM %C to template\n"), vm_info_.vm_name.c_str()));
    }
  }
  else if (opts_.start_vm_)
  {
    if (soap_.power_vm(vm_info_.vm_moid, true))
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is powered on\n"), vm_info_.vm_name.c_str()));
    else
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_POWERON_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power on VM %C\n"), vm_info_.vm_name.c_str()));
    }
  }
}

bool VMware_Restore_Servant_Handler::init(const json_spirit::Object &params)
{
  // Its ids name the activity and progress records and the storage
  // directory.
  Restore_Servant_Params request;
  if (!read_request(params, request))
    return false;
  def_id_ = request.def_id;
  resource_uuid_ = request.resource_uuid;
  restore_type_ = static_cast<Job_Definition_Subtype>(request.restore_type);
  vm_uuid_ = request.vm_uuid;
  instance_uuid_ = request.instance_uuid;
  pool_uuid_ = request.pool_uuid;
  access_key_ = request.access_key;
  if (!open_job_records(def_id_, request.vm_moid) || !load_job_options(opts_, request))
    return false;
  // Matches san anywhere in the mode list, so "nbd:san" is refused as well. Tested before the
  // vSphere login.
  if (rollback() && opts_.transport_mode_.find("san") != std::string::npos)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Quick rollback does not support san transport mode.\n")));
    return false;
  }
  if (!open_catalog(request))
    return false;
  backupd_info_.load(params);
  HTTP_Session_var session =
      HTTP_Session_Factory::create(request.backupd_host.c_str(), backupd_info_.port, request.backupd_ssl, nullptr, 3,
                                   nullptr, false, 60, 120, 120, 0);
  if (!session)
    return false;
  client_.streaming(false);
  client_.reset(session);
  client_.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key_.c_str());
  login_info_ = request.login;
  // Disks are written in sectors of 512 bytes. With a buffer of 1000, clear_uncovered would write
  // 1000 / 512 = 1 sector yet advance by 1000 bytes, leaving 488 bytes untouched.
  if (opts_.write_buffer_size_ % 512 != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Write buffer size must be a multiple of %d\n"), 512));
    return false;
  }
  // Set before the login that uses it. A limit of 0 or less keeps the value that came with the
  // request's login.
  if (opts_.io_options_.max_seconds_retry > 0)
    login_info_.retry_timeout = static_cast<unsigned int>(opts_.io_options_.max_seconds_retry);
  if (!soap_.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  if (!soap_.get_vm_info(instance_uuid_.c_str(), vm_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM's info.\n")));
    return false;
  }
  vm_moid_ = vm_info_.vm_moid;
  if (!soap_.get_config_path(instance_uuid_.c_str(), config_path_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM's config file path\n")));
    return false;
  }
  // Logged only: unlike the lookups above, a missing datacenter path does not stop the restore.
  if (!soap_.get_dc_path_from_vm(instance_uuid_.c_str(), dc_path_))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter from VM.\n")));
  if (vm_info_.power_state == VM_STATE_UNKNOWN || vm_info_.power_state == VM_STATE_ABNORMAL)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM %C(%C) state is abnormal\n"), vm_info_.vm_name.c_str(), instance_uuid_.c_str()));
    return false;
  }
  if (vm_info_.power_state == VM_STATE_TEMPLATE)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM %C(%C) is a template, cannot modify it\n"), vm_info_.vm_name.c_str(),
               instance_uuid_.c_str()));
    return false;
  }
  // Read now because handle_restore_i switches tracking off later; cleanup relies on this value to
  // restore it.
  enable_cbt_ = soap_.is_cbt_enabled(instance_uuid_.c_str());
  use_san_ = opts_.transport_mode_.find("san") != std::string::npos;
  snap_id_ = 0;
  act_size_ = act_set_size_ = act_set_storage_size_ = 0;
  // Must precede prepare_disks, which sets is_template_ from the catalogs.
  is_merge_ = is_template_ = false;
  if (!prepare_disks(request))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init restore disks info\n")));
    return false;
  }
  return true;
}

// Builds disks_ from the request alone, without asking the server.
bool VMware_Restore_Servant_Handler::prepare_disks(const Restore_Servant_Params &params)
{
  total_disks_ = succeed_disks_ = 0;
  disks_.clear();
  for (const Restore_Catalog_Entry &catalog : params.catalogs)
  {
    // A catalog without the flag leaves the value as it is; of several that carry it, the last one
    // wins.
    if (catalog.has_is_template)
      is_template_ = catalog.is_template;
    // Creates the entry even if the catalog lists no disks, which is why disk_count adds up the
    // vectors instead of using the size of the map.
    std::vector<Disk> &disks = disks_[catalog.catalog_uuid];
    for (const Restore_Disk_Entry &entry : catalog.disks)
    {
      Disk disk;
      disk.uuid = entry.uuid;
      disk.rdm = entry.rdm;
      disk.create = entry.create;
      disk.source_disk_name = entry.source_disk_name;
      // An existing disk gets no name here; when its current file is to be written, restore_disk
      // looks the name up by uuid.
      if (disk.create)
      {
        disk.name = entry.disk_name;
        disk.datastore_moid = entry.datastore_moid;
        disk.controller_key = entry.controller_key;
        disk.unit_number = entry.unit_number;
        disk.provisioning = entry.provisioning;
        disk.retain_uuid = entry.retain_uuid;
      }
      disks.push_back(std::move(disk));
      // Counts the disks requested. It is later compared with disk_count() and succeed_disks_, so
      // it must not shrink when a disk drops out.
      ++total_disks_;
    }
  }
  return true;
}

size_t VMware_Restore_Servant_Handler::disk_count() const
{
  size_t count = 0;
  for (const auto &catalog : disks_)
    count += catalog.second.size();
  return count;
}

// One existing disk is enough: two new disks and one existing one give true. A whole machine gives
// false whatever its disks say.
bool VMware_Restore_Servant_Handler::writes_in_place() const
{
  if (restore_type_ == JOB_DEFINITION_SUBTYPE_VM)
    return false;
  for (const auto &catalog : disks_)
    for (const Disk &disk : catalog.second)
      if (!disk.create)
        return true;
  return false;
}

// Checks that can refuse the restore come first, while the machine is untouched; from the
// power-off on, each early return leaves its undoing to cleanup.
bool VMware_Restore_Servant_Handler::handle_restore_i()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Start restoring VM %C ...\n"), vm_info_.vm_name.c_str()));
  Progress_Info *progress = progress_.get();
  if (progress != nullptr)
  {
    progress->state = Progress_Info::RUNNING;
    progress->start_time = time(nullptr);
    progress->end_time = 0;
  }
  uint64_t total_size = 0;
  int disk_number = 0;
  if (!get_catalogs(total_size, disk_number))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalogs\n")));
    return false;
  }
  if (progress != nullptr)
  {
    // A rollback starts from 0 because the amount is not known yet: restore_disk adds the changed
    // bytes of each disk. A 100 GB disk with 2 GB changed adds 2 GB.
    progress->total_size = rollback() ? 0 : total_size;
    progress->total_disk_num = static_cast<uint32_t>(disk_number);
  }
  if (!validate_disks())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to validate disks\n")));
    return false;
  }
  if (disk_count() == 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("There are no disks to restore\n")));
    return false;
  }
  // A disk that cannot be restored makes the run fail whatever follows:
  // stop while the machine is still as it was.
  if (static_cast<int>(disk_count()) < total_disks_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Only %d of %d disks of VM %C can be restored, leaving the VM unchanged\n"),
               static_cast<int>(disk_count()), total_disks_, vm_info_.vm_name.c_str()));
    return false;
  }
  // Change tracking cannot be switched off while the machine has snapshots
  // (the user's own): such a restore is refused before the machine is
  // powered off, so that it leaves the machine as it was. A whole machine is
  // restored into a new one, which has none.
  if (restore_type_ != JOB_DEFINITION_SUBTYPE_VM && !rollback() && soap_.is_cbt_enabled(instance_uuid_.c_str()) &&
      soap_.get_number_of_snapshot(instance_uuid_.c_str()) > 0)
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DISABLE_CBT_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to disable CBT because the VM has snapshot(s)\n")));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to disable CBT\n")));
    return false;
  }
  if (!soap_.power_vm(vm_info_.vm_moid, false))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_POWEROFF_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power off VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is power off\n"), vm_info_.vm_name.c_str()));
  // Has to stay ahead of disable_cbt: with tracking off it learns nothing, and gaps in the backup
  // are then cleared in full.
  if (!rollback())
    note_held_areas();
  // A rollback leaves tracking on, since restore_disk asks the server for the areas changed since
  // the disk's change_id.
  if (!rollback() && !soap_.disable_cbt(instance_uuid_.c_str()))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DISABLE_CBT_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to disable CBT\n")));
    return false;
  }
  if (!create_disks())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create new disks for VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  if (disk_count() == 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("There are no disks to restore\n")));
    return false;
  }
  // Comes before the first write, so that a failed run has a state to revert to. With san,
  // restore_disks also opens its connection on this snapshot.
  if (!create_snapshot())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create snapshot for VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Transport mode is %C\n"), opts_.transport_mode_.c_str()));
  VDDK_Session_var session = make_shared_nothrow<VDDK_Session>(login_info_, vddk_version_);
  // False here means a cancellation or no write buffer. A disk that failed by itself does not show
  // in this result, only in succeed_disks_, which the last line compares.
  if (!session || !restore_disks(session))
    return false;
  io_.close();
  // This and the three steps below are extras: they run even if some disk failed, and their own
  // failure is reported without changing the outcome.
  if (!restore_nvram())
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_RESTORE_NVRAM_FILE_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore NVRAM file of VM %C\n"), vm_info_.vm_name.c_str()));
  }
  if (!restore_tags())
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C's tags.\n"), vm_info_.vm_name.c_str()));
  if (!restore_custom_fields())
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C's custom fields.\n"), vm_info_.vm_name.c_str()));
  if (!restore_dataset())
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM's dataset file.\n")));
  // Set only when the run gets this far. act_size_ adds the full sizes of the restored disks,
  // act_set_size_ the bytes the streams reported, and act_set_storage_size_ the sizes of the sets
  // read.
  result_["act_size"] = static_cast<unsigned long long>(act_size_);
  result_["act_set_size"] = static_cast<unsigned long long>(act_set_size_);
  result_["act_set_storage_size"] = static_cast<unsigned long long>(act_set_storage_size_);
  return succeed_disks_ == total_disks_;
}

// Shorthand for alerts whose only parameter is the machine's name.
void VMware_Restore_Servant_Handler::add_agent_alert(int level, uint64_t code, uint64_t flag)
{
  add_agent_alert(level, code, json_spirit::Value(json_spirit::Array{vm_info_.vm_name}), flag);
}

// Stores the alert in result_, so it has to be called before handle_request sends the answer.
void VMware_Restore_Servant_Handler::add_agent_alert(int level, uint64_t code, const json_spirit::Value &params,
                                                     uint64_t flag)
{
  append_servant_alert(result_, level, code, params, flag);
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, VMware_Restore_Servant_Handler)
