#ifndef JOB_JOB_EVENT_HANDLER_H
#define JOB_JOB_EVENT_HANDLER_H

#include "job/job_activity.h"
#include "job/job_event.h"

#include <cstdint>
#include <string>
#include <vector>

class Job;

// Reports the events of one run of a job: each call updates the job's
// activity record and appends a line to the job's event log. A run sends
// handle_start_job, progress, and then one closing event: handle_success,
// handle_failure, handle_paused or handle_canceled.
class Job_Event_Handler
{
public:
  explicit Job_Event_Handler(Job &job);
  virtual ~Job_Event_Handler();

  // The activity id of the run.
  std::string job_act_id() const;

  virtual void handle_start_job();
  virtual void handle_success();
  // fmt (printf form, may be null) describes the failure.
  virtual void handle_failure(int code, const char *fmt, ...);
  virtual void handle_paused();
  virtual void handle_canceled();

  virtual void handle_progress(uint64_t total_bytes, uint64_t processed_bytes, uint64_t speed);
  virtual void handle_vm_progress(const std::vector<VM_Job_Progress> &progress);
  // The same with the run's state, and stop true for the last report of a
  // run (the machines' states are final then).
  virtual void handle_vm_progress(const std::vector<VM_Job_Progress> &progress, Job_State state, bool stop);

private:
  void finish(const char *event, int code, const std::string &message);

  Job &job_;
};

#endif
