#ifndef MODELS_TASK_BASIC_TASK_H
#define MODELS_TASK_BASIC_TASK_H

#include "models/task/task_base.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

template <typename TASK_TYPE>
class Task_Worker;

// What every scheduled task carries: its place in the queues (id, owner),
// its names, how often and when it was queued, handed out and finished, and
// its result. TASK_TYPE is the concrete task itself.
//
// The fields pass between threads only through the scheduler's lock or the
// worker's queue, so they need no lock of their own.
template <typename TASK_TYPE>
class Basic_Task : public Task_Base
{
public:
  typedef Task_Worker<TASK_TYPE> Worker;

  Basic_Task()
    : id_(0),
      weight_(0),
      enqueued_count_(0),
      last_dequeue_time_(0),
      last_enqueue_time_(0),
      last_finished_time_(0),
      worker_(nullptr),
      state_(STATE_INIT),
      error_(CODE_SUCCESS)
  {
  }

  // Given anew each time the task enters a queue; the smallest id of an
  // owner's queue goes first.
  int id() const { return id_; }
  void id(int id) { id_ = id; }

  int weight() const { return weight_; }
  void weight(int weight) { weight_ = weight; }

  const std::string &name() const { return name_; }
  void name(std::string name) { name_ = std::move(name); }

  // The scheduler keeps one queue per owner.
  const std::string &owner() const { return owner_; }
  void owner(std::string owner) { owner_ = std::move(owner); }

  // At most one task per uuid runs at a time under the process-wide part.
  const std::string &uuid() const { return uuid_; }
  void uuid(std::string uuid) { uuid_ = std::move(uuid); }

  uint32_t enqueued_count() const { return enqueued_count_; }
  void enqueued_count(uint32_t count) { enqueued_count_ = count; }

  time_t last_dequeue_time() const { return last_dequeue_time_; }
  void last_dequeue_time(time_t t) { last_dequeue_time_ = t; }

  time_t last_enqueue_time() const { return last_enqueue_time_; }
  void last_enqueue_time(time_t t) { last_enqueue_time_ = t; }

  time_t last_finished_time() const { return last_finished_time_; }
  void last_finished_time(time_t t) { last_finished_time_ = t; }

  Worker *worker() const { return worker_; }
  void worker(Worker *worker) { worker_ = worker; }

  Task_Base::State state() const { return state_; }
  void state(Task_Base::State state) { state_ = state; }

  Task_Base::Error error() const { return error_; }
  void error(Task_Base::Error error) { error_ = error; }

private:
  int id_;
  int weight_;
  std::string name_;
  std::string owner_;
  std::string uuid_;
  uint32_t enqueued_count_;
  time_t last_dequeue_time_;
  time_t last_enqueue_time_;
  time_t last_finished_time_;
  Worker *worker_;
  Task_Base::State state_;
  Task_Base::Error error_;
};

#endif
