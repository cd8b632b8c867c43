#ifndef JOB_JOB_THREAD_HELPER_H
#define JOB_JOB_THREAD_HELPER_H

#include "job/job.h"

#include "zolm/thread_helper.h"

#include <ace/Thread.h>

// A joinable helper thread of a running job (a progress reporter, say): it
// holds a reference to the job for as long as the helper lives, so the job
// outlives the thread even when its host drops it meanwhile.
class Job_Thread_Helper : public Thread_Helper
{
public:
  explicit Job_Thread_Helper(Job &job)
    : Thread_Helper(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, ACE_DEFAULT_THREAD_PRIORITY),
      job_(&job)
  {
  }

  ~Job_Thread_Helper() override { join(); }

  Job &job() const { return *job_; }

private:
  Job_var job_;
};

#endif
