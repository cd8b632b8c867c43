/*
 * Runs servant tasks through the worker and through the scheduler, with real servant processes
 * that answer, fail, crash, stay silent or hang. A table of cases gives each behaviour with the
 * outcome, the number of answers and the log line it must lead to, and two of the tests run the
 * whole table. The others add queue strategies and check retries, limits and cancellation. In the
 * scheduler tests strategies are added first, then the worker is activated, tasks are enqueued and
 * the scheduler is started; the results are read after wait() has returned.
 */
#include "models/task/details/global_task_mutex_queue_strategy.h"
#include "models/task/details/owner_limit_queue_strategy.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/retry_limit_queue_strategy.h"
#include "models/task/details/servant_task_worker.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "servant_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
  typedef std::shared_ptr<Test_Servant_Task> Task_Ptr;
  // The scheduler as a job would put it together: tasks wait in a queue whose strategies decide
  // which may run, and the worker runs them as servants.
  typedef Task_Strategy_Scheduler<Test_Servant_Task, Servant_Task_Worker<Test_Servant_Task>,
                                  Queue_Strategy_Impl<Test_Servant_Task>>
      Servant_Scheduler;

  const Task_Base::Error OK = Task_Base::CODE_SUCCESS;
  const Task_Base::Error FAIL = Task_Base::CODE_FAILED;

  // How one servant behaves and what its task must end in.
  struct Servant_Case
  {
    const char *name;
    const char *mode;    // the test service's mode, or null for a script starter
    const char *script;  // the starter script's answer, when mode is null
    const char *method;
    Task_Base::Error outcome;
    // 0 means the task was never asked to judge; 1 includes error answers and the judgement that
    // throws.
    int answers;  // answers handed to the task per run
    const char *logged;
  };

  // The scheduler test depends on this table's shape: it expects nine cases with one success, and
  // reads the result of the first. A new case changes the totals checked there. The names also
  // appear in the expected log lines, because they become the task names.
  const Servant_Case servant_cases[] = {
      {"answers", "answer", nullptr, "test.servant", OK, 1, nullptr},
      {"error answer", "error", nullptr, "test.servant", FAIL, 1, "answered error -1: Failed to initialize members"},
      {"lacks succeeded", "missing", nullptr, "test.servant", FAIL, 1, "Failed to read answer of task lacks succeeded"},
      {"crashes", "crash", nullptr, "test.servant", FAIL, 0, "closed its channel without answering."},
      {"says nothing", "silent", nullptr, "test.servant", FAIL, 0, "Servant says nothing (pid"},
      {"unknown method", "answer", nullptr, "vmware.nothing", FAIL, 1, "answered error -32601: Method not found"},
      {"not JSON", nullptr, "echo 'not json at all'", "test.servant", FAIL, 0,
       "Failed to read answer of servant not JSON: not valid JSON"},
      {"no starter", "answer", nullptr, "test.servant", FAIL, 0, "Failed to call servant."},
      {"judge throws", "answer", nullptr, "test.servant", FAIL, 1,
       "Failed to handle servant answer: answer judged by a throwing task"},
  };

  class Servant_Tasks : public ::testing::Test
  {
  protected:
    Task_Ptr make_task(const Servant_Case &c, const std::string &owner)
    {
      Test_Servant_Task::Setup setup;
      setup.conf = dir_.conf();
      setup.method = c.method;
      if (c.mode != nullptr)
        setup.params["mode"] = c.mode;
      // Scripts are numbered within the fixture, so two script cases of one test do not overwrite
      // each other's starter.
      if (c.script != nullptr)
        setup.starter = dir_.script(std::string("starter_") + std::to_string(scripts_++), c.script);
      // Two cases are recognised by name, here and below for the throwing judgement. Renaming them
      // in the table alone would turn them into ordinary answers.
      if (std::string(c.name) == "no starter")
        setup.starter = "missing_starter";
      setup.throw_on_answer = std::string(c.name) == "judge throws";
      return std::make_shared<Test_Servant_Task>(c.name, owner, setup);
    }

    Log_Capture log_;
    Servant_Dir dir_;
    int scripts_ = 0;
  };
}

