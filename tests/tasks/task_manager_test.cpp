/*
 * Exercises a Task_Manager through its public calls: register a handler for a type, submit a JSON
 * task, wait for it, then read state and result by id. A recording handler does the work, and the
 * "data" object of each task decides whether it succeeds, fails or throws. The handler also keeps
 * the id of the thread that ran it, in a field without a lock, so the tests read it only after
 * waiting.
 */
#include "models/task_manager/task_manager.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace
{
  class Recording_Handler : public Task_Handler
  {
  public:
    bool execute(const json_spirit::Object &task, json_spirit::Object &result) override
    {
      // Recorded before anything can fail, so a default id afterwards means that execute was never
      // entered.
      thread = std::this_thread::get_id();
      const json_spirit::Object *data = json_spirit::object_get_object(task, "data");
      if (data == nullptr)
        return false;
      if (json_spirit::object_get_bool(*data, "throw"))
        throw std::runtime_error("bad task data");
      // Filled before the verdict is read, so a run that returns false leaves its data here too.
      result["echo"] = *data;
      return json_spirit::object_get_bool(*data, "ok");
    }
    std::thread::id thread;
  };

  json_spirit::Object task_of(const char *type, json_spirit::Object data)
  {
    json_spirit::Object task;
    task["type"] = type;
    task["data"] = std::move(data);
    return task;
  }
}

TEST(Task_Manager, runs_a_submitted_task_on_a_thread_of_its_own)
{
  Task_Manager manager;
  auto handler = std::make_shared<Recording_Handler>();
  ASSERT_TRUE(manager.register_handler("vmware mount task", handler));
  json_spirit::Object data;
  data["ok"] = true;
  std::string id;
  ASSERT_TRUE(manager.submit(task_of("vmware mount task", data), id));
  EXPECT_FALSE(id.empty());
  ASSERT_TRUE(manager.wait(id));
  Task_Manager::State state;
  json_spirit::Object result;
  ASSERT_TRUE(manager.status(id, state, &result));
  EXPECT_EQ(Task_Manager::STATE_SUCCEEDED, state);
  EXPECT_EQ(json_spirit::Value(data), result["echo"]);
  // A default id would also pass this check; the echoed data above is what proves that the handler
  // ran.
  EXPECT_NE(std::this_thread::get_id(), handler->thread);
}

TEST(Task_Manager, a_later_registration_replaces_the_handler)
{
  Task_Manager manager;
  auto first = std::make_shared<Recording_Handler>();
  auto second = std::make_shared<Recording_Handler>();
  ASSERT_TRUE(manager.register_handler("t", first));
  ASSERT_TRUE(manager.register_handler("t", second));
  std::string id;
  ASSERT_TRUE(manager.submit(task_of("t", json_spirit::Object()), id));
  manager.wait_all();
  // A default-constructed id stands for no thread, so the replaced handler was never entered.
  EXPECT_EQ(std::thread::id(), first->thread);
  EXPECT_NE(std::thread::id(), second->thread);
}

TEST(Task_Manager, refuses_tasks_it_cannot_route_and_survives_a_throwing_handler)
{
  Log_Capture log;
  Task_Manager manager;
  ASSERT_TRUE(manager.register_handler("t", std::make_shared<Recording_Handler>()));
  std::string id;
  EXPECT_FALSE(manager.submit(json_spirit::Object(), id));
  EXPECT_FALSE(manager.submit(task_of("unknown", json_spirit::Object()), id));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to submit task, no handler of type 'unknown'."));

  json_spirit::Object data;
  data["throw"] = true;
  // Submitting still succeeds, because the handler throws later on its own thread; the exception
  // shows up as STATE_FAILED and as a logged message.
  ASSERT_TRUE(manager.submit(task_of("t", data), id));
  ASSERT_TRUE(manager.wait(id));
  Task_Manager::State state;
  ASSERT_TRUE(manager.status(id, state));
  EXPECT_EQ(Task_Manager::STATE_FAILED, state);
  EXPECT_TRUE(log.contains(LM_ERROR, "bad task data"));
  EXPECT_FALSE(manager.status("task-unknown", state));
}

TEST(Task_Manager, the_instance_is_one_per_process)
{
  EXPECT_EQ(Task_Manager::instance(), Task_Manager::instance());
  Task_Manager::close_instance();
}
