#ifndef JOB_DEFAULT_JOB_T_H
#define JOB_DEFAULT_JOB_T_H

#include "job/job.h"

#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"
#include "zolm/thread_helper.h"

#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <cstring>
#include <memory>

// The argument of a job thread: the job, held by a counted reference so that
// a job its host drops while it runs stays alive until the thread is done,
// and a copy of the start call's options (empty when it had none).
struct Run_Options
{
  Job_var job;
  Action_Options opts;
};

// Adapts an executor type to the host's Job: each run is a detached thread
// that builds one executor and calls its execute; remove, update, rollback
// and on-demand set-up each build an executor of their own. The job holds no
// executor.
//
// Requirements on Job_Executor: a constructor from Job&; execute taking the
// options pointer; remove, remove_ondemand, rollback, setup_ondemand and
// update(Job_Definition_var), all returning bool.
template <class Job_Executor>
class Default_Job_T : public Job
{
public:
  explicit Default_Job_T(const Job_Definition_var &def) : Job(def), thr_id_(0), running_(false) {}
  ~Default_Job_T() override = default;

  // True from an accepted start until the run's thread has finished.
  bool running() const { return running_; }

  static ACE_THR_FUNC_RETURN run(void *arg)
  {
    std::unique_ptr<Run_Options> run_options(static_cast<Run_Options *>(arg));
    Default_Job_T *self = static_cast<Default_Job_T *>(run_options->job.get());
    ACE_THR_FUNC_RETURN const result =
        self->run_i(run_options->opts.empty() ? nullptr : &run_options->opts);
    // Released last: the job may be freed with this reference.
    run_options.reset();
    return result;
  }

  ACE_THR_FUNC_RETURN run_rollback()
  {
    Job_Executor executor(*this);
    executor.rollback();
    return 0;
  }

protected:
  int handle_exception(ACE_HANDLE) override { return 0; }

  int start_i(const Action_Options *opts) override
  {
    // One run at a time: a second executor would share the activity record
    // and the closing event with the first.
    if (running_.exchange(true))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start job %C: it is already running\n"), definition()->uid.c_str()));
      return -1;
    }

    std::unique_ptr<Run_Options> opt = make_unique_nothrow<Run_Options>();
    if (!opt)
      running_ = false;
    ZOLM_RETURN_VAL_IF_NULL(opt, -1);
    opt->job = Job_var(this);
    if (opts != nullptr)
      opt->opts = *opts;

    if (ACE_Thread_Manager::instance()->spawn(run, opt.get(), THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED,
                                              &thr_id_, nullptr, ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr) < 0)
    {
      running_ = false;
      return -1;
    }
    opt.release();
    return 0;
  }

  int stop_i(const Action_Options *) override { return -1; }

  int resume_i(const Action_Options *) override { return -1; }

  int abort_i(const Action_Options *) override
  {
    int const result = state_i(JOB_STATE_CANCELING);
    // Only the run's own thread is marked, never a thread that took over
    // the id of a finished one.
    if (running_)
      ACE_Thread_Manager::instance()->cancel(thr_id_, 0);
    return result;
  }

  int remove_i(bool, const Action_Options *) override
  {
    Job_Definition_var const def = definition();
    for (const Job_Schedule_var &schedule : def->schedules)
    {
      if (schedule.get() == nullptr || schedule->type != Job_Schedule::TYPE_ONDEMAND)
        continue;
      Job_Executor executor(*this);
      executor.remove_ondemand();
    }
    Job_Executor executor(*this);
    executor.remove();
    return 0;
  }

  int update_i(const Job_Definition_var &def) override
  {
    Job_Executor executor(*this);
    executor.update(def);
    return 0;
  }

  int rollback_i() override
  {
    Thread_Helper thread(THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED, ACE_DEFAULT_THREAD_PRIORITY);
    // The rollback thread keeps a reference of its own to the job.
    ACE_Intrusive_Auto_Ptr<Default_Job_T> self(this);
    if (thread.spawn(&Default_Job_T::run_rollback, self) < 0)
      return -1;
    return 0;
  }

  int setup_ondemand_i() override
  {
    Job_Executor executor(*this);
    return executor.setup_ondemand() ? 0 : -1;
  }

  ACE_THR_FUNC_RETURN run_i(const Action_Options *opts) override
  {
    set_job_thread();
    std::string const uid = definition()->uid;
    uuid_string_to_binary(uid.c_str(), activity().uid);
    {
      Job_Executor executor(*this);
      executor.execute(opts);
    }
    // A new start is accepted from here on: this run's executor is gone.
    running_ = false;
    complete();
    return 0;
  }

private:
  ACE_thread_t thr_id_;
  std::atomic<bool> running_;
};

#endif
