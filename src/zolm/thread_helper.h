#ifndef ZOLM_THREAD_HELPER_H
#define ZOLM_THREAD_HELPER_H

#include <ace/Thread_Manager.h>
#include <ace/Event.h>
#include <ace/OS_NS_Thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>



// One thread running a bound callable. spawn() returns only once the new
// thread has copied the callable and started, so a caller never sees a
// half-started thread and may drop a detached helper right after spawn().
//
// A joinable helper holds at most one thread: spawning while it runs is
// refused, spawning after it ended joins it first, and the destructor joins.
// A detached helper tracks none of its threads.
class Thread_Helper
{
public:
  Thread_Helper(int flag, int priority);
  virtual ~Thread_Helper();

  Thread_Helper(const Thread_Helper &) = delete;
  Thread_Helper &operator=(const Thread_Helper &) = delete;

  // Waits for the joinable thread, when there is one.
  void join();
  bool exists() const;
  bool running() const;

  ACE_thread_t tid() const { return _tid; }
  long flag() const { return _flag; }
  void flag(long flag) { _flag = flag; }
  long priority() const { return _priority; }
  void priority(long priority) { _priority = priority; }

  // Runs callable(args...) on a new thread; -1 while the previous joinable
  // thread still runs (the stored callable is then left alone).
  template <typename F, typename... Args>
  int spawn(F &&callable, Args &&...args)
  {
    if (running())
      return -1;
    join();
    _function = std::bind(std::forward<F>(callable), std::forward<Args>(args)...);
    return spawn();
  }

  // Runs the stored callable on a new thread.
  int spawn();

protected:
  // Called first on the new thread; a derived helper may prepare the thread here.
  virtual void handle_starting() {}

private:
  static ACE_THR_FUNC_RETURN thread_function(void *arg);

  ACE_thread_t _tid;
  std::function<void()> _function;
  std::unique_ptr<std::atomic<bool>> _running;
  ACE_Event *_started;
  long _flag;
  long _priority;
};

#endif