TEST_F(Servant_Tasks, every_task_is_reported_exactly_once_whatever_its_servant_did)
{
  // These are declared outside the worker's block because its callback refers to them; the worker
  // is destroyed first.
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, int> reports;
  int total = 0;
  std::vector<Task_Ptr> tasks;
  {
    Servant_Task_Worker<Test_Servant_Task> worker;
    // Registered before the worker is activated and given tasks, so that even the quickest task is
    // reported.
    worker.register_callback([&](Task_Ptr &task) {
      std::lock_guard<std::mutex> lock(mutex);
      ++reports[task->name()];
      ++total;
      cv.notify_all();
    });
    ASSERT_EQ(0, worker.activate(1));
    for (const Servant_Case &c : servant_cases)
    {
      tasks.push_back(make_task(c, "host"));
      ASSERT_TRUE(worker.enqueue(tasks.back()));
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The total may reach nine through one task reported twice and another not at all. The wait
      // would accept that; the count per name after the block does not.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return total >= int(tasks.size()); }));
    }
    EXPECT_EQ(0, worker.stop());
  }
  // The worker and its reactor are gone: no late report can come any more.
  for (size_t i = 0; i < tasks.size(); ++i)
  {
    const Servant_Case &c = servant_cases[i];
    SCOPED_TRACE(c.name);
    // Read without the lock, as the worker that ran the callback no longer exists. A name never
    // reported reads as 0 and fails.
    EXPECT_EQ(1, reports[c.name]);
    EXPECT_EQ(c.outcome, tasks[i]->error());
    EXPECT_EQ(c.answers, tasks[i]->answers());
    if (c.logged != nullptr)
    {
      EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
    }
  }
}

TEST_F(Servant_Tasks, a_scheduler_run_counts_each_servant_once_and_goes_on_past_bad_ones)
{
  Servant_Scheduler scheduler;
  ASSERT_EQ(0, scheduler.worker().activate(1));
  std::vector<Task_Ptr> tasks;
  int owner = 0;
  for (const Servant_Case &c : servant_cases)
  {
    // Each task gets its own owner, "esxi-0" to "esxi-8".
    tasks.push_back(make_task(c, "esxi-" + std::to_string(owner++)));
    ASSERT_TRUE(scheduler.enqueue_task(tasks.back()));
  }
  ASSERT_EQ(0, scheduler.activate());
  // The wait returns 0 although eight tasks failed: a failed task is a result, not a failure of
  // the scheduler.
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_TRUE(log_.contains("Enqueued: 9, succeeded: 1, failed: 8, pending: 0.")) << log_.dump();
  EXPECT_EQ(json_spirit::Value("answer"), tasks[0]->result().at("echo").get_obj().at("mode"));
}

TEST_F(Servant_Tasks, a_servant_asking_for_a_retry_runs_again_within_the_bound)
{
  Servant_Scheduler scheduler;
  auto retry = std::make_unique<Retry_Limit_Queue_Strategy<Test_Servant_Task>>();
  // The first argument bounds the retries: one retry, so two runs in all.
  retry->reset(1, 0);
  ASSERT_TRUE(scheduler.strategy().add_strategy(std::move(retry)));
  ASSERT_EQ(0, scheduler.worker().activate(1));
  Test_Servant_Task::Setup setup;
  setup.conf = dir_.conf();
  setup.params["mode"] = "retry";
  Task_Ptr task = std::make_shared<Test_Servant_Task>("vm-7_backup_task", "esxi-1", setup);
  ASSERT_TRUE(scheduler.enqueue_task(task));
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_EQ(2, task->inits()) << "a fresh servant for each run";
  EXPECT_EQ(2, task->answers());
  // The first run's retry is accepted and makes the second run. The retry asked for by that one is
  // refused, and this is the line that says so.
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to enqueue task, id: 3, name: vm-7_backup_task, count: 2."));
  // The task counts once and as failed, in spite of its two runs.
  EXPECT_TRUE(log_.contains("Enqueued: 1, succeeded: 0, failed: 1, pending: 0."));
}

