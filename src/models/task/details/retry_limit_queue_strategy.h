#ifndef MODELS_TASK_DETAILS_RETRY_LIMIT_QUEUE_STRATEGY_H
#define MODELS_TASK_DETAILS_RETRY_LIMIT_QUEUE_STRATEGY_H

#include "models/task/details/queue_strategy.h"

#include <cstdint>
#include <ctime>

// Bounds how often a task is queued (its first run and retry_limit retries)
// and holds a retried task back until retry_interval seconds after it last
// finished.
template <typename TASK_TYPE>
class Retry_Limit_Queue_Strategy : public virtual Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;

  enum { DEFAULT_TASK_RETRY_LIMIT = 3 };

  Retry_Limit_Queue_Strategy() : retry_limit_(DEFAULT_TASK_RETRY_LIMIT), retry_interval_(0) {}
  virtual ~Retry_Limit_Queue_Strategy() {}

  void reset(unsigned retry_limit, unsigned retry_interval)
  {
    retry_limit_ = retry_limit;
    retry_interval_ = retry_interval;
  }

protected:
  // Asked before the enqueue is counted: a task is queued at most
  // retry_limit_ + 1 times.
  bool enqueue_able_i(const task_ptr &t) override { return t->enqueued_count() <= retry_limit_; }
  bool dequeue_able_i(const task_ptr &) override { return true; }
  void notify_enqueued_i(const task_ptr &) override {}
  void notify_dequeued_i(const task_ptr &) override {}
  void notify_finished_i(const task_ptr &) override {}

  bool call_able_i(const task_ptr &t) override
  {
    time_t const finished = t->last_finished_time();
    if (finished == 0)
      return true;
    return static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(finished) >=
           static_cast<int64_t>(retry_interval_);
  }

  bool retry_bounded_i() const override { return true; }

private:
  uint32_t retry_limit_;
  uint32_t retry_interval_;
};

#endif
