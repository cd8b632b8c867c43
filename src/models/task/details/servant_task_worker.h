#ifndef MODELS_TASK_DETAILS_SERVANT_TASK_WORKER_H
#define MODELS_TASK_DETAILS_SERVANT_TASK_WORKER_H

#include "ace_ext/log_msg_callback_var.h"
#include "json_rpc/json_rpc_request.h"
#include "json_spirit/assign.h"
#include "models/servant/servant.h"
#include "models/task/details/async_servant.h"
#include "models/task/details/task_worker.h"
#include "servant/reactor_event_loop.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

// Turns each servant task into one JSON-RPC request to a newly started
// servant process. The pool thread starts the servant and sends the request;
// the answer, the task's judgement and the report come later on this
// worker's reactor thread "ServantMgr".
template <typename TASK_TYPE>
class Servant_Task_Worker : public Task_Worker<TASK_TYPE>
{
public:
  typedef typename Task_Worker<TASK_TYPE>::task_ptr task_ptr;
  typedef Async_Servant<TASK_TYPE> servant_type;

  Servant_Task_Worker()
  {
    reactor_.reset(make_reactor_event_loop(get_preferred_reactor_type(), tid_, "ServantMgr"));
  }

  ~Servant_Task_Worker() override
  {
    this->stop();
    if (reactor_)
    {
      reactor_->end_reactor_event_loop();
      ACE_Thread_Manager::instance()->join(tid_);
      reactor_.reset();
    }
  }

  // Every servant made afterwards logs through it.
  void log_msg_callback(ACE_Log_Msg_Callback_var callback) { log_msg_callback_ = std::move(callback); }

protected:
  int svc_i(task_ptr &task) override
  {
    ACE_Event_Handler_var holder = make_servant<servant_type>(log_msg_callback_, 0);
    if (!holder)
    {
      task->error(Task_Base::CODE_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create servant.\n")));
      report(task);
      return 0;
    }
    servant_type *servant = dynamic_cast<servant_type *>(holder.handler());
    servant->task(task);
    servant->callback(this->cb_);

    JSON_RPC_Object_var request(new (std::nothrow) JSON_RPC_Request);
    if (request.null())
    {
      errno = ENOMEM;
      task->error(Task_Base::CODE_FAILED);
      report(task);
      discard(holder, servant);
      return 0;
    }
    JSON_RPC_Request *rpc = static_cast<JSON_RPC_Request *>(request.get());
    task->method(rpc->method());
    task->param(json_spirit::to_new_object(rpc->params()));

    bool const called = task->init(*servant) && servant->call(request, reactor_.get());
    if (called)
    {
      // The servant belongs to the reactor now and may already be gone: the
      // holder must not touch it again.
      holder.release();
      return 0;
    }
    task->error(Task_Base::CODE_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call servant.\n")));
    if (servant->has_callback())
      report(task);
    discard(holder, servant);
    return 0;
  }

private:
  void report(task_ptr &task)
  {
    if (this->cb_)
      this->cb_(task);
  }

  // A servant whose call was never made is closed here: it reports nothing
  // more and frees itself.
  static void discard(ACE_Event_Handler_var &holder, servant_type *servant)
  {
    holder.release();
    servant->callback(nullptr);
    servant->close();
  }

  std::unique_ptr<ACE_Reactor> reactor_;
  ACE_thread_t tid_;
  ACE_Log_Msg_Callback_var log_msg_callback_;
};

#endif
