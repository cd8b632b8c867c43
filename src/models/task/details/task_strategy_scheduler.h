#ifndef MODELS_TASK_DETAILS_TASK_STRATEGY_SCHEDULER_H
#define MODELS_TASK_DETAILS_TASK_STRATEGY_SCHEDULER_H

#include "models/task/task_base.h"

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Policy.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

// The dispatcher under every parallel activity: one first-in-first-out queue
// per owner, a strategy that admits tasks, a worker pool that runs them, and
// a thread of its own that makes passes over the queues until nothing is
// queued or running, or the stop callback says so.
//
// A pass visits the owners in ascending byte order and looks at the top task
// of each only, so it starts at most one task per owner. Passes follow one
// another at once as long as the last one started a task, so a run reaches
// its limits without waiting for completions; the scheduler then wakes at
// each completion and otherwise every SLEEP_INTERVAL seconds. A task
// enqueued while the scheduler runs waits for the next wake-up.
//
// Use: construct; start the worker's threads through worker(); set the
// strategy's limits through strategy(); register_stop_callback;
// enqueue_task each task; activate; wait; destroy.
template <typename TASK_TYPE, typename WORKER_TYPE, typename STRATEGY_TYPE>
class Task_Strategy_Scheduler : public ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>
{
public:
  enum
  {
    SLEEP_INTERVAL = 3,
    THREAD_NUM = 1
  };

  typedef std::shared_ptr<TASK_TYPE> task_ptr;
  typedef std::priority_queue<task_ptr, std::vector<task_ptr>, typename STRATEGY_TYPE::Less> owner_queue;
  typedef std::map<std::string, owner_queue> queue_type;
  typedef std::function<bool()> stop_callback_type;
  typedef std::function<void()> exit_callback_type;

  Task_Strategy_Scheduler()
    : id_(0),
      stopped_(false),
      enqueued_count_(0),
      succeeded_count_(0),
      failed_count_(0),
      avail_cond_(mutex_)
  {
    worker_.register_callback([this](task_ptr &task) { complete_callback(task); });
  }

  WORKER_TYPE &worker() { return worker_; }
  STRATEGY_TYPE &strategy() { return strategy_; }

  // Asked once per wake-up (before its passes) on the scheduler thread, with
  // the scheduler's lock
  // held (it must not call back into the scheduler); its first true answer
  // stays in force. Set before activate: no lock is taken.
  void register_stop_callback(stop_callback_type callback) { stop_callback_ = std::move(callback); }
  // Run once when the run ends, before the final count.
  void register_exit_callback(exit_callback_type callback) { exit_callback_ = std::move(callback); }

  // Queues a task behind the waiting tasks of its owner; false when the
  // strategy refuses it (logged) or the run has stopped (silent).
  bool enqueue_task(task_ptr &task)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return false;
    bool const queued = enqueue_task_i(task, false);
    if (queued)
      ++enqueued_count_;
    return queued;
  }

  // Starts the scheduler thread; 0 on success, negative on failure.
  int activate() { return ACE_Task_Base::activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, THREAD_NUM); }

  uint32_t enqueued_count() const { return enqueued_count_; }
  uint32_t succeeded_count() const { return succeeded_count_; }
  uint32_t failed_count() const { return failed_count_; }
  // True once the run has ended with every accepted task succeeded.
  bool succeeded() const { return stopped_ && succeeded_count_ == enqueued_count_; }

  int svc() override
  {
    svc_i();
    // Without the lock: pool threads still report while the pool drains.
    worker_.stop();
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return 0;
    // Servant answers come on another thread after the pool has ended.
    while (strategy_.task_dequeued_count() >= 1)
      wait_for_completion();
    if (exit_callback_)
      exit_callback_();
    uint32_t const enqueued = enqueued_count_, succeeded = succeeded_count_, failed = failed_count_;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Enqueued: %u, succeeded: %u, failed: %u, pending: %u.\n"), enqueued, succeeded,
               failed, enqueued - succeeded - failed));
    stopped_ = true;
    return 0;
  }

  // The result of one task, from the thread that finished it.
  void complete_callback(task_ptr &task)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return;
    strategy_.notify_finished(task);
    switch (task->error())
    {
    case Task_Base::CODE_SUCCESS:
      ++succeeded_count_;
      log_task("Task succeeded, id: %d, name: %C, count: %d.\n", task);
      break;
    case Task_Base::CODE_FAILED:
      ++failed_count_;
      log_task("Task failed, id: %d, name: %C, count: %d.\n", task);
      break;
    case Task_Base::CODE_FAILED_RETRY:
      log_task("Task failed, id: %d, name: %C, count: %d, enqueuing again.\n", task);
      // Counted by its final outcome only.
      if (!enqueue_task_i(task, false))
        ++failed_count_;
      break;
    default:
      break;
    }
    avail_cond_.signal();
  }

