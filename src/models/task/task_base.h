#ifndef MODELS_TASK_TASK_BASE_H
#define MODELS_TASK_TASK_BASE_H

// The root of every scheduled task, with the result every task ends in,
// whether it ran on a thread or was answered by a servant.
class Task_Base
{
public:
  enum Error
  {
    CODE_SUCCESS = 0,
    CODE_FAILED = 1,
    // Failed, and worth running again.
    CODE_FAILED_RETRY = 2
  };

  // Only STATE_INIT and STATE_RUNNING are ever set; nothing reads the state.
  enum State
  {
    STATE_INIT = 0,
    STATE_ENQUEUED = 1,
    STATE_DEQUEUED = 2,
    STATE_SUCCESS = 3,
    STATE_FAILED = 4,
    STATE_RUNNING = 5
  };

  virtual ~Task_Base() {}
};

#endif
