#ifndef MODELS_TASK_THREAD_TASK_SCHEDULER_H
#define MODELS_TASK_THREAD_TASK_SCHEDULER_H

#include "models/task/details/global_task_mutex_queue_strategy.h"
#include "models/task/details/owner_limit_queue_strategy.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/retry_limit_queue_strategy.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "models/task/details/thread_task_worker.h"
#include "models/task/thread_task.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

// Work that is a parameter record plus one function: every record enqueued
// becomes a task that runs the function given to activate on a pool thread.
// Options add parts to the strategy before activate.
template <typename PARAMS_TYPE>
class Thread_Task_Scheduler
{
public:
  typedef std::shared_ptr<PARAMS_TYPE> Params_Ptr;
  typedef std::function<Task_Base::Error(const Params_Ptr &)> Worker;

  class Thread_Task_Impl : public Thread_Task<Thread_Task_Impl>
  {
  public:
    Thread_Task_Impl(Thread_Task_Scheduler &self, Params_Ptr params) : self_(self), params_(std::move(params)) {}

    Task_Base::Error call() override { return self_.worker_(params_); }

    const Params_Ptr &params() const { return params_; }

  private:
    Thread_Task_Scheduler &self_;
    Params_Ptr params_;
  };

  typedef std::shared_ptr<Thread_Task_Impl> Task_var;
  typedef Task_Strategy_Scheduler<Thread_Task_Impl, Thread_Task_Worker<Thread_Task_Impl>,
                                  Queue_Strategy_Impl<Thread_Task_Impl>>
      Scheduler;

  // The in-flight limit stays at its default until activate.
  explicit Thread_Task_Scheduler(int queue_capacity) { scheduler_.strategy().reset_enqueue_limit(queue_capacity); }

  // A task asking for a retry is queued again at most retry_times times, each
  // time no sooner than retry_interval seconds after it last finished.
  bool enable_retry(unsigned retry_times, unsigned retry_interval)
  {
    std::unique_ptr<Retry_Limit_Queue_Strategy<Thread_Task_Impl>> part =
        std::make_unique<Retry_Limit_Queue_Strategy<Thread_Task_Impl>>();
    part->reset(retry_times, retry_interval);
    return scheduler_.strategy().add_strategy(std::move(part));
  }

  // At most limit tasks of one owner run at once.
  bool enable_owner_limit(unsigned limit)
  {
    std::unique_ptr<Owner_Limit_Queue_Strategy<Thread_Task_Impl>> part =
        std::make_unique<Owner_Limit_Queue_Strategy<Thread_Task_Impl>>();
    part->reset(limit);
    return scheduler_.strategy().add_strategy(std::move(part));
  }

  // At most one task per uuid runs at once in the whole process.
  bool enable_global_mutex()
  {
    return scheduler_.strategy().add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Thread_Task_Impl>>());
  }

  bool register_stop_callback(std::function<bool()> callback)
  {
    scheduler_.register_stop_callback(std::move(callback));
    return true;
  }

  // Makes and queues one task; owner, name and uuid are taken only when
  // given and not empty. An empty owner is the shared queue of the empty key.
  bool enqueue_task(Params_Ptr params, const char *task_owner, int task_weight, const char *task_name,
                    const char *task_uuid)
  {
    return static_cast<bool>(enqueue_task_i(std::move(params), task_owner, task_weight, task_name, task_uuid));
  }

  bool activate(int n_worker_threads, Worker worker)
  {
    ZOLM_RETURN_VAL_IF_LT(n_worker_threads, 1, false);
    ZOLM_RETURN_VAL_IF_TRUE(worker_, false);
    worker_ = std::move(worker);
    scheduler_.strategy().reset_dequeue_limit(n_worker_threads);
    if (scheduler_.worker().activate(n_worker_threads) < 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate thread pool worker, errno=%d.\n"), errno));
      return false;
    }
    if (scheduler_.activate() < 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate thread pool scheduler, errno=%d.\n"), errno));
      return false;
    }
    return true;
  }

  // Joins the scheduler thread: true once the run has ended.
  bool wait() { return scheduler_.wait() == 0; }

  bool is_running() { return scheduler_.thr_count() > 0; }
  uint64_t succeeded_count() const { return scheduler_.succeeded_count(); }
  uint64_t failed_count() const { return scheduler_.failed_count(); }

private:
  Task_var enqueue_task_i(Params_Ptr params, const char *task_owner, int task_weight, const char *task_name,
                          const char *task_uuid)
  {
    ZOLM_RETURN_VAL_IF_NULL(params, Task_var());
    Task_var task = std::make_shared<Thread_Task_Impl>(*this, std::move(params));
    task->weight(task_weight);
    if (task_owner != nullptr && *task_owner != '\0')
      task->owner(task_owner);
    if (task_name != nullptr && *task_name != '\0')
      task->name(task_name);
    if (task_uuid != nullptr && *task_uuid != '\0')
      task->uuid(task_uuid);
    return scheduler_.enqueue_task(task) ? task : Task_var();
  }

  Worker worker_;
  Scheduler scheduler_;
};

#endif
