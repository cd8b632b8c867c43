#ifndef JSON_RPC_JSON_RPC_THREAD_HANDLER_H
#define JSON_RPC_JSON_RPC_THREAD_HANDLER_H

#include "json_rpc/json_rpc_handler.h"

#include <condition_variable>
#include <mutex>

// A handler whose requests may take long (vSphere sessions, remote calls):
// handle gives each message a worker thread of its own, so the host's
// dispatch thread goes on reading the channel. The worker holds the channel
// strongly while it serves; a channel that is already gone when the worker
// starts gets nothing.
class JSON_RPC_Thread_Handler : public JSON_RPC_Handler
{
public:
  ~JSON_RPC_Thread_Handler() override;

  // Waits for the workers still running.
  int fini() override;

  // Starts the worker and returns at once: 0 when it started, -1 (with a log
  // line) when no thread could be made, in which case the message is served
  // on the calling thread instead, so that it is still answered.
  int handle(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override;
  // Serves the message on the calling thread.
  int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override;

  // Blocks until no worker of this handler runs.
  void wait_workers();

protected:
  virtual int handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object) = 0;

private:
  void serve(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object);

  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned int running_ = 0;
};

#endif
