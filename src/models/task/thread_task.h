#ifndef MODELS_TASK_THREAD_TASK_H
#define MODELS_TASK_THREAD_TASK_H

#include "models/task/basic_task.h"

// A task that runs on a worker thread; its result is known when call returns.
template <typename TASK_TYPE>
class Thread_Task : public Basic_Task<TASK_TYPE>
{
public:
  virtual ~Thread_Task() {}

  // Reports every failure through its result; nothing catches an exception.
  virtual Task_Base::Error call() = 0;
};

#endif
