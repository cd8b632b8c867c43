/*
 * Carries one virtual machine backup from request to answer, leaving the copying itself to
 * handle_backup_i. handle_request loads the VDDK wrapper, has init turn the request into member
 * state and log in to vSphere, runs the backup, and then undoes or closes whatever the run left
 * open. The outcome is kept in one local flag, which decides on cleanup, the final progress state
 * and the answer. The notify callbacks feed the byte counter, the progress record and the alerts
 * while disks are copied. init must succeed before anything else here is used, since the later
 * steps read the options, login and flags it sets.
 */
#include "vmware/servant/backup_servant_handler.h"

#include "vmware/common/api_wrapper.h"
#include "vmware/common/run_id.h"
#include "vmware/common/service_factory.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_connect_params.h"
#include "vmware/servant/vddk_connection.h"
#include "zolm/pretty_formatter.h"
#include "vmware/job/backup_servant_params.h"

#include "client_io/client_io_options_json.h"
#include "client_io/compression.h"
#include "job/job_alert.h"
#include "job/job_def_subtype.h"
#include "json_rpc/json_rpc_request.h"
#include "runtime/minor_resource_id.h"
#include "servant/servant_caller_watch.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>
#include <ace/Service_Object.h>

#include <unistd.h>

#include <cerrno>
#include <new>

namespace
{
  // Gives local time in a form fit for names: 5 March 2024, 14:07:09 becomes "20240305_140709", 15
  // characters. If the time cannot be converted the buffer keeps its initial empty string, so
  // callers get an empty stamp, not an error.
  std::string local_time_stamp(time_t when)
  {
    struct tm parts;
    char text[32] = "";
    if (localtime_r(&when, &parts) != nullptr)
      strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
  }
}

VMware_Backup_Servant_Handler::VMware_Backup_Servant_Handler()
  : piece_id_(0),
    act_size_(0),
    act_set_size_(0),
    act_set_storage_size_(0),
    snap_id_(0),
    start_time_(0),
    backup_type_(JOB_DEFINITION_SUBTYPE_FULL),
    vddk_version_(0, 0),
    retry_(true),
    cbt_enabled_(false),
    poweron_(false),
    first_merge_(false),
    full_merge_(false),
    created_filesystem_(false),
    filesystem_written_(false),
    processed_bytes_(0)
{
}

VMware_Backup_Servant_Handler::~VMware_Backup_Servant_Handler() = default;

// Trouble up to the creation of the session is answered with send_error and no cleanup. From
// handle_backup_i onwards a failure travels in the normal answer as "succeeded": false, so that
// alerts and retry advice reach the caller too.
int VMware_Backup_Servant_Handler::handle_request(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request)
{
  start_time_ = time(nullptr);
  time_t const arrival = start_time_;
  VM_Version version;
  if (!version.parse(nullptr) || !api_wrapper_init(version))
    return channel->send_error(-1, request.id(), "Failed to init vddk api");
  // Runs api_wrapper_fini on every return below. It is declared before session and access because
  // locals are destroyed in reverse order: both handles are dropped before the library is
  // released.
  auto unload = make_deleter([] { api_wrapper_fini(); });
  vddk_version_ = version;
  result_["alerts"] = json_spirit::Array();
  if (!init(request.params().get_obj()))
    return channel->send_error(-1, request.id(), "Failed to initialize members");
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Start backing up VM %C, transport mode is %C\n"), vm_info_.vm_name.c_str(),
             opts_.transport_mode_.c_str()));
  log_vm_info(vm_info_);

  VDDK_Session_var session;
  VDDK_Connection_var access;
  // For VDDK_FREE both handles stay null: handle_backup_i receives a null session, and end_access
  // is skipped at the end.
  if (vddk_version_ != VDDK_FREE)
  {
    session = make_shared_nothrow<VDDK_Session>(login_info_, vddk_version_);
    if (!session)
      return channel->send_error(-1, request.id(), "Failed to create VDDK session");
    access = session->prepare_for_access(instance_uuid_.c_str(), session);
  }

  bool succeeded = handle_backup_i(session);
  // A set that no one will commit is removed like that of a failed run.
  if (succeeded && Servant_Caller_Watch::caller_gone())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The backup of VM %C has no one to commit it.\n"), vm_info_.vm_name.c_str()));
    // Changing the flag here, before it is read, sends the run through cleanup_failed_run and
    // marks both the progress record and the answer as failed.
    succeeded = false;
  }
  if (succeeded)
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Finish backing up VM %C, cost %Qs.\n"), vm_info_.vm_name.c_str(),
               static_cast<uint64_t>(time(nullptr) - arrival)));
  else
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM %C\n"), vm_info_.vm_name.c_str()));
    cleanup_failed_run();
  }
  // The outcome is settled by now. These closing steps run for good and failed runs alike, and a
  // machine that does not power on again adds an alert without turning a good backup into a failed
  // one.
  delete_snapshot();
  snapshot_hold_.release();
  if (access)
    access->end_access();
  if (poweron_)
  {
    if (soap_.power_vm(vm_info_.vm_moid, true))
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C is power on\n"), vm_info_.vm_name.c_str()));
    else
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power on VM %C\n"), vm_info_.vm_name.c_str()));
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_POWERON_FAILED);
    }
  }
  Progress_Info *progress = progress_.get();
  if (progress != nullptr)
  {
    // Set before the answer is built, which takes its end time from this record. Without a record,
    // the answer uses the arrival time and the current time.
    progress->state = succeeded ? Progress_Info::COMPLETED : Progress_Info::FAILED;
    progress->end_time = time(nullptr);
  }
  result_["succeeded"] = succeeded;
  result_["retry"] = retry_.load();
  result_["start_time"] = static_cast<long long>(progress != nullptr ? progress->start_time : arrival);
  result_["end_time"] = static_cast<long long>(progress != nullptr ? progress->end_time : time(nullptr));
  result_["transport_modes"] = transport_modes_;

  return send_answer(channel, request, result_);
}

