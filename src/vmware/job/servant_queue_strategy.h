#ifndef VMWARE_JOB_SERVANT_QUEUE_STRATEGY_H
#define VMWARE_JOB_SERVANT_QUEUE_STRATEGY_H

#include "models/task/details/global_task_mutex_queue_strategy.h"
#include "models/task/details/owner_limit_queue_strategy.h"
#include "models/task/details/retry_limit_queue_strategy.h"

// The admission policy of a VMware job's servant tasks: at most the job's
// channels in flight, at most limit_per_owner per ESXi host (the task's
// owner), never two tasks for one machine (the task's uuid) in the whole
// process nor in any other process of the agent host (the task's machine
// claim), and a task that asks to be tried again queued at most retry_limit
// more times, each attempt no sooner than retry_interval seconds after the
// last one finished. A task turned away for its machine waits in its queue
// as long as the other task runs, and the job's log is told for whom.
template <typename TASK_TYPE>
class Servant_Queue_Strategy : public Retry_Limit_Queue_Strategy<TASK_TYPE>,
                               public Owner_Limit_Queue_Strategy<TASK_TYPE>,
                               public Global_Task_Mutex_Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;
  typedef Retry_Limit_Queue_Strategy<TASK_TYPE> retry_part;
  typedef Owner_Limit_Queue_Strategy<TASK_TYPE> owner_part;
  typedef Global_Task_Mutex_Queue_Strategy<TASK_TYPE> global_part;

  // Queue order: the lowest task id first.
  struct Less
  {
    bool operator()(const task_ptr &a, const task_ptr &b) const { return a->id() > b->id(); }
  };

  ~Servant_Queue_Strategy() override {}

  // Set before the scheduler starts.
  void reset(int enqueue_limit, int in_flight_limit, unsigned retry_limit, unsigned retry_interval,
             unsigned per_host_limit)
  {
    Queue_Strategy<TASK_TYPE>::reset(enqueue_limit, in_flight_limit);
    retry_part::reset(retry_limit, retry_interval);
    owner_part::reset(per_host_limit);
  }

protected:
  bool enqueue_able_i(const task_ptr &t) override
  {
    return retry_part::enqueue_able_i(t) && owner_part::enqueue_able_i(t);
  }

  bool dequeue_able_i(const task_ptr &t) override
  {
    return retry_part::dequeue_able_i(t) && owner_part::dequeue_able_i(t);
  }

  void notify_enqueued_i(const task_ptr &t) override
  {
    retry_part::notify_enqueued_i(t);
    owner_part::notify_enqueued_i(t);
  }

  void notify_dequeued_i(const task_ptr &t) override
  {
    retry_part::notify_dequeued_i(t);
    owner_part::notify_dequeued_i(t);
  }

  void notify_finished_i(const task_ptr &t) override
  {
    retry_part::notify_finished_i(t);
    owner_part::notify_finished_i(t);
    t->release_machine();
    global_part::notify_finished_i(t);
  }

  // The machine's slot in the process is taken first, then its claim on
  // the host; a retry that must still wait, or a machine another process
  // runs a task for, gives the slot back at once, so another job's task for
  // the machine may run.
  bool call_able_i(const task_ptr &t) override
  {
    if (!global_part::call_able_i(t))
    {
      tell_process_holder(t);
      return false;
    }
    if (retry_part::call_able_i(t) && t->claim_machine())
      return true;
    global_part::notify_break_i(t);
    return false;
  }

  void notify_break_i(const task_ptr &t) override { global_part::notify_break_i(t); }

  bool retry_bounded_i() const override { return true; }

private:
  // The task that holds t's machine in this process lives as long as it
  // is in the map, which is read under the map's own lock.
  void tell_process_holder(const task_ptr &t)
  {
    std::string holder;
    {
      ACE_Guard<ACE_Thread_Mutex> guard(global_part::mtx());
      if (!guard.locked())
        return;
      typename global_part::task_map::const_iterator const it = global_part::tasks().find(t->uuid());
      if (it != global_part::tasks().end() && it->second != t.get())
        holder = it->second->doing();
    }
    t->wait_for(holder);
  }
};

#endif
