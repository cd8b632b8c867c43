#ifndef MODELS_TASK_MANAGER_TASK_MANAGER_H
#define MODELS_TASK_MANAGER_TASK_MANAGER_H

// The host's task manager, with the one member the module instantiates.
#include "task_manager/task_manager.h"

#include <string>
#include <utility>

// Registration happens in the handlers' open(), before any task of that
// type is submitted, so it takes no lock of its own.
inline bool Task_Manager::register_handler(const std::string &type, Task_Handler_var handler)
{
  handlers_[type] = std::move(handler);
  return true;
}

#endif
