/*
 * Runs an instant-recovery job over the machines listed in the job source. Each usable entry
 * becomes one scheduler task with its own copy of the entry and a progress index; the tasks run in
 * parallel, and each gives its machine to a fresh worker. The worker's result object feeds the
 * per-machine history and the size totals, which the tasks share under the mutex, and also decides
 * whether a failure is tried again. Once the scheduler has finished, the job thread copies the
 * totals and the history into the job.
 */
#include "vmware/job/mount_executor.h"

#include "vmware/job/instant_recovery_worker.h"

#include "job/job_result.h"
#include "models/task/thread_task_scheduler.h"
#include "runtime/minor_resource_id.h"
#include "runtime/uuid_string.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <new>

namespace
{
  const int QUEUE_CAPACITY = 1024;

  // A missing key and a value of another type both give 0. The type is tested first because
  // json_spirit getters throw on a mismatch.
  uint64_t size_of(const json_spirit::Object &result, const char *key)
  {
    json_spirit::Object::const_iterator it = result.find(key);
    return it != result.end() && it->second.type() == json_spirit::int_type ? it->second.get_uint64() : 0;
  }

  std::string text_of(const json_spirit::Object &object, const char *key)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    return it != object.end() && it->second.type() == json_spirit::str_type ? it->second.get_str() : std::string();
  }
}

VMware_Mount_Executor::VMware_Mount_Executor(Job &job)
  : VMware_Executor_Base<VMware_Restore_Source, VMware_Restore_Options, Job_Event_Handler>(job),
    act_size_(0),
    act_set_size_(0),
    act_storaged_size_(0),
    total_vm_(0),
    succeed_vm_(0),
    progress_(act_, def_, evt_handler_)
{
}

VMware_Mount_Executor::~VMware_Mount_Executor() = default;

bool VMware_Mount_Executor::execute_i(const Action_Options *)
{
  // Held until this method returns, so it spans the whole recovery.
  Job_Guard_Ptr const guard = make_host_guard();
  if (!guard)
    return false;
  if (!read_login_info(login_info_))
    return false;
  // Later code, in the worker tasks too, calls get_obj() on the source without testing it again
  // and relies on this check.
  if (src_ == nullptr || src_->value()->type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Failed to run VMware mount job %C, the job source is not an object!\n"),
               def_.uid.c_str()));
    return false;
  }
  // The settings are adjusted on a copy, and the workers are given that copy; it must not change
  // once start_recovery has begun.
  if (opts_ != nullptr)
    options_ = *opts_;
  apply_reading_storage_settings(options_.io_options_, options_.channels_);
  login_info_.retry_timeout = def_.max_retry_seconds;

  bool const succeeded = start_recovery();

  // Copied on failure as well, so a job that recovered only some of its machines still reports
  // their sizes and history.
  act_.size = act_size_;
  act_.set_size = act_set_size_;
  act_.set_storage_size = act_storaged_size_;
  job_.set_result("vmware", dump_vm_history(vms_hist_));
  std::string const pool_uuid = text_of(src_->value()->get_obj(), "pool_uuid");
  if (!pool_uuid.empty())
  {
    Job_Result::Restore_Path_Entry entry;
    entry.pool_uuid = pool_uuid;
    job_.append_result(entry);
  }
  return succeeded;
}

bool VMware_Mount_Executor::start_recovery()
{
  Thread_Task_Scheduler<json_spirit::Object> scheduler(QUEUE_CAPACITY);
  scheduler.enable_retry(def_.retry_count, def_.retry_interval);
  scheduler.register_stop_callback([this] { return canceled(); });

  const json_spirit::Object &source = src_->value()->get_obj();
  json_spirit::Object::const_iterator entries = source.find("entries");
  if (entries == source.end() || entries->second.type() != json_spirit::array_type)
    return false;
  const json_spirit::Array &elements = entries->second.get_array();
  // Counts every element, including those the loop skips, so a malformed entry fails the job: with
  // three entries of which one has no name, two successes compare as 2 == 3 at the end.
  total_vm_ = static_cast<int>(elements.size());
  for (const json_spirit::Value &element : elements)
  {
    if (element.type() != json_spirit::obj_type)
      continue;
    std::string const name = text_of(element.get_obj(), "target_vm_name");
    json_spirit::Object::const_iterator name_it = element.get_obj().find("target_vm_name");
    if (name_it == element.get_obj().end() || name_it->second.type() != json_spirit::str_type)
      continue;
    // Index 0 means that the handler could not add the machine. Other values travel in the task's
    // parameters as "vm_index", by which run() finds the progress entry again.
    size_t const index = progress_.add(uuid_string(), name, VMware_Progress_Handler::STATE_INIT, false);
    if (index == 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add VM %C progress info.\n"), name.c_str()));
      continue;
    }
    // Each task owns a copy of its entry, so adding "vm_index" leaves the job source unchanged.
    Params_Ptr params(new (std::nothrow) json_spirit::Object(element.get_obj()));
    if (!params)
    {
      errno = ENOMEM;
      return false;
    }
    (*params)["vm_index"] = json_spirit::Value(static_cast<uint64_t>(index));
    std::string const task_name = "VM " + name + " instant recovery task";
    if (!scheduler.enqueue_task(params, nullptr, 0, task_name.c_str(), nullptr))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enqueue task to scheduler.\n")));
      return false;
    }
  }
  // A channel count of zero or less still gives one channel. The callback uses this object, which
  // is why the method waits for the scheduler before it reads the outcome.
  if (!scheduler.activate(std::max(options_.channels_, 1), [this](const Params_Ptr &params) { return run(params); }))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate scheduler.\n")));
    return false;
  }
  if (!scheduler.wait())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to wait scheduler.\n")));
    return false;
  }
  // Called without the mutex because the wait is over and no task reports progress any more.
  progress_.handle_progress(true);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%d/%d VMs recovery succeeded\n"), static_cast<int>(succeed_vm_), total_vm_));
  return succeed_vm_ == total_vm_;
}

