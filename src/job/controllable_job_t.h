#ifndef JOB_CONTROLLABLE_JOB_T_H
#define JOB_CONTROLLABLE_JOB_T_H

#include "job/default_job_t.h"

// A job whose control calls only record the requested state: the running
// executor notices it where it reads the activity record. No thread is
// cancelled and no executor is built by these calls.
template <class Job_Executor>
class Controllable_Job_T : public Default_Job_T<Job_Executor>
{
public:
  explicit Controllable_Job_T(const Job_Definition_var &def) : Default_Job_T<Job_Executor>(def) {}
  ~Controllable_Job_T() override = default;

  // The abort that only asks the run to abort.
  virtual int abort_i() { return this->state_i(JOB_STATE_ABORTING); }

protected:
  using Default_Job_T<Job_Executor>::abort_i;

  int stop_i(const Action_Options *) override { return this->state_i(JOB_STATE_CANCELING); }
  int pause_i(const Action_Options *) override { return this->state_i(JOB_STATE_PAUSING); }
  int resume_i(const Action_Options *) override { return this->state_i(JOB_STATE_RUNNING); }
  int switch_i(const Action_Options *) override { return this->state_i(JOB_STATE_SWITCHING); }
};

#endif
