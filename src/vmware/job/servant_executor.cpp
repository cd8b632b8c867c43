/*
 * Carries one backup or restore job through its run by handing each virtual machine to a servant
 * task. A run is prepared in steps that build on each other: begin_run sets the activity id, which
 * later names the VDDK parameter file, and choose_vddk_version settles the version that decides
 * whether tasks are given that file's path. run_servants then starts the scheduler and waits for
 * it while a second thread reports progress. The per-run totals are atomics, copied into the
 * activity only once the scheduler's wait is over.
 */
#include "vmware/job/servant_executor.h"

#include "vmware/common/disk_cleaner.h"
#include "vmware/job/backup_options.h"
#include "vmware/job/backup_source.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/restore_source.h"
#include "vmware/job/scope_exit.h"
#include "vmware/job/servant_progress_loop.h"

#include "client_io/client_io_options_json.h"
#include "identity/host_manager.h"
#include "identity/websocket_options.h"
#include "job/job_alert.h"
#include "job/job_thread_helper.h"
#include "json_rpc/json_rpc_response.h"
#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>

namespace
{
  const char VDDK_PARAMS_DIR[] = "/var/opt/quorvan/kestrum3/$COMPONENT/vmware";

  // The word must already be in lower case, since only the text is folded. For example,
  // "HotAdd:nbd" becomes "hotadd:nbd", in which "hotadd" is found at position 0.
  bool contains_no_case(const std::string &text, const std::string &word)
  {
    std::string lower(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(word) != std::string::npos;
  }
}

// The stop event starts unsignalled and resets itself, so one signal releases one wait. A signal
// sent while nobody waits is kept for the next wait.
template <class Source, class Options>
VMware_Servant_Executor<Source, Options>::VMware_Servant_Executor(Job &job)
  : VMware_Executor_Base<Source, Options, Job_Event_Handler>(job),
    stop_progress_event_(0, 0),
    total_vm_(0),
    finished_(false),
    succeed_vm_(0),
    act_size_(0),
    act_set_size_(0),
    act_storaged_size_(0)
{
}

template <class Source, class Options>
VMware_Servant_Executor<Source, Options>::~VMware_Servant_Executor() = default;

template <class Source, class Options>
bool VMware_Servant_Executor<Source, Options>::begin_run(const Options &options, bool known_subtype,
                                                         const char *job_kind, const char *subtype_kinds)
{
  // Set before the subtype check, so the id is there even for a refused run.
  // prepare_vddk_params_file and report_progress both read it.
  job_act_id_ = this->evt_handler_.job_act_id();
  if (!known_subtype)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run VMware %C job %C: subtype %d is not %C\n"), job_kind,
               this->def_.uid.c_str(), static_cast<int>(this->def_.subtype), subtype_kinds));
    return false;
  }
  // The cleaner is optional: without an instance the run simply goes on.
  if (contains_no_case(options.transport_mode_, "hotadd") && Disk_Cleaner::instance() != nullptr)
    Disk_Cleaner::instance()->push(this->def_.host_id);
  return this->read_login_info(login_info_);
}

// A missing host manager is not a failure and leaves the host's uuid and access key empty. A
// missing server address is one, and it is found only after the first members are filled, so after
// false the params are incomplete and must not be sent.
template <class Source, class Options>
bool VMware_Servant_Executor<Source, Options>::fill_servant_params(Servant_Params_Base &params, const Options &options,
                                                                   const Client_IO_Base::Options &io_options)
{
  Host_Manager *host = Host_Manager::instance();
  params.def_id = this->def_.uid;
  params.resource_uuid = this->src_->id();
  params.options = options.json_obj_;
  params.host_uuid = host != nullptr ? host->uuid() : std::string();
  params.client_io_options = dump_client_io_options(io_options);
  WebSocket_Options *server = WebSocket_Options::instance();
  if (server == nullptr || server->host().empty())
    return false;
  params.backupd_host = server->host();
  params.backupd_port = server->port();
  params.backupd_ssl = server->ssl();
  params.access_key = host != nullptr ? host->access_key() : std::string();
  return true;
}

