#ifndef JOB_JOB_MUTEX_H
#define JOB_JOB_MUTEX_H

#include <ace/RW_Thread_Mutex.h>

#include <string>

// Job locks, one per host uuid. The read/write lock keeps host maintenance
// apart from the jobs of that host: every job holds it shared for its whole
// run, and maintenance that must not overlap any job (the HotAdd disk
// cleaner's pass) takes it exclusively, by trying, so it never waits for a
// job and a job never waits long for it.
class Job_Mutex
{
public:
  // The read/write job lock of the host; made on first use and kept for the
  // life of the process, so the reference stays valid.
  static ACE_RW_Thread_Mutex &get_rw(const std::string &uuid);
};

#endif
