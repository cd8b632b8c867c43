/*
 * Joins several admission rules into one: a task passes a test only when no part refuses it, and
 * each event goes to every part. The scheduler enters through the base class's public operations,
 * which hold this object's mutex while the hooks here run. With no parts, only the base limits and
 * default retry ceiling apply.
 */
#ifndef MODELS_TASK_DETAILS_QUEUE_STRATEGY_IMPL_H
#define MODELS_TASK_DETAILS_QUEUE_STRATEGY_IMPL_H

#include "models/task/details/queue_strategy.h"
#include "zolm/check_macros.h"

#include <memory>
#include <utility>
#include <vector>

// A strategy made of parts added at run time. Only this strategy's counters,
// limits and mutex apply: it calls the hooks of its parts, in the order they
// were added, and never their public operations.
template <typename TASK_TYPE>
class Queue_Strategy_Impl : public Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;
  typedef typename Queue_Strategy<TASK_TYPE>::Less Less;
  typedef std::unique_ptr<Queue_Strategy<TASK_TYPE>> Queue_Strategy_Ptr;

  virtual ~Queue_Strategy_Impl() {}

  // Takes ownership without locking, so parts are added before the scheduler starts.
  bool add_strategy(Queue_Strategy_Ptr strategy)
  {
    ZOLM_RETURN_VAL_IF_NULL(strategy, false);
    strategies_.push_back(std::move(strategy));
    return true;
  }

protected:
  bool enqueue_able_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      if (!part->enqueue_able_i(t))
        return false;
    return true;
  }

  bool dequeue_able_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      if (!part->dequeue_able_i(t))
        return false;
    return true;
  }

  // An earlier part may already have taken a uuid's slot when a later one refuses; the scheduler's
  // notify_break then releases it.
  bool call_able_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      if (!part->call_able_i(t))
        return false;
    return true;
  }

  // Also reaches parts that were never asked, so each must give back only what it holds.
  void notify_break_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      part->notify_break_i(t);
  }

  void notify_enqueued_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      part->notify_enqueued_i(t);
  }

  void notify_dequeued_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      part->notify_dequeued_i(t);
  }

  void notify_finished_i(const task_ptr &t) override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      part->notify_finished_i(t);
  }

  // One bounded part lifts the default ceiling: with a retry_limit of 5, a task may be queued 6
  // times instead of 4.
  bool retry_bounded_i() const override
  {
    for (const Queue_Strategy_Ptr &part : strategies_)
      if (part->retry_bounded_i())
        return true;
    return false;
  }

private:
  std::vector<Queue_Strategy_Ptr> strategies_;
};

#endif