template <class Source, class Options>
bool VMware_Servant_Executor<Source, Options>::choose_vddk_version(WebService_Util &soap, const Options &options)
{
  // The free transport wins over the version setting: with transport "http" and a version named in
  // the options, the result is still VDDK_FREE and vSphere is not asked.
  if (options.transport_mode_ == "http")
  {
    vddk_version_ = VDDK_FREE;
    return true;
  }
  if (options.vddk_ == "auto")
  {
    VM_Version vsphere;
    if (!soap.get_vsphere_version(vsphere))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vSphere version\n")));
      return false;
    }
    vddk_version_ = get_vddk_version(vsphere);
    return true;
  }
  // An empty text would stand for the environment's VDDK_VERSION: a job
  // names its version.
  if (options.vddk_.empty() || !vddk_version_.parse(options.vddk_.c_str()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VDDK version from job options\n")));
    return false;
  }
  return true;
}

// Needs the activity id from begin_run, as the file is named after it. The path is kept even when
// nothing is written, so true does not mean that the file exists.
template <class Source, class Options>
bool VMware_Servant_Executor<Source, Options>::prepare_vddk_params_file(const Options &options, bool loads_vddk)
{
  Path_Conf path(VDDK_PARAMS_DIR, nullptr, true, job_act_id_.c_str(), 0750);
  if (!path.valid())
    return false;
  vddk_params_path_ = path.str();
  if (!loads_vddk)
    return true;
  // Negative log levels are raised to 0 before the cast; -1 would otherwise turn into 4294967295
  // as a 32-bit unsigned value.
  if (!prepare_vddk_params(vddk_params_path_.c_str(), static_cast<unsigned>(std::max(options.transport_log_level_, 0)),
                           static_cast<unsigned>(std::max(options.nfc_log_level_, 0))))
  {
    ::unlink(vddk_params_path_.c_str());
    return false;
  }
  return true;
}

// May be called after any outcome of the preparation: an empty path is skipped, and the result of
// unlink is ignored, so a file that was never written does no harm.
template <class Source, class Options>
void VMware_Servant_Executor<Source, Options>::remove_vddk_params_file()
{
  if (!vddk_params_path_.empty())
    ::unlink(vddk_params_path_.c_str());
}

// Depends on choose_vddk_version having run, because the version decides between the path and an
// empty string.
template <class Source, class Options>
std::string VMware_Servant_Executor<Source, Options>::task_vddk_params_path() const
{
  return vddk_version_ == VDDK_FREE ? std::string() : vddk_params_path_;
}

template <class Source, class Options>
std::unique_ptr<typename VMware_Servant_Executor<Source, Options>::scheduler_type>
VMware_Servant_Executor<Source, Options>::make_scheduler(int in_flight_limit, unsigned retry_limit,
                                                         unsigned retry_interval, unsigned per_host_limit)
{
  std::unique_ptr<scheduler_type> scheduler(new (std::nothrow) scheduler_type());
  if (!scheduler)
  {
    errno = ENOMEM;
    return scheduler;
  }
  // The log callback is in place before the worker starts. If the start fails, the unique_ptr
  // destroys the half-prepared scheduler on return.
  scheduler->worker().log_msg_callback(this->job_.log_msg_callback());
  if (scheduler->worker().activate(1) < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate task worker\n")));
    return std::unique_ptr<scheduler_type>();
  }
  scheduler->strategy().reset(TASK_QUEUE_LIMIT, in_flight_limit, retry_limit, retry_interval, per_host_limit);
  // The callback holds a plain this pointer, so the executor must outlive the scheduler it
  // returns.
  scheduler->register_stop_callback([this] { return this->canceled(); });
  return scheduler;
}

