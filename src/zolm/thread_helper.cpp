/*
 * Starts a thread through ACE's thread manager and holds the spawner until that thread has copied
 * what it needs. spawn() publishes an event on its own stack through _started and waits;
 * thread_function runs the start hook, copies the callable, signals, and only then calls it. A
 * joinable thread is tracked by _tid and the _running flag.
 */
#include "zolm/thread_helper.h"

#include "zolm/check_macros.h"

#include <ace/Event.h>

#include <new>

Thread_Helper::Thread_Helper(int flag, int priority)
  : _tid(ACE_OS::NULL_thread),
    _running(new (std::nothrow) std::atomic<bool>(false)),
    _started(nullptr),
    _flag(flag),
    _priority(priority)
{
}

Thread_Helper::~Thread_Helper()
{
  // Must precede the reset: a joinable thread clears the flag through a raw pointer when its
  // callable returns.
  join();
  _running.reset();
  _function = nullptr;
}

void Thread_Helper::join()
{
  if (!exists())
    return;
  ACE_Thread_Manager::instance()->join(_tid);
  _tid = ACE_OS::NULL_thread;
}

bool Thread_Helper::exists() const
{
  return !ACE_OS::thr_equal(_tid, ACE_OS::NULL_thread);
}

bool Thread_Helper::running() const
{
  return exists() && _running && _running->load();
}

int Thread_Helper::spawn()
{
  ZOLM_RETURN_VAL_IF_NULL(_running, -1);

  // Auto-reset, not signalled.
  ACE_Event started(0, 0);
  _started = &started;

  int result = -1;
  if (ACE_BIT_ENABLED(_flag, THR_DETACHED))
  {
    // A detached thread is never joined, so its id is kept out of _tid.
    ACE_thread_t detached_id = ACE_OS::NULL_thread;
    result = ACE_Thread_Manager::instance()->spawn(thread_function, this, _flag, &detached_id,
                                                   nullptr, _priority, -1, nullptr);
  }
  else
  {
    // Tests and claims the flag in one step, so two simultaneous calls cannot both pass.
    bool const already_running = _running->exchange(true);
    if (already_running)
    {
      _started = nullptr;
      ZOLM_RETURN_VAL_IF_TRUE(already_running, -1);
    }
    result = ACE_Thread_Manager::instance()->spawn(thread_function, this, _flag, &_tid, nullptr,
                                                   _priority, -1, nullptr);
    if (result < 0)
    {
      // No thread will clear the flag after a failed start; left set, it would refuse later
      // spawns.
      _running->store(false);
      _tid = ACE_OS::NULL_thread;
    }
  }

  // After a failure nobody would signal, and the wait would never end.
  if (result >= 0)
    started.wait();
  _started = nullptr;
  return result;
}

ACE_THR_FUNC_RETURN Thread_Helper::thread_function(void *arg)
{
  Thread_Helper *self = static_cast<Thread_Helper *>(arg);
  self->handle_starting();
  // Everything the thread needs is copied before the spawner is released:
  // after the signal the helper may already be gone.
  std::function<void()> function = self->_function;
  std::atomic<bool> *running = ACE_BIT_ENABLED(self->_flag, THR_DETACHED) ? nullptr : self->_running.get();
  if (self->_started != nullptr)
    self->_started->signal();
  if (function)
    function();
  if (running != nullptr)
    running->store(false);
  return 0;
}
