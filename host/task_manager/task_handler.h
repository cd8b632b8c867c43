#ifndef TASK_MANAGER_TASK_HANDLER_H
#define TASK_MANAGER_TASK_HANDLER_H

#include "json_spirit/json_spirit_value.h"

#include <memory>
#include <string>

// The code behind one type of task of the task manager. execute runs on a
// thread of the task manager, once per submitted task of that type.
class Task_Handler
{
public:
  virtual ~Task_Handler();

  virtual bool open();
  virtual bool close();
  // task is the submitted object ({"type": ..., "data": ...}); result is the
  // task's own record, which the manager keeps with its state.
  virtual bool execute(const json_spirit::Object &task, json_spirit::Object &result) = 0;
  virtual bool remove(const std::string &task_id);
};

typedef std::shared_ptr<Task_Handler> Task_Handler_var;

#endif
