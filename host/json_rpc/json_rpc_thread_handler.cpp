/*
 * Serves each message on a detached thread and counts those at work in running_, under mutex_.
 * handle raises the count, serve lowers it when done, and wait_workers sleeps on idle_ until it is
 * zero.
 */
#include "json_rpc/json_rpc_thread_handler.h"

#include <ace/Log_Msg.h>

#include <system_error>
#include <thread>

JSON_RPC_Thread_Handler::~JSON_RPC_Thread_Handler()
{
  // A worker still running would call into a destroyed object.
  wait_workers();
}

int JSON_RPC_Thread_Handler::fini()
{
  wait_workers();
  return 0;
}

int JSON_RPC_Thread_Handler::handle(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  {
    // Counted before the thread starts; otherwise wait_workers could see zero while a worker was
    // about to run.
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  try
  {
    // The lambda copies both pointers, as the thread may outlast this call's parameters.
    std::thread([this, channel, object]() { serve(channel, object); }).detach();
    return 0;
  }
  catch (const std::system_error &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start JSON-RPC worker thread: %C\n"), e.what()));
  }
  // serve also takes back the count raised above, so this path stays balanced.
  serve(channel, object);
  return -1;
}

int JSON_RPC_Thread_Handler::handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  JSON_RPC_Channel_Ptr strong(channel);
  if (strong.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("JSON-RPC channel closed before the message was served.\n")));
    return -1;
  }
  return handle_object_i(strong, object);
}

void JSON_RPC_Thread_Handler::wait_workers()
{
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void JSON_RPC_Thread_Handler::serve(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  int const result = handle_object(channel, object);
  handle_object_post(channel, object, result);
  std::lock_guard<std::mutex> lock(mutex_);
  // Notifying under the lock keeps a waiter from returning before notify_all is done with idle_.
  if (--running_ == 0)
    idle_.notify_all();
}
