#ifndef MODELS_TASK_DETAILS_GLOBAL_TASK_MUTEX_QUEUE_STRATEGY_H
#define MODELS_TASK_DETAILS_GLOBAL_TASK_MUTEX_QUEUE_STRATEGY_H

#include "models/task/details/queue_strategy.h"
#include "zolm/compat_emplace.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <map>
#include <string>

// Lets at most one task per uuid be started and unfinished in the whole
// process, across every scheduler over the same task type (for servant
// tasks: one run per virtual machine in the agent). The map is the third
// lock of the task framework, after the scheduler's and the strategy's.
template <typename TASK_TYPE>
class Global_Task_Mutex_Queue_Strategy : public virtual Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;
  typedef std::map<std::string, const TASK_TYPE *> task_map;

  virtual ~Global_Task_Mutex_Queue_Strategy() {}

protected:
  bool enqueue_able_i(const task_ptr &) override { return true; }
  bool dequeue_able_i(const task_ptr &) override { return true; }

  // Takes the uuid's slot; false when another task holds it.
  bool call_able_i(const task_ptr &t) override
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mtx());
    return guard.locked() && compat_emplace(tasks(), t->uuid(), t.get()).second;
  }

  // A task turned back gives the slot back only if it holds it.
  void notify_break_i(const task_ptr &t) override
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mtx());
    if (!guard.locked())
      return;
    typename task_map::iterator const it = tasks().find(t->uuid());
    if (it != tasks().end() && it->second == t.get())
      tasks().erase(it);
  }

  void notify_enqueued_i(const task_ptr &) override {}
  void notify_dequeued_i(const task_ptr &) override {}

  void notify_finished_i(const task_ptr &t) override
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mtx());
    if (guard.locked())
      tasks().erase(t->uuid());
  }

  // Process-wide, one pair per task type, ready before their first use.
  static ACE_Thread_Mutex &mtx()
  {
    static ACE_Thread_Mutex mutex;
    return mutex;
  }
  static task_map &tasks()
  {
    static task_map map;
    return map;
  }
};

#endif
