#ifndef HOST_RUNTIME_SIMPLE_REACTOR_H
#define HOST_RUNTIME_SIMPLE_REACTOR_H

#include <ace/OS_NS_Thread.h>
#include <ace/Time_Value.h>

#include <mutex>

class ACE_Event_Handler;
class ACE_Reactor;

// The host process's timer thread: one reactor whose event loop runs on a
// thread of its own, made on first use. Handlers scheduled on it are called
// there (handle_timeout), one at a time.
class Simple_Reactor
{
public:
  static Simple_Reactor *instance();
  // Ends the event loop, waits for its thread and removes the reactor.
  static void close_instance();

  // Calls handler->handle_timeout(now, arg) after delay, then every interval
  // (zero: once). The timer id, or -1 when the timer cannot be scheduled.
  long schedule_timer(ACE_Event_Handler *handler, const void *arg, const ACE_Time_Value &delay,
                      const ACE_Time_Value &interval = ACE_Time_Value::zero);
  // Cancels the timer; with dont_call_handle_close set the handler's
  // handle_close is not called. 1 when a timer was cancelled, 0 when none had
  // that id, -1 without a reactor.
  int cancel_timer(long timer_id, const void **arg = nullptr, int dont_call_handle_close = 1);

  ACE_Reactor *reactor() const { return reactor_; }

private:
  Simple_Reactor() = default;
  ~Simple_Reactor();
  Simple_Reactor(const Simple_Reactor &) = delete;
  Simple_Reactor &operator=(const Simple_Reactor &) = delete;

  bool start();

  std::mutex mutex_;
  ACE_Reactor *reactor_ = nullptr;
  ACE_thread_t tid_{};
};

#endif
