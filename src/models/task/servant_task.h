#ifndef MODELS_TASK_SERVANT_TASK_H
#define MODELS_TASK_SERVANT_TASK_H

#include "json_rpc/json_rpc_object.h"
#include "json_spirit/json_spirit_value.h"
#include "models/task/basic_task.h"

#include <string>

class Servant;

// A task done as one asynchronous JSON-RPC call to a servant process. The
// worker asks, in this order: method and param for the request, init to
// prepare the servant (which program, which environment); the answer later
// reaches handle_input on the worker's reactor thread, which judges it.
template <typename TASK_TYPE>
class Servant_Task : public Basic_Task<TASK_TYPE>
{
public:
  virtual ~Servant_Task() {}

  // False: the call is not made and the task fails.
  virtual bool init(Servant &servant) = 0;
  virtual void method(std::string &method) = 0;
  virtual void param(json_spirit::Object &param) = 0;
  // The servant's answer (a result or an error answer) as one of the three
  // task results.
  virtual Task_Base::Error handle_input(JSON_RPC_Object_var response) = 0;
};

#endif
