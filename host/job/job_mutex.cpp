#include "job/job_mutex.h"

#include <map>
#include <memory>
#include <mutex>

namespace
{
  std::mutex locks_mutex;

  // Never destroyed: a job or timer thread may still release its lock while
  // the process exits.
  std::map<std::string, std::unique_ptr<ACE_RW_Thread_Mutex>> &locks()
  {
    static auto *the_locks = new std::map<std::string, std::unique_ptr<ACE_RW_Thread_Mutex>>;
    return *the_locks;
  }
}

ACE_RW_Thread_Mutex &Job_Mutex::get_rw(const std::string &uuid)
{
  std::lock_guard<std::mutex> guard(locks_mutex);
  std::unique_ptr<ACE_RW_Thread_Mutex> &lock = locks()[uuid];
  if (!lock)
    lock.reset(new ACE_RW_Thread_Mutex);
  return *lock;
}
