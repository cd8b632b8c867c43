#ifndef SERVANT_REACTOR_EVENT_LOOP_H
#define SERVANT_REACTOR_EVENT_LOOP_H

#include <ace/OS_NS_Thread.h>

class ACE_Reactor;

// Reactor implementations a reactor event loop can run on.
enum Reactor_Type
{
  REACTOR_TYPE_SELECT = 0,
  REACTOR_TYPE_TP = 1,
  REACTOR_TYPE_DEV_POLL = 2
};

// The implementation this host runs its event loops on: the thread-pool
// reactor, which lets other threads register and remove handlers while the
// loop waits.
Reactor_Type get_preferred_reactor_type();

// A new reactor whose event loop runs on a new joinable thread of
// ACE_Thread_Manager::instance(), named after name (cut to the 15 characters
// a thread name holds); tid is that thread. The caller ends the loop with
// end_reactor_event_loop, joins tid and deletes the reactor. Null, with a log
// line, when the reactor or its thread cannot be made.
ACE_Reactor *make_reactor_event_loop(Reactor_Type type, ACE_thread_t &tid, const char *name);

#endif
