/*
 * Checks the two ways a Thread_Task_Worker ends: stop runs what is still queued, while destruction
 * fails it. Tasks are shared pointers handed to a pool started with activate; a registered
 * callback hears of finished tasks, and each task keeps its result. Test_Task covers the ordinary
 * runs, and a second task type stays busy until the queue is deactivated, so that the destructor
 * meets a running thread.
 */
#include "models/task/details/thread_task_worker.h"
#include "support/log_capture.h"
#include "test_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
  typedef std::shared_ptr<Test_Task> Task_Ptr;

  // Runs until the worker's queue is shut down, so a test can destroy a
  // worker while one task is running.
  class Running_Until_Shutdown : public Thread_Task<Running_Until_Shutdown>
  {
  public:
    explicit Running_Until_Shutdown(std::atomic<bool> &started) : started_(started) {}
    Task_Base::Error call() override
    {
      // Tells the test that this task has left the queue and holds the thread.
      started_ = true;
      // The cast is valid only because these tasks are handed to a worker of exactly this type.
      auto *pool = static_cast<Thread_Task_Worker<Running_Until_Shutdown> *>(worker());
      // The lock is held only inside shut_down, so the sleep leaves room for the deactivation to
      // take it.
      while (!shut_down(*pool->msg_queue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return CODE_SUCCESS;
    }

    // The queue's own state read under the queue's lock, which its
    // deactivation holds while it writes it.
    template <class Queue>
    static bool shut_down(Queue &queue)
    {
      // If the lock can't be taken the macro returns true, which ends the task instead of looping
      // on.
      ACE_GUARD_RETURN(ACE_SYNCH_MUTEX, guard, queue.lock(), true);
      return queue.deactivated();
    }

  private:
    // Belongs to the test and must outlive the run of the task.
    std::atomic<bool> &started_;
  };
}

TEST(Thread_Task_Worker, stop_runs_every_task_handed_over_and_ends_each_thread)
{
  Log_Capture log;
  Journal journal;
  // Atomic because the callback may come from several worker threads at once.
  std::atomic<int> reported(0);
  Thread_Task_Worker<Test_Task> worker;
  worker.register_callback([&](Task_Ptr &) { ++reported; });
  ASSERT_EQ(0, worker.activate(3));
  std::vector<Task_Ptr> tasks;
  for (int i = 0; i < 6; ++i)
  {
    Task_Ptr task = std::make_shared<Test_Task>(journal, "t" + std::to_string(i), "", std::vector<Task_Base::Error>{});
    // Ids start at 1, so "t0" has id 1 in the log line checked below.
    task->id(i + 1);
    tasks.push_back(task);
    ASSERT_TRUE(worker.enqueue(task));
  }
  EXPECT_EQ(0, worker.stop());
  EXPECT_EQ(0u, worker.thr_count());
  EXPECT_EQ(6, reported.load());
  EXPECT_TRUE(worker.msg_queue()->is_empty()) << "the sentinel is taken out";
  for (const Task_Ptr &task : tasks)
  {
    EXPECT_EQ(Task_Base::CODE_SUCCESS, task->error());
    // The worker leaves the state at running after the call has returned; the outcome is read from
    // error().
    EXPECT_EQ(Task_Base::STATE_RUNNING, task->state());
    EXPECT_EQ(1u, task->runs());
  }
  EXPECT_TRUE(log.contains(LM_DEBUG, "Processing task, id: 1, name t0, count: 0."));
}

TEST(Thread_Task_Worker, the_task_knows_its_worker_and_its_result_is_kept)
{
  Journal journal;
  Thread_Task_Worker<Test_Task> worker;
  ASSERT_EQ(0, worker.activate(1));
  Task_Ptr task = std::make_shared<Test_Task>(journal, "t", "", std::vector<Task_Base::Error>{Task_Base::CODE_FAILED});
  ASSERT_TRUE(worker.enqueue(task));
  EXPECT_EQ(0, worker.stop());
  EXPECT_EQ(&worker, task->worker());
  EXPECT_EQ(Task_Base::CODE_FAILED, task->error());
}

TEST(Thread_Task_Worker, destroying_a_busy_worker_fails_its_queued_tasks_without_reporting_them)
{
  std::atomic<bool> started(false);
  std::atomic<int> reported(0);
  std::shared_ptr<Running_Until_Shutdown> running = std::make_shared<Running_Until_Shutdown>(started);
  // The test's own pointers keep the tasks alive after the worker is gone, so their fields can
  // still be read.
  std::vector<std::shared_ptr<Running_Until_Shutdown>> queued;
  {
    Thread_Task_Worker<Running_Until_Shutdown> worker;
    worker.register_callback([&](std::shared_ptr<Running_Until_Shutdown> &) { ++reported; });
    // With a single thread, the first task keeps the five behind it from starting.
    ASSERT_EQ(0, worker.activate(1));
    ASSERT_TRUE(worker.enqueue(running));
    // Without this wait the worker might be destroyed before the first task had begun.
    while (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5; ++i)
    {
      queued.push_back(std::make_shared<Running_Until_Shutdown>(started));
      ASSERT_TRUE(worker.enqueue(queued.back()));
    }
  }
  EXPECT_EQ(1, reported.load()) << "only the running task finished and was reported";
  EXPECT_EQ(Task_Base::CODE_SUCCESS, running->error());
  for (const auto &task : queued)
  {
    EXPECT_EQ(Task_Base::CODE_FAILED, task->error());
    EXPECT_EQ(Task_Base::STATE_INIT, task->state()) << "never run";
    // The loop takes the pointer by reference, so the one owner left is the vector.
    EXPECT_EQ(1, task.use_count()) << "the worker let go of it";
  }
}
