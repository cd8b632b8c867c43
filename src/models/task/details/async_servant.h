#ifndef MODELS_TASK_DETAILS_ASYNC_SERVANT_H
#define MODELS_TASK_DETAILS_ASYNC_SERVANT_H

#include "models/task/task_base.h"
#include "servant/servant.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

// The servant of one servant task: it hands the answer to the task, which
// judges it, and reports the task exactly once, on its answer or, failing
// that, when its channel closes. Both run on the worker's reactor thread.
template <typename TASK_TYPE>
class Async_Servant : public Servant
{
public:
  typedef std::shared_ptr<TASK_TYPE> task_ptr;
  typedef std::function<void(task_ptr &)> callback_type;

  Async_Servant(ACE_Log_Msg_Callback_var log_msg_callback, int flags)
    : Servant(std::move(log_msg_callback), flags)
  {
  }

  void task(const task_ptr &task) { task_ = task; }
  void callback(const callback_type &cb) { cb_ = cb; }
  bool has_callback() const { return static_cast<bool>(cb_); }

protected:
  int handle_input_i(JSON_RPC_Object_var response) override
  {
    if (task_)
      task_->error(judge(response));
    report();
    return 0;
  }

  // No answer came: the servant failed.
  int handle_close_i() override
  {
    if (!cb_)
      return 0;
    if (task_)
      task_->error(Task_Base::CODE_FAILED);
    report();
    return 0;
  }

private:
  // An answer the task cannot read fails the task and nothing else: the
  // reactor thread serves every other servant of the worker.
  Task_Base::Error judge(JSON_RPC_Object_var &response)
  {
    try
    {
      return task_->handle_input(response);
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to handle servant answer: %C\n"), e.what()));
      return Task_Base::CODE_FAILED;
    }
  }

  // The callback is cleared before it runs, so it can run only once.
  void report()
  {
    if (!cb_)
      return;
    callback_type cb = std::move(cb_);
    cb_ = nullptr;
    cb(task_);
  }

  task_ptr task_;
  callback_type cb_;
};

#endif
