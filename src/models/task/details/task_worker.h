#ifndef MODELS_TASK_DETAILS_TASK_WORKER_H
#define MODELS_TASK_DETAILS_TASK_WORKER_H

#include "models/task/task_base.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_Ex_T.h>
#include <ace/Time_Policy.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

// The thread pool behind a scheduler: tasks handed over through enqueue are
// run by svc_i on the pool threads and reported through one completion
// callback. The queue carries heap copies of the task pointers; the address
// of EMPTY is the stop sentinel.
template <typename T>
class Task_Worker : public ACE_Task_Ex<ACE_MT_SYNCH, std::shared_ptr<T>, ACE_System_Time_Policy>
{
public:
  typedef std::shared_ptr<T> task_ptr;
  typedef std::function<void(task_ptr &)> callback_type;
  typedef ACE_Task_Ex<ACE_MT_SYNCH, task_ptr, ACE_System_Time_Policy> super;

  Task_Worker()
  {
    // The queue is bounded by the scheduler's in-flight limit, not by bytes:
    // a putq that blocked would hold the scheduler's lock that finishing
    // tasks need.
    this->msg_queue()->high_water_mark(SIZE_MAX / 2);
    this->msg_queue()->low_water_mark(SIZE_MAX / 2);
  }

  // The threads end at once, leaving queued tasks alone; those are then
  // failed without a report.
  virtual ~Task_Worker()
  {
    this->msg_queue()->deactivate();
    this->wait();
    this->msg_queue()->activate();
    clear();
  }

  // Starts n pool threads; ACE's result, negative on failure.
  int activate(size_t n)
  {
    return super::activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, static_cast<int>(n));
  }

  // Set before the threads take tasks.
  void register_callback(callback_type cb) { cb_ = std::move(cb); }

  // Hands one task to the pool; false (ENOMEM when out of memory) when it
  // cannot be queued.
  bool enqueue(task_ptr &task)
  {
    task_ptr *entry = new (std::nothrow) task_ptr(task);
    if (entry == nullptr)
    {
      errno = ENOMEM;
      return false;
    }
    if (this->putq(entry) == -1)
    {
      delete entry;
      return false;
    }
    return true;
  }

  // Runs every task handed over before it, then ends the threads. -1 when
  // the sentinel cannot be queued, else the result of waiting for them.
  virtual int stop()
  {
    int const result = this->putq(sentinel()) == -1 ? -1 : this->wait();
    clear();
    return result;
  }

  int svc() override
  {
    while (pull_task(nullptr) == 0)
      ;
    return 0;
  }

  // One step of a pool thread; -1 ends the thread.
  int pull_task(ACE_Time_Value *timeout)
  {
    task_ptr *entry = nullptr;
    if (this->getq(entry, timeout) == -1 || entry == nullptr)
      return -1;
    if (entry == sentinel())
    {
      // Put back for the other threads of the pool.
      this->ungetq(entry);
      return -1;
    }
    task_ptr &task = *entry;
    task->state(Task_Base::STATE_RUNNING);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Processing task, id: %d, name %C, count: %d.\n"), task->id(),
               task->name().c_str(), static_cast<int>(task->enqueued_count())));
    svc_i(task);
    delete entry;
    return 0;
  }

protected:
  virtual int svc_i(task_ptr &task) = 0;

  const task_ptr EMPTY;
  callback_type cb_;

private:
  task_ptr *sentinel() { return const_cast<task_ptr *>(&EMPTY); }

  // Empties the queue; the tasks in it fail without a report.
  void clear()
  {
    while (!this->msg_queue()->is_empty())
    {
      task_ptr *entry = nullptr;
      ACE_Time_Value now = ACE_OS::gettimeofday();
      if (this->getq(entry, &now) == -1 || entry == nullptr)
        break;
      if (entry == sentinel())
        continue;
      (*entry)->error(Task_Base::CODE_FAILED);
      delete entry;
    }
  }
};

#endif
