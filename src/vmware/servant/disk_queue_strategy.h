#ifndef VMWARE_SERVANT_DISK_QUEUE_STRATEGY_H
#define VMWARE_SERVANT_DISK_QUEUE_STRATEGY_H

#include "models/task/details/queue_strategy.h"

// The order of a backup run's disk parts: only the queued and in-flight
// limits apply, and parts start in the order they were queued.
template <typename TASK_TYPE>
class Disk_Queue_Strategy : public Queue_Strategy<TASK_TYPE>
{
public:
  typedef typename Queue_Strategy<TASK_TYPE>::task_ptr task_ptr;

  struct Less
  {
    bool operator()(const task_ptr &a, const task_ptr &b) const { return b->id() < a->id(); }
  };

  Disk_Queue_Strategy() {}
  ~Disk_Queue_Strategy() override {}

  void reset(int task_enqueued_limit, int task_dequeued_limit)
  {
    Queue_Strategy<TASK_TYPE>::reset(task_enqueued_limit, task_dequeued_limit);
  }

protected:
  bool enqueue_able_i(const task_ptr &) override { return true; }
  bool dequeue_able_i(const task_ptr &) override { return true; }
  void notify_enqueued_i(const task_ptr &) override {}
  void notify_dequeued_i(const task_ptr &) override {}
  void notify_finished_i(const task_ptr &) override {}
};

#endif
