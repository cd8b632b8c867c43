#ifndef TESTS_TASKS_TEST_TASK_H
#define TESTS_TASKS_TEST_TASK_H

#include "models/task/thread_task.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A door a task waits at until the test opens it.
class Gate
{
public:
  void open()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks of a test did, in the order they did it.
class Journal
{
public:
  void started(const std::string &name)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(name);
    events_.push_back("start " + name);
    ++running_;
    if (running_ > max_running_)
      max_running_ = running_;
    cv_.notify_all();
  }
  void finished(const std::string &name)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("end " + name);
    --running_;
    cv_.notify_all();
  }
  std::vector<std::string> starts() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  std::vector<std::string> events() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int max_running() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_running_;
  }
  // Waits (a guard against a hang, not a measure) until the event happened.
  bool wait_for(const std::string &event, std::chrono::seconds limit = std::chrono::seconds(60))
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string &e : events_)
        if (e == event)
          return true;
      return false;
    });
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> starts_;
  std::vector<std::string> events_;
  int running_ = 0;
  int max_running_ = 0;
};

// A thread task that answers from a script, one result per run (the last
// one repeats), optionally waiting at a gate first.
class Test_Task : public Thread_Task<Test_Task>
{
public:
  Test_Task(Journal &journal, std::string name, std::string owner, std::vector<Task_Base::Error> results,
            Gate *gate = nullptr)
    : journal_(journal), results_(std::move(results)), gate_(gate)
  {
    this->name(std::move(name));
    this->owner(std::move(owner));
  }

  Task_Base::Error call() override
  {
    journal_.started(name());
    if (gate_ != nullptr)
      gate_->pass();
    Task_Base::Error const result =
        results_.empty() ? CODE_SUCCESS : results_[runs_ < results_.size() ? runs_ : results_.size() - 1];
    ++runs_;
    journal_.finished(name());
    return result;
  }

  size_t runs() const { return runs_; }

private:
  Journal &journal_;
  std::vector<Task_Base::Error> results_;
  Gate *gate_;
  size_t runs_ = 0;
};

#endif