// Picks the undo by kind of run. Other than for merges, the written pieces are deleted. A merge
// drops the filesystem it made itself, or else rolls an older one back, and only if this run
// mounted it. The rollback is tried only when nothing is mounted or the unmount succeeded.
void VMware_Backup_Servant_Handler::cleanup_failed_run()
{
  if (!is_merge())
  {
    delete_backup_piece();
    return;
  }
  // A snapshot this run took names no set: gone first, so that the rollback
  // below reaches the set's last snapshot and nothing of the run is kept.
  if (!snapshot_id_.empty() && pool_mgr_)
  {
    // The id is cleared only once the snapshot is gone. A failed deletion is logged and the rest
    // of the cleanup still goes ahead.
    if (pool_mgr_->delete_filesystem_snapshot(merge_backup_id_, snapshot_id_))
      snapshot_id_.clear();
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete filesystem %C snapshot %C after job failure.\n"),
                 merge_backup_id_.c_str(), snapshot_id_.c_str()));
  }
  // Only a filesystem this run made may go: one that a base record named
  // holds the earlier backups of the set, even when this run starts the set
  // over. A mounted filesystem cannot be deleted or rolled back, so it is
  // unmounted first.
  if (first_merge_ && created_filesystem_)
  {
    if (!mount_point_.empty())
      umount_filesystem();
    if (!delete_filesystem())
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete filesystem %C after job failure.\n"),
                 merge_backup_id_.c_str()));
    return;
  }
  // Once mounted, this run may have written into the filesystem, even when
  // it failed after unmounting it.
  if (filesystem_written_ && !((mount_point_.empty() || umount_filesystem()) && rollback_filesystem()))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to umount and rollback filesystem %C after backup job failure.\n"),
               merge_backup_id_.c_str()));
}

