#ifndef MODELS_TASK_DETAILS_THREAD_TASK_WORKER_H
#define MODELS_TASK_DETAILS_THREAD_TASK_WORKER_H

#include "models/task/details/task_worker.h"

// Runs each task's call on a pool thread and reports it on the same thread.
template <typename TASK_TYPE>
class Thread_Task_Worker : public Task_Worker<TASK_TYPE>
{
public:
  typedef typename Task_Worker<TASK_TYPE>::task_ptr task_ptr;

protected:
  // The callback takes the scheduler's lock: this thread holds none here.
  int svc_i(task_ptr &task) override
  {
    task->worker(this);
    task->error(task->call());
    if (this->cb_)
      this->cb_(task);
    return 0;
  }
};

#endif
