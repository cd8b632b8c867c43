/*
 * Builds an ACE reactor on a chosen implementation and starts a thread that runs its event loop.
 * Ownership moves step by step: the implementation goes to the reactor, the arguments go to the
 * new thread, and the reactor goes to the caller once that thread exists.
 */
#include "servant/reactor_event_loop.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread_Manager.h>

#include <pthread.h>

#include <memory>
#include <new>
#include <string>

namespace
{
  struct Event_Loop_Args
  {
    ACE_Reactor *reactor;
    std::string name;
  };

  ACE_THR_FUNC_RETURN run_event_loop(void *arg)
  {
    // The thread owns its arguments from here and frees them when the loop ends.
    std::unique_ptr<Event_Loop_Args> args(static_cast<Event_Loop_Args *>(arg));
    ::pthread_setname_np(::pthread_self(), args->name.substr(0, 15).c_str());
    // The thread that built the reactor is its first owner, and a select reactor refuses to handle
    // events on any other, so ownership must move before the loop starts.
    args->reactor->owner(ACE_Thread::self());
    args->reactor->run_reactor_event_loop();
    return 0;
  }

  ACE_Reactor_Impl *make_implementation(Reactor_Type type)
  {
    switch (type)
    {
    case REACTOR_TYPE_SELECT:
      return new (std::nothrow) ACE_Select_Reactor;
    case REACTOR_TYPE_DEV_POLL:
      return new (std::nothrow) ACE_Dev_Poll_Reactor;
    case REACTOR_TYPE_TP:
    default:
      return new (std::nothrow) ACE_TP_Reactor;
    }
  }
}

Reactor_Type get_preferred_reactor_type()
{
  return REACTOR_TYPE_TP;
}

ACE_Reactor *make_reactor_event_loop(Reactor_Type type, ACE_thread_t &tid, const char *name)
{
  ACE_Reactor_Impl *implementation = make_implementation(type);
  if (implementation == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create reactor implementation.\n")));
    return nullptr;
  }
  // Passing true makes the reactor delete the implementation with itself; only when this
  // allocation fails must it be deleted by hand.
  std::unique_ptr<ACE_Reactor> reactor(new (std::nothrow) ACE_Reactor(implementation, true));
  if (!reactor)
  {
    delete implementation;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create reactor.\n")));
    return nullptr;
  }
  Event_Loop_Args *args = new (std::nothrow) Event_Loop_Args{reactor.get(), name != nullptr ? name : ""};
  if (args == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create reactor event loop.\n")));
    return nullptr;
  }
  if (ACE_Thread_Manager::instance()->spawn(run_event_loop, args, THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED,
                                            &tid) == -1)
  {
    // No thread took the arguments, so they are still ours to free.
    delete args;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to spawn reactor event loop thread: %m.\n")));
    return nullptr;
  }
  return reactor.release();
}
