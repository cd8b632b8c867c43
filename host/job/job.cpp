/*
 * Carries a job through its life: public control calls pass to overridable hooks, and a run is
 * bracketed by set_job_thread and complete. State lives in an activity record, shared through a
 * handle or private when that cannot be opened. One lock guards the state and the note that a
 * request came in; another guards the definition, run id, results and run count. Threads waiting
 * for runs sleep on a condition tied to that count.
 */
#include "job/job.h"

#include "ace_ext/log_source_callback.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <cstring>
#include <ctime>
#include <new>

namespace
{
  // Routes lines (a script's output, a servant's log) into the job's event
  // log; a servant's lines name it as their "source".
  class Job_Log_Callback : public Log_Source_Callback
  {
  public:
    // The callback opens the log by path and keeps no pointer to the job, so it does not depend on
    // the job's lifetime.
    explicit Job_Log_Callback(const std::string &path) : log_(path) {}

    void log(ACE_Log_Record &record) override { log(record, std::string()); }

    void log(ACE_Log_Record &record, const std::string &source) override
    {
      json_spirit::Object fields;
      fields["priority"] = static_cast<int64_t>(record.type());
      // A record without text gives an empty string, as std::string must not be built from null.
      fields["text"] = std::string(record.msg_data() != nullptr ? record.msg_data() : "");
      if (!source.empty())
        fields["source"] = source;
      log_.append("log", std::move(fields));
    }

  private:
    Job_Event_Log log_;
  };

  const char *uid_of(const Job_Definition_var &def)
  {
    return def.get() != nullptr ? def->uid.c_str() : "";
  }
}

Job::Job(const Job_Definition_var &def)
  : def_(def),
    event_log_(def.get() != nullptr ? event_log_path(def->uid) : std::string()),
    job_thread_(ACE_OS::NULL_thread),
    enabled_(true),
    run_active_(false),
    requested_since_start_(false),
    completed_runs_(0)
{
  // ACE leaves reference counting off by default. With it on, a reactor holds its own reference
  // while the job is registered, on the same count that intrusive_add_ref uses.
  this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);

  if (def_.get() == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make a job: it has no definition\n")));
    // An empty definition stands in so that later code has an object to read. This allocation can
    // fail too, which is why uid_of checks for null.
    def_.reset(new (std::nothrow) Job_Definition());
  }

  std::memset(&private_activity_, 0, sizeof private_activity_);
  // Filled before the shared record is opened, so activity() has a valid record to fall back on.
  std::memcpy(private_activity_.magic, "JACT", 4);
  private_activity_.version = 1;
  private_activity_.state = JOB_STATE_IDLE;
  if (activity_handle_.open(uid_of(def_), true, true, 0750) != 0)
    ACE_ERROR((LM_WARNING, ACE_TEXT("Job %C runs without a shared activity record\n"), uid_of(def_)));

  Job_Log_Callback *callback = new (std::nothrow) Job_Log_Callback(event_log_.path());
  if (callback != nullptr)
  {
    try
    {
      log_callback_.reset(callback);
    }
    catch (const std::bad_alloc &)
    {
      // reset has already deleted the callback; the job logs nowhere.
    }
  }
}

Job::~Job() = default;

std::string Job::event_log_path(const std::string &uid)
{
  return Job_Activity_Handle::path(uid, ".events");
}

int Job::start(const Action_Options *opts)
{
  if (!enabled_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start job %C: it is disabled\n"), uid_of(def_)));
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // Cleared before start_i, because the run's thread may reach set_job_thread at once. Clearing
    // it afterwards could wipe out a stop request made in between.
    requested_since_start_ = false;
  }
  return start_i(opts);
}

int Job::stop(const Action_Options *opts)
{
  return stop_i(opts);
}

int Job::enable(const Action_Options *opts)
{
  return enable_i(opts);
}

int Job::disable(const Action_Options *opts)
{
  return disable_i(opts);
}

int Job::pause(const Action_Options *opts)
{
  return pause_i(opts);
}

int Job::resume(const Action_Options *opts)
{
  return resume_i(opts);
}

int Job::abort(const Action_Options *opts)
{
  return abort_i(opts);
}

int Job::switch_job(const Action_Options *opts)
{
  return switch_i(opts);
}

int Job::remove(bool purge, const Action_Options *opts)
{
  return remove_i(purge, opts);
}

int Job::update(const Job_Definition_var &def)
{
  if (def.get() == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update job %C: no definition\n"), uid_of(def_)));
    return -1;
  }
  // run_active_ covers the whole span from set_job_thread to complete, even when the recorded
  // state alone would allow an update.
  if (run_active_ || !can_update_i(state()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update job %C: it is running\n"), uid_of(def_)));
    return -1;
  }
  // Called without lock_, so an override may call definition(), which takes it. On failure the old
  // definition stays.
  int const result = update_i(def);
  if (result == 0)
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The replaced definition is kept with the job, so pointers into it, such as those from
    // uid_of, stay valid.
    retired_defs_.push_back(def_);
    def_ = def;
  }
  return result;
}

int Job::rollback()
{
  return rollback_i();
}

int Job::setup_ondemand()
{
  return setup_ondemand_by_job();
}

