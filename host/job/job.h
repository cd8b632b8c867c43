#ifndef JOB_JOB_H
#define JOB_JOB_H

#include "job/action_options.h"
#include "job/execute_script.h"
#include "job/job_activity.h"
#include "job/job_event_log.h"
#include "job/job_result.h"
#include "job_def/job_definition.h"

#include "json_spirit/json_spirit_value.h"

#include <ace/Event_Handler.h>
#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/OS_NS_Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class Job;
typedef ACE_Intrusive_Auto_Ptr<Job> Job_var;

// A job as the host drives it: the host calls the public control members (from
// its own threads, or from a schedule's timer), and a module's job class
// implements the hooks behind them. A control request is a state written into
// the job's activity record (state_i); the run notices it where it reads the
// record. The job is reference counted (Job_var); the host's reference and
// any a running thread holds keep it alive.
//
// The activity record is the file Job_Activity_Handle::path(uid); the events
// of every run are appended to event_log_path(uid) beside it.
class Job : public ACE_Event_Handler
{
public:
  explicit Job(const Job_Definition_var &def);
  ~Job() override;

  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  // ---- control, as the host calls it (0 success, -1 refused or failed)
  int start(const Action_Options *opts = nullptr);
  int stop(const Action_Options *opts = nullptr);
  int enable(const Action_Options *opts = nullptr);
  int disable(const Action_Options *opts = nullptr);
  int pause(const Action_Options *opts = nullptr);
  int resume(const Action_Options *opts = nullptr);
  int abort(const Action_Options *opts = nullptr);
  int switch_job(const Action_Options *opts = nullptr);
  int remove(bool purge = false, const Action_Options *opts = nullptr);
  // Refused while a run is under way; the old definition stays alive for
  // whoever still reads it.
  int update(const Job_Definition_var &def);
  int rollback();
  int setup_ondemand();

  // ---- what a run uses
  // The job's state in the activity record has one writer at a time: the
  // control calls, the run's thread and the executor all go through these,
  // which serialise on the job's state lock, so a control request is never
  // overwritten by a run that looked before it arrived.
  // Records a requested state in the activity record.
  int state_i(Job_State state);
  // Sets the job's state.
  void state(Job_State state);
  Job_State state() const;
  // Writes the activity record back to its file.
  int sync(const Action_Options *opts);
  // Called once when a run has finished, whatever its result.
  void complete();
  // Binds the calling thread to the job as its run's thread; a new run
  // starts RUNNING unless a request came in since start.
  void set_job_thread();
  ACE_thread_t job_thread() const { return job_thread_; }

  Job_Definition_var definition() const;
  Job_Activity &activity();
  // Routes lines (a script's output) into the job's event log.
  ACE_Log_Msg_Callback_var log_msg_callback() const { return log_callback_; }
  // The id of the current (or last) run's activity.
  std::string act_id() const;
  const Job_Event_Log &event_log() const { return event_log_; }
  bool enabled() const { return enabled_; }

  // Results a run publishes, under their keys.
  void set_result(const std::string &key, const json_spirit::Value &value);
  json_spirit::Object result() const;
  // Appends the entry to the result "restore_paths" (an array).
  void append_result(const Job_Result::Restore_Path_Entry &entry);

  // Runs that have completed (complete() calls), and a wait for a count.
  unsigned long completed_runs() const;
  void wait_for_runs(unsigned long count) const;
  // The same wait for at most limit; whether the count was reached.
  bool wait_for_runs(unsigned long count, std::chrono::milliseconds limit) const;

  static std::string event_log_path(const std::string &uid);

  // A scheduled run is due.
  int handle_timeout(const ACE_Time_Value &current_time, const void *act) override;

  // For Job_var.
  static void intrusive_add_ref(Job *job);
  static void intrusive_remove_ref(Job *job);

protected:
  virtual int setup_ondemand_by_job();
  virtual int start_i(const Action_Options *opts) = 0;
  virtual int stop_i(const Action_Options *opts) = 0;
  virtual int enable_i(const Action_Options *opts);
  virtual int disable_i(const Action_Options *opts);
  virtual int pause_i(const Action_Options *opts);
  virtual int resume_i(const Action_Options *opts) = 0;
  virtual int abort_i(const Action_Options *opts) = 0;
  virtual int switch_i(const Action_Options *opts);
  virtual int remove_i(bool purge, const Action_Options *opts) = 0;
  virtual int update_i(const Job_Definition_var &def) = 0;
  virtual int rollback_i() = 0;
  virtual bool can_update_i(Job_State state);
  virtual int setup_ondemand_i() = 0;
  virtual ACE_THR_FUNC_RETURN run_i(const Action_Options *opts) = 0;
  // Called on the run's thread with the state lock held, once the run has
  // found no control request since start and before it writes RUNNING: the
  // point where a request would be lost without the lock. Does nothing; a
  // test holds the run here.
  virtual void before_running_state() {}

private:
  mutable std::mutex lock_;
  // Guards the state word of the activity record and requested_since_start_.
  mutable std::mutex state_lock_;
  mutable std::condition_variable completed_;
  Job_Definition_var def_;
  // Definitions replaced by update, kept while the job lives: a rollback or
  // an executor may still hold a reference into one.
  std::vector<Job_Definition_var> retired_defs_;
  Job_Activity_Handle activity_handle_;
  // Used when the record cannot be mapped, so that a run always has one.
  Job_Activity private_activity_;
  Job_Event_Log event_log_;
  ACE_Log_Msg_Callback_var log_callback_;
  std::string act_id_;
  json_spirit::Object result_;
  ACE_thread_t job_thread_;
  std::atomic<bool> enabled_;
  std::atomic<bool> run_active_;
  bool requested_since_start_;
  unsigned long completed_runs_;
};

#endif