template <class Source, class Options>
bool VMware_Servant_Executor<Source, Options>::run_servants(scheduler_type &scheduler,
                                                            VMware_Progress_Handler &progress, const char *job_kind,
                                                            const std::function<void()> &record_more)
{
  Job_Thread_Helper progress_thread(this->job_);
  // A failed start costs only the periodic reports; the servants still run and the final report is
  // still made.
  if (progress_thread.spawn(&VMware_Servant_Executor::report_progress, this, std::ref(progress)) < 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start the VMware job progress thread\n")));
  // Declared after progress_thread, so it is destroyed first and its references are still valid.
  // It covers the early return as well. The order inside matters: signal, then join, then the last
  // report, so that the two threads do not use the progress handler at the same time.
  Scope_Exit final_report;
  final_report.arm([this, &progress_thread, &progress] {
    stop_progress_event_.signal();
    progress_thread.join();
    progress.handle_progress(true);
  });

  if (scheduler.activate() < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate task scheduler\n")));
    return false;
  }
  scheduler.wait();

  this->act_.size = act_size_;
  this->act_.set_size = act_set_size_;
  this->act_.set_storage_size = act_storaged_size_;
  // Read once, so the logged count and the returned verdict agree.
  uint32_t const succeeded = succeed_vm_;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%d/%d VMs %C succeeded\n"), static_cast<int>(succeeded), static_cast<int>(total_vm_),
             job_kind));
  finished_ = true;
  this->job_.set_result("vmware", dump_vm_history(vms_hist_));
  if (record_more)
    record_more();
  // With 5 machines counted and 4 succeeded the result is false; with none counted it is true
  // unless the job was cancelled. The value is worked out before final_report makes the last
  // report.
  return succeeded == total_vm_ && !this->canceled();
}

template <class Source, class Options>
void VMware_Servant_Executor<Source, Options>::report_progress(VMware_Progress_Handler &progress)
{
  // Cancellation is passed as a function, so the loop can ask for the current state each time
  // instead of working from a value taken at the start.
  report_servant_progress(progress, stop_progress_event_, finished_, [this] { return this->canceled(); }, job_act_id_,
                          PROGRESS_INTERVAL, CANCEL_GRACE_SECONDS);
}

template <class Source, class Options>
const JSON_RPC_Response *VMware_Servant_Executor<Source, Options>::answer_of(const JSON_RPC_Object_var &response)
{
  if (response.null() || response->type() != JSON_RPC_Object::TYPE_RESPONSE)
    return nullptr;
  // The type check above is what makes this cast valid. The pointer is borrowed and lasts only as
  // long as the object that response refers to.
  return static_cast<const JSON_RPC_Response *>(&*response);
}

template <class Source, class Options>
void VMware_Servant_Executor<Source, Options>::forward_alerts(const Servant_Result_Base &result)
{
  for (const Servant_Result_Base::Alert &alert : result.alerts)
    write_job_alert(this->job_, alert.level, alert.code, alert.flag, alert.params, 1);
}

// The three values are checked separately, so one missing value does not hold back the others. A
// missing one leaves the history's earlier value unchanged and does not fail the machine.
template <class Source, class Options>
void VMware_Servant_Executor<Source, Options>::record_history_times(VM_History &hist, const std::string &vm_moid,
                                                                    const Servant_Result_Base &result,
                                                                    const char *during)
{
  if (result.has_start_time)
    hist.start_time = result.start_time;
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get start time of job history from VM %C during %C.\n"), vm_moid.c_str(),
               during));
  if (result.has_end_time)
    hist.end_time = result.end_time;
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get end time of job history from VM %C during %C.\n"), vm_moid.c_str(),
               during));
  if (result.has_transport_modes)
    hist.transport_modes = result.transport_modes;
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get transport modes of job history from VM %C during %C.\n"),
               vm_moid.c_str(), during));
}

// The member definitions live in this source file, so other sources can link only against the
// pairs instantiated here. A new kind of job needs its own line.
template class VMware_Servant_Executor<VMware_Backup_Source, VMware_Backup_Options>;
template class VMware_Servant_Executor<VMware_Restore_Source, VMware_Restore_Options>;
