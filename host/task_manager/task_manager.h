#ifndef TASK_MANAGER_TASK_MANAGER_H
#define TASK_MANAGER_TASK_MANAGER_H

#include "json_spirit/json_spirit_value.h"
#include "task_manager/task_handler.h"

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The host's task manager: handlers are registered by task type, and every
// submitted task runs its handler's execute on a thread of its own. Tasks
// are kept by id with their state until the manager is closed.
class Task_Manager
{
public:
  enum State
  {
    STATE_RUNNING = 0,
    STATE_SUCCEEDED = 1,
    STATE_FAILED = 2
  };

  Task_Manager();
  ~Task_Manager();

  static Task_Manager *instance();
  // Waits for the running tasks and releases the instance.
  static void close_instance();

  // Stores the handler under the type, replacing an earlier one. Its body is
  // the module's (models/task_manager/task_manager.h): the module instantiates
  // it where it registers its handlers.
  inline bool register_handler(const std::string &type, Task_Handler_var handler);

  // Runs the task {"type": <registered type>, "data": ...} on a new thread and
  // gives its id. False, with a log line, for a task without a string "type",
  // a type without a handler, or a thread that cannot be started.
  bool submit(const json_spirit::Object &task, std::string &task_id);

  // The task's state and result record; false for an unknown id.
  bool status(const std::string &task_id, State &state, json_spirit::Object *result = nullptr) const;
  // Waits until the task has finished; false for an unknown id.
  bool wait(const std::string &task_id);
  // Waits until every submitted task has finished.
  void wait_all();
  // The stop of the process: refuses new tasks from now on, then waits up to
  // limit for the running ones. True, with every thread joined, when none is
  // left running; false when some still run at the limit.
  bool stop(std::chrono::milliseconds limit);

private:
  struct Entry
  {
    State state = STATE_RUNNING;
    json_spirit::Object result;
    std::thread thread;
  };

  void run(std::string task_id, Task_Handler_var handler, json_spirit::Object task);
  Task_Handler_var find_handler(const std::string &type) const;

  std::map<std::string, Task_Handler_var> handlers_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, Entry> tasks_;
  unsigned long next_id_;
  bool stopping_;
};

typedef ACE_Unmanaged_Singleton<Task_Manager, ACE_Null_Mutex> Task_Manager_Singleton;

#endif
