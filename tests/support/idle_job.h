#ifndef TESTS_SUPPORT_IDLE_JOB_H
#define TESTS_SUPPORT_IDLE_JOB_H

#include "job/job.h"

// A job that is never run, for code that only needs a job: its definition,
// event log or lock. Every action refuses.
class Idle_Job : public Job
{
public:
  using Job::Job;

protected:
  int start_i(const Action_Options *) override { return -1; }
  int stop_i(const Action_Options *) override { return -1; }
  int resume_i(const Action_Options *) override { return -1; }
  int abort_i(const Action_Options *) override { return -1; }
  int remove_i(bool, const Action_Options *) override { return -1; }
  int update_i(const Job_Definition_var &) override { return -1; }
  int rollback_i() override { return -1; }
  int setup_ondemand_i() override { return -1; }
  ACE_THR_FUNC_RETURN run_i(const Action_Options *) override { return 0; }
};

#endif