int Job::state_i(Job_State state)
{
  std::lock_guard<std::mutex> guard(state_lock_);
  // Marks the change as a request, which keeps set_job_thread from overwriting it with RUNNING.
  // The state setter below leaves no such mark.
  requested_since_start_ = true;
  set_job_state(activity(), state);
  return 0;
}

void Job::state(Job_State state)
{
  std::lock_guard<std::mutex> guard(state_lock_);
  set_job_state(activity(), state);
}

Job_State Job::state() const
{
  std::lock_guard<std::mutex> guard(state_lock_);
  return job_state(const_cast<Job *>(this)->activity());
}

int Job::sync(const Action_Options *)
{
  // state() takes state_lock_, which is not recursive, so sync must not be called with it held.
  event_log_.append("sync", json_spirit::Object{{"state", static_cast<int64_t>(state())}});
  return activity_handle_.get() != nullptr ? activity_handle_.sync() : 0;
}

void Job::set_job_thread()
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_thread_ = ACE_OS::thr_self();
    // Each run gets a new id. lock_ is released before state_lock_ is taken; the two are not
    // nested here.
    act_id_ = uuid_string();
  }
  run_active_ = true;
  // A request made between start and now is kept: the run must see it. The
  // look and the write are one step under the lock, so a request cannot
  // slip in between and be overwritten.
  std::lock_guard<std::mutex> guard(state_lock_);
  if (!requested_since_start_)
  {
    // Runs with state_lock_ held, so an override must not call state() or state_i(), which would
    // deadlock.
    before_running_state();
    set_job_state(activity(), JOB_STATE_RUNNING);
  }
}

void Job::complete()
{
  Job_Activity &record = activity();
  Job_State final_state;
  {
    // A run that ended without a closing event (it had no source, say) does
    // not leave the job looking busy.
    std::lock_guard<std::mutex> guard(state_lock_);
    final_state = job_state(record);
    // Other states, such as one left by a cancel or abort, are kept and logged as they are.
    if (final_state == JOB_STATE_RUNNING || final_state == JOB_STATE_COMPLETING)
    {
      final_state = JOB_STATE_IDLE;
      set_job_state(record, final_state);
    }
  }
  record.end_time = ::time(nullptr);
  ++record.run_count;
  if (activity_handle_.get() != nullptr)
    activity_handle_.sync();
  event_log_.append("complete", json_spirit::Object{{"state", static_cast<int64_t>(final_state)},
                                                    {"code", static_cast<int64_t>(record.code)}});
  // Cleared before the count rises, so a thread woken by this completion is not refused an update
  // on account of this run. The record and the event are written by then as well.
  run_active_ = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_thread_ = ACE_OS::NULL_thread;
    ++completed_runs_;
  }
  completed_.notify_all();
}

Job_Definition_var Job::definition() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return def_;
}

Job_Activity &Job::activity()
{
  // Looked up on each call, so callers need not know which record is in use.
  Job_Activity *record = activity_handle_.get();
  return record != nullptr ? *record : private_activity_;
}

std::string Job::act_id() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return act_id_;
}

void Job::set_result(const std::string &key, const json_spirit::Value &value)
{
  std::lock_guard<std::mutex> guard(lock_);
  result_[key] = value;
}

json_spirit::Object Job::result() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return result_;
}

unsigned long Job::completed_runs() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return completed_runs_;
}

// The count is a total since the job was made, not a number of further runs. With 3 runs
// completed, waiting for the next one means passing 4; a total already reached returns at once.
void Job::wait_for_runs(unsigned long count) const
{
  std::unique_lock<std::mutex> guard(lock_);
  completed_.wait(guard, [&] { return completed_runs_ >= count; });
}

bool Job::wait_for_runs(unsigned long count, std::chrono::milliseconds limit) const
{
  std::unique_lock<std::mutex> guard(lock_);
  // Returns false when the limit passes first. The predicate also covers spurious wakeups and a
  // run that completed before the wait.
  return completed_.wait_for(guard, limit, [&] { return completed_runs_ >= count; });
}

int Job::handle_timeout(const ACE_Time_Value &, const void *)
{
  // The result of start is dropped: a refused start, as on a disabled job, must not return -1,
  // which would make ACE close the handler and end its timer.
  start(nullptr);
  return 0;
}

void Job::intrusive_add_ref(Job *job)
{
  if (job != nullptr)
    job->add_reference();
}

void Job::intrusive_remove_ref(Job *job)
{
  if (job != nullptr)
    job->remove_reference();
}

int Job::setup_ondemand_by_job()
{
  return setup_ondemand_i();
}

int Job::enable_i(const Action_Options *)
{
  enabled_ = true;
  return 0;
}

int Job::disable_i(const Action_Options *)
{
  // Only later calls to start are refused; a run in progress goes on.
  enabled_ = false;
  return 0;
}

int Job::pause_i(const Action_Options *)
{
  // Pausing, like switching below, fails unless a derived job overrides it.
  return -1;
}

int Job::switch_i(const Action_Options *)
{
  return -1;
}

bool Job::can_update_i(Job_State state)
{
  switch (state)
  {
  case JOB_STATE_RUNNING:
  case JOB_STATE_PAUSING:
  case JOB_STATE_COMPLETING:
  case JOB_STATE_CANCELING:
  case JOB_STATE_ABORTING:
  case JOB_STATE_SWITCHING:
    return false;
  // Idle, and whatever else is not listed, permits an update; update() still checks run_active_
  // separately.
  default:
    return true;
  }
}
