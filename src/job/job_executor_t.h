#ifndef JOB_JOB_EXECUTOR_T_H
#define JOB_JOB_EXECUTOR_T_H

#include "job/action_options.h"
#include "job/execute_script.h"
#include "job/job.h"
#include "job_def/job_definition.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <ctime>

// The base of every executor: binds one run to the job's definition, target,
// activity record, source and options, and runs it in a fixed order
// (execute): protection-password check, activity test, precondition script
// and condition, start event, pre-action script, the executor's own work
// (execute_i), post-action script, and, once the start event has gone out,
// exactly one closing event (success, paused, canceled or failure).
//
// The definition's source and options are taken only when they are of the
// types this executor reads; a run given anything else, or no source at all,
// fails with a failure event instead of reading an object as what it is not.
template <class Source, class Options, class Evt_Handler>
class Job_Executor_T
{
public:
  explicit Job_Executor_T(Job &job)
    : job_(job),
      def_(*job.definition()),
      tgt_(job.definition()->target),
      act_(job.activity()),
      evt_handler_(job),
      src_(nullptr),
      opts_(nullptr),
      mismatch_(nullptr)
  {
    Job_Definition_var const def = job.definition();
    if (def->source)
    {
      src_ = dynamic_cast<Source *>(def->source.get());
      if (src_ == nullptr)
        mismatch_ = "source";
    }
    if (def->options)
    {
      opts_ = dynamic_cast<Options *>(def->options.get());
      if (opts_ == nullptr && mismatch_ == nullptr)
        mismatch_ = "options";
    }
  }

  virtual ~Job_Executor_T() = default;

  Job_Executor_T(const Job_Executor_T &) = delete;
  Job_Executor_T &operator=(const Job_Executor_T &) = delete;

  virtual bool remove() { return true; }
  virtual bool setup_ondemand() { return true; }
  virtual bool remove_ondemand() { return true; }
  virtual bool update(Job_Definition_var) { return true; }
  virtual bool rollback() { return true; }

  // True when the run succeeded, was skipped or was left idle by its
  // precondition; false when it failed, was paused or was cancelled.
  bool execute(const Action_Options *opts)
  {
    if (mismatch_ != nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run job %C: the type of its %C does not match the job\n"),
                 def_.uid.c_str(), mismatch_));
      evt_handler_.handle_failure(-1, "The type of the job's %s does not match the job", mismatch_);
      return false;
    }
    if (src_ == nullptr)
    {
      // A definition written without "source" names nothing to work on.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run job %C: its definition has no source\n"), def_.uid.c_str()));
      evt_handler_.handle_failure(-1, "The job's definition has no source");
      return false;
    }

    if (!def_.backup_protection_password.empty())
    {
      int const code = check_password();
      if (code != 0)
      {
        evt_handler_.handle_failure(code, nullptr);
        return false;
      }
    }

    if (!is_active(opts))
    {
      act_.last_run_time = ::time(nullptr);
      job_.state(JOB_STATE_SKIPPED);
      return true;
    }

    if (!execute_precondition() || !check_condition())
    {
      time_t const now = ::time(nullptr);
      act_.start_time = now;
      act_.last_run_time = now;
      job_.state(JOB_STATE_IDLE);
      job_.sync(nullptr);
      return true;
    }

    evt_handler_.handle_start_job();
    bool const pre_action_ok = execute_pre_action();
    bool const work_ok = pre_action_ok && execute_i(opts);
    bool post_action_ok = true;
    if (work_ok || def_.run_post_action_always)
      post_action_ok = execute_post_action();

    if (work_ok && post_action_ok)
    {
      evt_handler_.handle_success();
      return true;
    }
    switch (job_.state())
    {
    case JOB_STATE_PAUSING:
      evt_handler_.handle_paused();
      break;
    case JOB_STATE_CANCELING:
      evt_handler_.handle_canceled();
      break;
    default:
      evt_handler_.handle_failure(-1, nullptr);
      break;
    }
    return false;
  }

  // The precondition script; its output is not kept.
  bool execute_precondition()
  {
    return execute_script(def_.precondition, false, ACE_Log_Msg_Callback_var());
  }

protected:
  virtual bool execute_i(const Action_Options *opts) = 0;

  // The pre-action script. Its failure may be ignored, but the work starts
  // only while the run is still RUNNING: a run paused or cancelled meanwhile
  // stops here.
  virtual bool execute_pre_action()
  {
    bool const ok = execute_script(def_.pre_action, false, job_.log_msg_callback());
    if (!ok && !def_.ignore_pre_action_failure)
      return false;
    return job_.state() == JOB_STATE_RUNNING;
  }

  virtual bool execute_post_action()
  {
    if (def_.post_action.empty())
      return true;
    if (job_.state() != JOB_STATE_COMPLETING)
      job_.state(JOB_STATE_COMPLETING);
    if (execute_script(def_.post_action, false, job_.log_msg_callback()))
      return true;
    return def_.ignore_post_action_failure;
  }

  virtual bool check_condition() { return true; }
  virtual bool is_active(const Action_Options *opts) { return true; }
  virtual int check_password() { return 0; }

  Job &job_;
  Job_Definition &def_;
  Job_Target &tgt_;
  Job_Activity &act_;
  Evt_Handler evt_handler_;
  Source *src_;
  Options *opts_;

private:
  // "source" or "options" when the definition's object is of another type.
  const char *mismatch_;
};

#endif