TEST_F(Servant_Tasks, per_host_and_per_machine_limits_hold_for_servants)
{
  Servant_Scheduler scheduler;
  auto owners = std::make_unique<Owner_Limit_Queue_Strategy<Test_Servant_Task>>();
  // One running task for each owner.
  owners->reset(1);
  ASSERT_TRUE(scheduler.strategy().add_strategy(std::move(owners)));
  ASSERT_TRUE(scheduler.strategy().add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Servant_Task>>()));
  ASSERT_EQ(0, scheduler.worker().activate(1));
  std::vector<Task_Ptr> tasks;
  for (int i = 0; i < 6; ++i)
  {
    Test_Servant_Task::Setup setup;
    setup.conf = dir_.conf();
    setup.params["mode"] = "answer";
    tasks.push_back(std::make_shared<Test_Servant_Task>("vm-" + std::to_string(i), i % 2 ? "esxi-a" : "esxi-b", setup));
    // Tasks three apart share an instance but not an owner: "vm-0" belongs to "esxi-b" and "vm-3"
    // to "esxi-a", both with "instance-0". The owner limit alone would let these two run together.
    tasks.back()->uuid("instance-" + std::to_string(i % 3));
    ASSERT_TRUE(scheduler.enqueue_task(tasks.back()));
  }
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_EQ(0, scheduler.wait());
  // All six finish, so a task held back by either limit is taken up again once the one before it
  // is done.
  EXPECT_TRUE(log_.contains("Enqueued: 6, succeeded: 6, failed: 0, pending: 0."));
}

TEST_F(Servant_Tasks, a_hanging_servant_is_cut_by_the_stop_and_the_queued_tasks_stay_pending)
{
  // The stop file stands for the job's cancelled state, which both the
  // scheduler's stop callback and the servant read.
  std::string const stop_file = dir_.file("cancel");
  Servant_Scheduler scheduler;
  auto owners = std::make_unique<Owner_Limit_Queue_Strategy<Test_Servant_Task>>();
  // All three tasks have the same owner, so the two ordinary ones wait for as long as the first
  // one hangs.
  owners->reset(1);
  ASSERT_TRUE(scheduler.strategy().add_strategy(std::move(owners)));
  ASSERT_EQ(0, scheduler.worker().activate(1));
  // Asked by the scheduler while it runs, so it is registered before the start. It refers to
  // stop_file, which is declared before the scheduler and outlives it.
  scheduler.register_stop_callback([&] { return ::access(stop_file.c_str(), F_OK) == 0; });
  std::vector<Task_Ptr> tasks;
  for (const char *mode : {"hang", "answer", "answer"})
  {
    Test_Servant_Task::Setup setup;
    setup.conf = dir_.conf();
    setup.params["mode"] = mode;
    setup.params["stop_file"] = stop_file;
    tasks.push_back(std::make_shared<Test_Servant_Task>(std::string("vm-") + mode, "esxi-1", setup));
    ASSERT_TRUE(scheduler.enqueue_task(tasks.back()));
  }
  ASSERT_EQ(0, scheduler.activate());
  struct stat st;
  // Up to 6000 naps of 10 ms, about a minute. The cancellation must come after the servant has
  // started: earlier, the first task might not have run at all, and the totals would differ.
  for (int i = 0; i < 6000 && ::stat((stop_file + ".started").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0, ::stat((stop_file + ".started").c_str(), &st)) << "the hanging servant never started";
  // Writes the very path held in stop_file, which makes the stop callback return true.
  dir_.write("cancel", "cancelled\n");
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_EQ(Task_Base::CODE_FAILED, tasks[0]->error());
  // Neither waiting task was ever initialised, which is why they count as pending and not as
  // failed.
  EXPECT_EQ(0, tasks[1]->inits());
  EXPECT_EQ(0, tasks[2]->inits());
  EXPECT_TRUE(log_.contains("Enqueued: 3, succeeded: 0, failed: 1, pending: 2.")) << log_.dump();
}
