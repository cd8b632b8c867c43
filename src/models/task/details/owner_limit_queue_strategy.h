#ifndef MODELS_TASK_DETAILS_OWNER_LIMIT_QUEUE_STRATEGY_H
#define MODELS_TASK_DETAILS_OWNER_LIMIT_QUEUE_STRATEGY_H

#include "models/task/details/queue_strategy.h"

#include <cstdint>
#include <map>
#include <string>

// Limits the tasks of one owner that are handed out and not yet finished.
// A task held back by it stays on top of its owner's queue; other owners
// keep flowing.
template <typename TASK_TYPE>
class Owner_Limit_Queue_Strategy : public virtual Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;

  enum { DEFAULT_TASK_LIMIT_PER_OWNER = 3 };

  Owner_Limit_Queue_Strategy() : limit_per_owner_(DEFAULT_TASK_LIMIT_PER_OWNER) {}
  virtual ~Owner_Limit_Queue_Strategy() {}

  void reset(unsigned limit_per_owner) { limit_per_owner_ = limit_per_owner; }

protected:
  bool enqueue_able_i(const task_ptr &) override { return true; }

  bool dequeue_able_i(const task_ptr &t) override
  {
    return running_tasks_[t->owner()] < static_cast<int>(limit_per_owner_);
  }

  void notify_enqueued_i(const task_ptr &) override {}
  void notify_dequeued_i(const task_ptr &t) override { ++running_tasks_[t->owner()]; }
  void notify_finished_i(const task_ptr &t) override { --running_tasks_[t->owner()]; }

private:
  uint32_t limit_per_owner_;
  std::map<std::string, int> running_tasks_;
};

#endif
