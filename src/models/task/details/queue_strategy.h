#ifndef MODELS_TASK_DETAILS_QUEUE_STRATEGY_H
#define MODELS_TASK_DETAILS_QUEUE_STRATEGY_H

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <ctime>
#include <memory>

class Queue_Strategy_Base
{
public:
  enum
  {
    DEFAULT_TASK_ENQUEUED_LIMIT = 1024,
    DEFAULT_TASK_DEQUEUED_LIMIT = 1024,
    // Retries of one task under a strategy whose parts set no retry bound
    // of their own: a task that keeps asking to run again must not cycle
    // forever.
    DEFAULT_TASK_RETRY_CEILING = 3
  };
};

template <typename TASK_TYPE>
class Queue_Strategy_Impl;

// The admission policy a scheduler consults: may a task be queued, may it
// leave its queue, may it start now; and what became of it (queued, handed
// out, turned back, finished). It counts the tasks queued and those in
// flight against two limits; the hooks (_i) add the policy of each part.
//
// The scheduler calls every public operation with its own lock held; this
// strategy's mutex comes second in the lock order and is held across the
// hooks, which therefore need no lock of their own for the strategy's data.
template <typename TASK_TYPE>
class Queue_Strategy : public Queue_Strategy_Base
{
public:
  typedef std::shared_ptr<TASK_TYPE> task_ptr;

  // Queue order: the task with the smallest id is on top.
  struct Less
  {
    bool operator()(const task_ptr &a, const task_ptr &b) const { return a->id() > b->id(); }
  };

  Queue_Strategy()
    : task_enqueued_(0),
      task_enqueued_limit_(DEFAULT_TASK_ENQUEUED_LIMIT),
      task_dequeued_(0),
      task_dequeued_limit_(DEFAULT_TASK_DEQUEUED_LIMIT)
  {
  }
  virtual ~Queue_Strategy() {}

  // The limits are set before the scheduler starts, so without a lock.
  void reset(int enqueue_limit, int dequeue_limit)
  {
    task_enqueued_limit_ = enqueue_limit;
    task_dequeued_limit_ = dequeue_limit;
  }
  void reset_enqueue_limit(int limit) { task_enqueued_limit_ = limit; }
  void reset_dequeue_limit(int limit) { task_dequeued_limit_ = limit; }

  bool enqueue_able(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked() || task_enqueued_ >= task_enqueued_limit_)
      return false;
    if (!retry_bounded_i() && t->enqueued_count() > static_cast<uint32_t>(DEFAULT_TASK_RETRY_CEILING))
      return false;
    return enqueue_able_i(t);
  }

  void notify_enqueued(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return;
    t->enqueued_count(t->enqueued_count() + 1);
    t->last_enqueue_time(time(nullptr));
    ++task_enqueued_;
    notify_enqueued_i(t);
  }

  bool dequeue_able(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked() || task_dequeued_ >= task_dequeued_limit_)
      return false;
    return dequeue_able_i(t);
  }

  bool call_able(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    return guard.locked() && call_able_i(t);
  }

  void notify_break(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (guard.locked())
      notify_break_i(t);
  }

  void notify_dequeued(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return;
    t->last_dequeue_time(time(nullptr));
    ++task_dequeued_;
    --task_enqueued_;
    notify_dequeued_i(t);
  }

  void notify_finished(const task_ptr &t)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked())
      return;
    t->last_finished_time(time(nullptr));
    --task_dequeued_;
    notify_finished_i(t);
  }

  // Tasks queued and not yet handed out (a task waiting for its retry
  // included).
  int task_enqueued_count()
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    return guard.locked() ? task_enqueued_ : 0;
  }

  // Tasks handed out and not yet finished.
  int task_dequeued_count()
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    return guard.locked() ? task_dequeued_ : 0;
  }

protected:
  friend class Queue_Strategy_Impl<TASK_TYPE>;

  virtual bool enqueue_able_i(const task_ptr &t) = 0;
  virtual bool dequeue_able_i(const task_ptr &t) = 0;
  virtual bool call_able_i(const task_ptr &) { return true; }
  virtual void notify_break_i(const task_ptr &) {}
  virtual void notify_enqueued_i(const task_ptr &t) = 0;
  virtual void notify_dequeued_i(const task_ptr &t) = 0;
  virtual void notify_finished_i(const task_ptr &t) = 0;
  // True when a part of this strategy sets its own bound on retries; the
  // others get DEFAULT_TASK_RETRY_CEILING.
  virtual bool retry_bounded_i() const { return false; }

private:
  int task_enqueued_;
  int task_enqueued_limit_;
  int task_dequeued_;
  int task_dequeued_limit_;
  ACE_Thread_Mutex mutex_;
};

#endif