// Handles one attempt at one machine. A retry comes back with the same parameters, so it reuses
// the progress index and puts the entry back to running; a success is not retried and therefore
// counts once.
Task_Base::Error VMware_Mount_Executor::run(const Params_Ptr &params)
{
  if (!params)
    return Task_Base::CODE_FAILED;
  json_spirit::Object::const_iterator name_it = params->find("target_vm_name");
  if (name_it == params->end() || name_it->second.type() != json_spirit::str_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get target_vm_name from task params.\n")));
    return Task_Base::CODE_FAILED;
  }
  json_spirit::Object::const_iterator index_it = params->find("vm_index");
  if (index_it == params->end() || index_it->second.type() != json_spirit::int_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vm index from task params.\n")));
    return Task_Base::CODE_FAILED;
  }
  std::string const name = name_it->second.get_str();
  size_t const index = static_cast<size_t>(index_it->second.get_uint64());

  ACE_DEBUG((LM_INFO, ACE_TEXT("Start instant recovery VM %C ...\n"), name.c_str()));
  time_t const start = ::time(nullptr);
  progress_.update_progress(index, VM_Job_Progress::STATE_RUNNING);
  progress_.update_start_time(index, start);
  json_spirit::Object result;
  bool succeeded = false;
  {
    // The inner scope destroys the worker before the outcome is published; only the result object
    // outlives it.
    std::unique_ptr<Instant_Recovery_Worker> worker(new (std::nothrow) Instant_Recovery_Worker(
      options_, def_, act_, src_->id(), text_of(src_->value()->get_obj(), "pool_uuid"), login_info_, progress_,
      index, *params));
    if (!worker)
      errno = ENOMEM;
    else
      succeeded = worker->execute(result);
  }
  if (succeeded)
    ++succeed_vm_;
  progress_.update_progress(index, succeeded ? VM_Job_Progress::STATE_COMPLETED : VM_Job_Progress::STATE_FAILED);
  time_t const end = ::time(nullptr);
  progress_.update_end_time(index, end);
  report_progress();
  // Recorded for failed attempts too, from whatever the worker managed to put into the result.
  add_vm_history(name, start, end, result);
  if (succeeded)
  {
    ACE_DEBUG((LM_INFO, ACE_TEXT("Finished instant recovery VM %C.\n"), name.c_str()));
    return Task_Base::CODE_SUCCESS;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to instant recovery VM %C.\n"), name.c_str()));
  // A refused duplicate or a malformed entry fails again the same way.
  json_spirit::Object::const_iterator retry = result.find("retry");
  // Only an explicit false stops the retries. If the worker could not be allocated, for instance,
  // the result is empty and the task returns CODE_FAILED_RETRY.
  bool const worth_retry = retry == result.end() || retry->second.type() != json_spirit::bool_type ||
                           retry->second.get_bool();
  return worth_retry ? Task_Base::CODE_FAILED_RETRY : Task_Base::CODE_FAILED;
}

void VMware_Mount_Executor::add_vm_history(const std::string &name, time_t start, time_t end,
                                           const json_spirit::Object &result)
{
  json_spirit::Object::const_iterator ok = result.find("result");
  bool const succeeded = ok != result.end() && ok->second.type() == json_spirit::bool_type && ok->second.get_bool();
  std::string uuid = text_of(result, "vm_uuid");
  // A worker that stopped before it knew the machine's uuid leaves none, so one is computed from
  // the source id and the name.
  if (uuid.empty())
    compute_minor_resource_id(src_->id(), name, uuid);
  std::string const host = text_of(result, "esxi_name");
  uint64_t const size = size_of(result, "act_size");
  uint64_t const set_size = size_of(result, "act_set_size");
  uint64_t const storage_size = size_of(result, "act_set_storage_size");

  ACE_Guard<ACE_Thread_Mutex> lock(mutex_);
  // Records are looked up by machine name, so another attempt updates the existing record instead
  // of adding a second.
  VM_History *hist = get_vm_hist(vms_hist_, name);
  if (hist == nullptr)
  {
    hist = add_vm_hist(vms_hist_, name);
    if (hist == nullptr)
      return;
    act_size_ += size;
    act_set_size_ += set_size;
    act_storaged_size_ += storage_size;
  }
  // An attempt that ended before it learned its host keeps the one an earlier attempt stored; the
  // fields below always take the latest attempt's values.
  if (!host.empty())
    hist->host = host;
  hist->size = size;
  hist->set_size = set_size;
  hist->storaged_size = storage_size;
  hist->name = name;
  hist->uuid = uuid;
  hist->start_time = start;
  hist->end_time = end;
  hist->succeed = succeeded;
}

void VMware_Mount_Executor::report_progress()
{
  // Tasks finish on several threads, so the mutex lets one at a time call the handler here;
  // add_vm_history takes the same mutex, so it must be released before this call.
  ACE_Guard<ACE_Thread_Mutex> lock(mutex_);
  progress_.handle_progress(false);
}