// Returning false makes handle_request answer with an error and skip all cleanup, so a step added
// here should leave nothing behind that needs undoing.
bool VMware_Backup_Servant_Handler::init(const json_spirit::Object &params)
{
  // Its ids name the activity and progress files and the images in the
  // pool.
  Backup_Servant_Params request;
  if (!read_request(params, request))
    return false;
  def_id_ = request.def_id;
  job_act_id_ = request.job_act_id;
  target_uri_ = request.target_uri;
  instance_uuid_ = request.instance_uuid;
  vm_moid_ = request.vm_moid;
  resource_uuid_ = request.resource_uuid;
  backup_type_ = static_cast<Job_Definition_Subtype>(request.backup_type);
  backup_set_uuid_ = request.backup_set_uuid;
  pool_id_ = request.pool_id;
  access_key_ = request.access_key;
  // Depends on backup_type_ being set above. With resource "u1", a target "pool" becomes
  // "pool/u1"; a merge keeps the bare target, which the pool manager below is built with.
  if (!is_merge())
    target_uri_ += "/" + resource_uuid_;

  if (!open_job_records(def_id_, vm_moid_))
    return false;
  for (const json_spirit::Value &disk : request.disks)
  {
    if (disk.type() != json_spirit::obj_type)
      continue;
    const std::string *uuid = json_spirit::object_get_str(disk.get_obj(), "uuid");
    if (uuid == nullptr || uuid->empty())
      continue;
    const json_spirit::Value *prdm = json_spirit::object_get_value(disk.get_obj(), "prdm");
    // Only a JSON true counts: a missing value, or the string "true", leaves the disk an ordinary
    // one.
    bool const physical = prdm != nullptr && prdm->type() == json_spirit::bool_type && prdm->get_bool();
    // The suffix keeps a physical mapping apart from an ordinary disk of the same uuid: "d1" is
    // stored as "d1prdm". Repeated entries collapse in the set.
    selected_disks_.insert(physical ? *uuid + "prdm" : *uuid);
  }
  act_size_ = act_set_size_ = act_set_storage_size_ = 0;
  // The socket timeout, compression suffix and retry timeout below are derived from these options,
  // so they must be loaded first.
  if (!load_job_options(opts_, request))
    return false;
  if (is_merge())
    opts_.io_options_.socket_timeout_seconds = VMware_Connect_Params::instance()->socket_timeout();
  compression_ext_ = compression_value_to_suffix(opts_.io_options_.compression_method);
  // One default for the backup server's port: the request's, else 50305.
  if (!open_catalog(request))
    return false;
  login_info_ = request.login;
  snap_id_ = 0;
  piece_id_ = 0;
  ts_ = local_time_stamp(time(nullptr));
  run_id_ = new_run_id();
  // A positive limit replaces the request's retry timeout; zero or less keeps it. This has to
  // precede the login, which uses login_info_, as does the VDDK session later.
  if (opts_.io_options_.max_seconds_retry > 0)
    login_info_.retry_timeout = static_cast<unsigned int>(opts_.io_options_.max_seconds_retry);
  if (!soap_.login(login_info_))
    return false;
  if (!soap_.get_vm_info(instance_uuid_.c_str(), vm_info_))
    return false;
  if (vm_info_.power_state == VM_STATE_UNKNOWN || vm_info_.power_state == VM_STATE_ABNORMAL)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM %C(%C) state is abnormal\n"), vm_info_.vm_name.c_str(),
               instance_uuid_.c_str()));
    return false;
  }
  cbt_enabled_ = soap_.is_cbt_enabled(instance_uuid_.c_str());
  // Cleanup and the final power-on act on these flags, so they start false and are raised only for
  // what this run really did.
  poweron_ = first_merge_ = full_merge_ = created_filesystem_ = filesystem_written_ = false;
  retry_ = true;
  backupd_info_.load(params);
  // The allocation yields null when memory runs out, which is why cleanup_failed_run tests the
  // pointer before using it.
  if (is_merge())
    pool_mgr_.reset(new (std::nothrow) SCSI_Target_Manager(target_uri_, access_key_, pool_id_, nullptr));
  return true;
}

// Cancelling also withdraws the retry advice: once cleared, retry_ stays false until the next
// init, and the answer reports it.
bool VMware_Backup_Servant_Handler::stopped()
{
  if (check_canceled())
  {
    retry_ = false;
    return true;
  }
  return false;
}

void VMware_Backup_Servant_Handler::notify_processed_bytes_i(uint64_t bytes)
{
  processed_bytes_.fetch_add(static_cast<int64_t>(bytes));
}

// Takes back bytes counted earlier. The counter is signed, so taking 4096 from 1024 gives -3072
// instead of wrapping to a huge value.
void VMware_Backup_Servant_Handler::notify_unprocessed_bytes_i(uint64_t bytes)
{
  processed_bytes_.fetch_sub(static_cast<int64_t>(bytes));
}

void VMware_Backup_Servant_Handler::notify_backup_succeed_i()
{
  Progress_Info *progress = progress_.get();
  if (progress != nullptr)
    ++progress->processed_disk_num;
}

void VMware_Backup_Servant_Handler::notify_write_failed_i(const std::string &disk, const std::string &reason)
{
  // The insertion fails for a disk already noted, so the alert carries the first reason reported
  // and later ones are dropped.
  if (!write_failed_disks_.insert(disk).second)
    return;
  add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_STORAGE_WRITE_FAILED,
                  json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk, reason}));
}

// Sums each disk's block lengths into its disk_set_size and the progress total, so cbt_info must
// be filled beforehand. Blocks of 65536 and 131072 bytes give 196608; a disk with no blocks counts
// as 0. Overlapping blocks would be counted twice.
void VMware_Backup_Servant_Handler::init_progress_info(std::vector<VM_Disk_Info> &disks)
{
  uint64_t total = 0;
  for (VM_Disk_Info &disk : disks)
  {
    uint64_t sum = 0;
    for (const Block &block : disk.cbt_info)
      sum += block.length;
    disk.disk_set_size = sum;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Disk %C has %Q bytes(%C) to be backed up, its original size is %Q bytes(%C).\n"),
               disk.disk_name.c_str(), sum, prettify_size(sum, Pretty_Formatter::BASE_BINARY).c_str(), disk.disk_size,
               prettify_size(disk.disk_size, Pretty_Formatter::BASE_BINARY).c_str()));
    total += sum;
  }
  if (progress_.get() != nullptr)
    progress_.get()->total_size = total;
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, VMware_Backup_Servant_Handler)
