#ifndef VMWARE_JOB_JOB_THREAD_LOG_H
#define VMWARE_JOB_JOB_THREAD_LOG_H

#include "ace_ext/log_msg_callback_var.h"

#include <ace/Log_Msg_Callback.h>

// Sends the lines the calling thread logs to the job's log as well, for as
// long as it lives: a failure the job itself meets (a machine vSphere
// refuses to make) then reaches the job's events, and from there the
// terminal's summary, as a servant's failure does. The thread's earlier
// callback gets every line too and is put back at the end.
class Job_Thread_Log : public ACE_Log_Msg_Callback
{
public:
  explicit Job_Thread_Log(ACE_Log_Msg_Callback_var job_log);
  ~Job_Thread_Log() override;
  Job_Thread_Log(const Job_Thread_Log &) = delete;
  Job_Thread_Log &operator=(const Job_Thread_Log &) = delete;

  void log(ACE_Log_Record &record) override;

private:
  ACE_Log_Msg_Callback_var job_log_;
  ACE_Log_Msg_Callback *previous_;
  bool in_job_log_ = false;
};

#endif
