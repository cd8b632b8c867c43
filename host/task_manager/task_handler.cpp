/*
 * Gives open, close and remove defaults that succeed, leaving only execute mandatory.
 */
#include "task_manager/task_handler.h"

Task_Handler::~Task_Handler() = default;

bool Task_Handler::open()
{
  return true;
}

bool Task_Handler::close()
{
  return true;
}

bool Task_Handler::remove(const std::string &)
{
  return true;
}
