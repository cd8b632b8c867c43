/*
 * Runs each submitted task on a thread of its own and keeps its state and result under an id.
 * submit finds the handler, makes the entry and starts run, which executes the handler, records
 * the outcome and signals finished_. wait and stop sleep on that condition, while wait_all joins
 * the threads. The task table is guarded by mutex_, but handlers execute without it.
 */
#include "task_manager/task_manager.h"

#include "json_spirit/json_dump.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <system_error>
#include <vector>

Task_Manager::Task_Manager() : next_id_(0), stopping_(false)
{
}

Task_Manager::~Task_Manager()
{
  // Destroying an entry whose std::thread is still joinable would terminate the process.
  wait_all();
}

Task_Manager *Task_Manager::instance()
{
  return Task_Manager_Singleton::instance();
}

void Task_Manager::close_instance()
{
  Task_Manager_Singleton::close();
}

Task_Handler_var Task_Manager::find_handler(const std::string &type) const
{
  std::map<std::string, Task_Handler_var>::const_iterator const it = handlers_.find(type);
  return it != handlers_.end() ? it->second : Task_Handler_var();
}

bool Task_Manager::submit(const json_spirit::Object &task, std::string &task_id)
{
  const std::string *type = json_spirit::object_get_str(task, "type");
  if (type == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to submit task, no type: %C\n"), JSON_Dump(task).c_str()));
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to submit task of type '%C', the process is stopping.\n"), type->c_str()));
    return false;
  }
  Task_Handler_var handler = find_handler(*type);
  if (!handler)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to submit task, no handler of type '%C'.\n"), type->c_str()));
    return false;
  }
  std::string const id = "task-" + std::to_string(++next_id_);
  Entry &entry = tasks_[id];
  try
  {
    // The lock is still held, so even a task that ends at once cannot record its state before
    // entry.thread is set. The thread gets its own copies of id, handler and task.
    entry.thread = std::thread(&Task_Manager::run, this, id, handler, task);
  }
  catch (const std::system_error &e)
  {
    // Left behind, the entry would stay STATE_RUNNING and stop would never see all tasks ended.
    tasks_.erase(id);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start task thread: %C\n"), e.what()));
    return false;
  }
  task_id = id;
  return true;
}

void Task_Manager::run(std::string task_id, Task_Handler_var handler, json_spirit::Object task)
{
  json_spirit::Object result;
  // Stays false when execute throws, so the task counts as failed; an exception leaving the thread
  // function would end the process.
  bool ok = false;
  try
  {
    ok = handler->execute(task, result);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to execute task %C: %C\n"), task_id.c_str(), e.what()));
  }
  catch (...)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to execute task %C: unknown exception.\n"), task_id.c_str()));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Entry &entry = tasks_[task_id];
  entry.result = std::move(result);
  entry.state = ok ? STATE_SUCCEEDED : STATE_FAILED;
  finished_.notify_all();
}

bool Task_Manager::status(const std::string &task_id, State &state, json_spirit::Object *result) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, Entry>::const_iterator const it = tasks_.find(task_id);
  if (it == tasks_.end())
    return false;
  state = it->second.state;
  if (result != nullptr)
    *result = it->second.result;
  return true;
}

bool Task_Manager::wait(const std::string &task_id)
{
  std::unique_lock<std::mutex> lock(mutex_);
  std::map<std::string, Entry>::iterator const it = tasks_.find(task_id);
  if (it == tasks_.end())
    return false;
  // Other tasks signal finished_ too, hence the check of this state. The iterator survives the
  // unlocked wait, as inserting into a std::map moves no entry.
  finished_.wait(lock, [&] { return it->second.state != STATE_RUNNING; });
  return true;
}

void Task_Manager::wait_all()
{
  // Threads are joined outside the lock: a finishing task takes it to record
  // its state.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : tasks_)
      if (entry.second.thread.joinable())
        threads.push_back(std::move(entry.second.thread));
  }
  for (std::thread &thread : threads)
    thread.join();
}

bool Task_Manager::stop(std::chrono::milliseconds limit)
{
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Stays set when the limit passes: submit keeps refusing, and stop can be called again.
    stopping_ = true;
    bool const ended = finished_.wait_for(lock, limit, [this] {
      for (const auto &entry : tasks_)
        if (entry.second.state == STATE_RUNNING)
          return false;
      return true;
    });
    if (!ended)
      return false;
  }
  wait_all();
  return true;
}
