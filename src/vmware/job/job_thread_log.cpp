#include "vmware/job/job_thread_log.h"

#include <ace/Log_Msg.h>

Job_Thread_Log::Job_Thread_Log(ACE_Log_Msg_Callback_var job_log) : job_log_(std::move(job_log)), previous_(nullptr)
{
  if (!job_log_)
    return;
  // The flag is the process's; a thread without a callback is not touched
  // by it, so it stays set.
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  previous_ = ACE_LOG_MSG->msg_callback(this);
}

Job_Thread_Log::~Job_Thread_Log()
{
  if (job_log_)
    ACE_LOG_MSG->msg_callback(previous_);
}

void Job_Thread_Log::log(ACE_Log_Record &record)
{
  // A line the job's log logs itself (it cannot write) is not sent back to
  // it.
  if (!in_job_log_)
  {
    in_job_log_ = true;
    job_log_->log(record);
    in_job_log_ = false;
  }
  if (previous_ != nullptr)
    previous_->log(record);
}