private:
  static void log_task(const char *format, const task_ptr &task)
  {
    ACE_DEBUG((LM_DEBUG, format, task->id(), task->name().c_str(), static_cast<int>(task->enqueued_count())));
  }

  // With mutex_ held. Every entry into a queue gives the task a new, larger
  // id, so it goes behind the tasks already waiting under its owner. A
  // silent entry (a task turned back before its start) bypasses the
  // strategy and its counters.
  bool enqueue_task_i(task_ptr &task, bool silence)
  {
    if (stopped_)
      return false;
    task->id(static_cast<int>(++id_));
    if (silence)
    {
      queue_[task->owner()].push(task);
      return true;
    }
    task->error(Task_Base::CODE_SUCCESS);
    if (!strategy_.enqueue_able(task))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enqueue task, id: %d, name: %C, count: %d.\n"), task->id(),
                 task->name().c_str(), static_cast<int>(task->enqueued_count())));
      return false;
    }
    strategy_.notify_enqueued(task);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Enqueueing task, id: %d, name: %C, owner: %C, count: %d.\n"), task->id(),
               task->name().c_str(), task->owner().c_str(), static_cast<int>(task->enqueued_count())));
    queue_[task->owner()].push(task);
    return true;
  }

  // The dispatch loop; holds mutex_ except while it sleeps.
  int svc_i()
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return 0;
    for (;;)
    {
      if (stopped())
        return 0;
      int const queued = strategy_.task_enqueued_count();
      if (queued <= 0 && strategy_.task_dequeued_count() <= 0)
        return 0;
      // Back to back while a pass starts something: one pass per wake-up
      // would let a run of one owner grow by one task per completion or
      // per SLEEP_INTERVAL. Each repeat hands out a task, so this ends.
      while (queued > 0 && dispatch_pass() > 0)
        ;
      wait_for_completion();
    }
  }

  // One task at most per owner: the top of each queue, if the strategy lets
  // it out and lets it start. The tasks that left their queues (handed out,
  // or refused by the worker and failed).
  int dispatch_pass()
  {
    int started = 0;
    for (typename queue_type::iterator it = queue_.begin(); it != queue_.end(); ++it)
    {
      owner_queue &queue = it->second;
      if (queue.empty())
        continue;
      task_ptr task = queue.top();
      if (!strategy_.dequeue_able(task))
        continue;
      queue.pop();
      if (!strategy_.call_able(task))
      {
        strategy_.notify_break(task);
        enqueue_task_i(task, true);
        continue;
      }
      strategy_.notify_dequeued(task);
      if (!worker_.enqueue(task))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enqueue task to worker, id: %d, name: %C, count: %d.\n"),
                   task->id(), task->name().c_str(), static_cast<int>(task->enqueued_count())));
        task->error(Task_Base::CODE_FAILED);
        strategy_.notify_finished(task);
      }
      ++started;
    }
    return started;
  }

  // Sleeps until a completion signals or SLEEP_INTERVAL seconds pass.
  void wait_for_completion()
  {
    ACE_Time_Value const deadline = ACE_OS::gettimeofday() + ACE_Time_Value(SLEEP_INTERVAL);
    avail_cond_.wait(&deadline);
  }

  // With mutex_ held: the latched stop test.
  bool stopped()
  {
    if (stopped_)
      return true;
    if (!stop_callback_)
      return false;
    bool const stop = stop_callback_();
    stopped_ = stop;
    return stop;
  }

  uint32_t id_;
  std::atomic<bool> stopped_;
  std::atomic<uint32_t> enqueued_count_;
  std::atomic<uint32_t> succeeded_count_;
  std::atomic<uint32_t> failed_count_;
  stop_callback_type stop_callback_;
  exit_callback_type exit_callback_;
  ACE_Thread_Mutex mutex_;
  ACE_Condition_Thread_Mutex avail_cond_;
  queue_type queue_;
  WORKER_TYPE worker_;
  STRATEGY_TYPE strategy_;
};

#endif
