/*
 * Runs timers on one shared reactor that is made when the first timer is scheduled, not when
 * instance() is called. instance_mutex guards the singleton pointer, while each object's mutex_
 * guards making and using its reactor. After close_instance a pointer obtained earlier is
 * dangling, but instance() makes a new object.
 */
#include "runtime/simple_reactor.h"

#include "servant/reactor_event_loop.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

namespace
{
  std::mutex instance_mutex;
  Simple_Reactor *the_instance = nullptr;
}

Simple_Reactor *Simple_Reactor::instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  // With nothrow, a failed allocation gives null, and the next call tries again.
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Simple_Reactor;
  return the_instance;
}

void Simple_Reactor::close_instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  delete the_instance;
  the_instance = nullptr;
}

Simple_Reactor::~Simple_Reactor()
{
  if (reactor_ == nullptr)
    return;
  // The order matters: the loop is told to end and its thread joined before the reactor it runs on
  // is deleted.
  reactor_->end_reactor_event_loop();
  ACE_Thread_Manager::instance()->join(tid_);
  delete reactor_;
}

// Called with mutex_ held, so two first timers cannot make two reactors. After a failure reactor_
// stays null and the next call retries.
bool Simple_Reactor::start()
{
  if (reactor_ == nullptr)
    reactor_ = make_reactor_event_loop(get_preferred_reactor_type(), tid_, "SimpleReactor");
  return reactor_ != nullptr;
}

long Simple_Reactor::schedule_timer(ACE_Event_Handler *handler, const void *arg, const ACE_Time_Value &delay,
                                    const ACE_Time_Value &interval)
{
  std::lock_guard<std::mutex> guard(mutex_);
  if (!start())
    return -1;
  return reactor_->schedule_timer(handler, arg, delay, interval);
}

int Simple_Reactor::cancel_timer(long timer_id, const void **arg, int dont_call_handle_close)
{
  std::lock_guard<std::mutex> guard(mutex_);
  if (reactor_ == nullptr)
    return -1;
  return reactor_->cancel_timer(timer_id, arg, dont_call_handle_close);
}
