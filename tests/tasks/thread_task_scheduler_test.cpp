/*
 * Drives a Thread_Task_Scheduler whose records are shared JSON objects. Records are enqueued
 * first, activate then starts a pool with a callable that returns a Task_Base code for each
 * record, and wait blocks until the run is over. Results are checked through the counters and the
 * captured log. Some callables capture locals of the test by reference, so wait has to return
 * before those locals go out of scope.
 */
#include "json_spirit/json_spirit_value.h"
#include "models/task/thread_task_scheduler.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
  typedef Thread_Task_Scheduler<json_spirit::Object> Scheduler;

  Scheduler::Params_Ptr record(int n)
  {
    auto params = std::make_shared<json_spirit::Object>();
    (*params)["n"] = n;
    return params;
  }
}

TEST(Thread_Task_Scheduler, activate_with_no_thread_is_refused)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  // The callable is valid, so the thread count of 0 is the only reason to refuse.
  EXPECT_FALSE(scheduler.activate(0, [](const Scheduler::Params_Ptr &) { return Task_Base::CODE_SUCCESS; }));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "n_worker_threads(0) < 1:"));
}

TEST(Thread_Task_Scheduler, runs_each_record_with_at_most_the_pool_at_once)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  std::mutex mutex;
  // Plain integers are enough: workers touch them under the mutex, and the test reads them after
  // wait.
  int running = 0, most = 0, done = 0;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(scheduler.enqueue_task(record(i), nullptr, 0, "machine", nullptr));
  ASSERT_TRUE(scheduler.activate(4, [&](const Scheduler::Params_Ptr &params) {
    {
      // The inner scope frees the mutex before the sleep. Holding it throughout would run the
      // records one by one, and the peak could never exceed 1.
      std::lock_guard<std::mutex> lock(mutex);
      most = std::max(most, ++running);
    }
    // Keeps a record in progress for a while, so that runs on different threads can overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    done += json_spirit::object_get_int(*params, "n") >= 0 ? 1 : 0;
    return Task_Base::CODE_SUCCESS;
  }));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_EQ(10, done);
  // Only the upper bound is checked, since how many runs really overlap depends on thread
  // scheduling.
  EXPECT_LE(most, 4);
  EXPECT_EQ(10u, scheduler.succeeded_count());
  EXPECT_TRUE(log.contains("Enqueued: 10, succeeded: 10, failed: 0, pending: 0."));
}

TEST(Thread_Task_Scheduler, a_retry_bound_of_2_runs_a_record_three_times)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  // The first argument counts the runs after the first one, so 2 allows 1 + 2 = 3 runs.
  ASSERT_TRUE(scheduler.enable_retry(2, 0));
  std::atomic<int> runs(0);
  ASSERT_TRUE(scheduler.enqueue_task(record(1), "", 0, "VM vm-1 instant recovery task", ""));
  ASSERT_TRUE(scheduler.activate(2, [&](const Scheduler::Params_Ptr &) {
    ++runs;
    return Task_Base::CODE_FAILED_RETRY;
  }));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_EQ(3, runs.load());
  // Each attempt to enqueue takes a new id: the runs use ids 1, 2 and 3, and the fourth attempt,
  // id 4, is refused with a count of 3.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task, id: 4, name: VM vm-1 instant recovery task, count: 3."));
  EXPECT_EQ(1u, scheduler.failed_count());
}

TEST(Thread_Task_Scheduler, without_retry_option_a_record_asking_again_stops_at_the_ceiling)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  std::atomic<int> runs(0);
  ASSERT_TRUE(scheduler.enqueue_task(record(1), nullptr, 0, "again", nullptr));
  ASSERT_TRUE(scheduler.activate(1, [&](const Scheduler::Params_Ptr &) {
    ++runs;
    return Task_Base::CODE_FAILED_RETRY;
  }));
  EXPECT_TRUE(scheduler.wait());
  // The ceiling limits the repeats, not the runs, hence the 1 added for the first run.
  EXPECT_EQ(1 + Queue_Strategy_Base::DEFAULT_TASK_RETRY_CEILING, runs.load());
  // However often it ran, the record counts once as enqueued and once as failed.
  EXPECT_TRUE(log.contains("Enqueued: 1, succeeded: 0, failed: 1, pending: 0."));
}

TEST(Thread_Task_Scheduler, empty_or_null_owner_name_and_uuid_leave_the_fields_empty)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  ASSERT_TRUE(scheduler.enqueue_task(record(1), "", 7, nullptr, ""));
  ASSERT_TRUE(scheduler.enqueue_task(record(2), "host-1", 0, "named", "uuid-1"));
  EXPECT_TRUE(log.contains(LM_DEBUG, "Enqueueing task, id: 1, name: , owner: , count: 1."));
  EXPECT_TRUE(log.contains(LM_DEBUG, "Enqueueing task, id: 2, name: named, owner: host-1, count: 1."));
  ASSERT_TRUE(scheduler.activate(1, [](const Scheduler::Params_Ptr &) { return Task_Base::CODE_SUCCESS; }));
  EXPECT_TRUE(scheduler.wait());
}

TEST(Thread_Task_Scheduler, refuses_an_empty_record_the_capacity_overflow_and_a_second_activate)
{
  Log_Capture log;
  Scheduler scheduler(2);
  // A null record is refused before it takes an id: the next two records get 1 and 2, and the one
  // that overflows gets 3.
  EXPECT_FALSE(scheduler.enqueue_task(Scheduler::Params_Ptr(), nullptr, 0, "none", nullptr));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "params is NULL:"));
  ASSERT_TRUE(scheduler.enqueue_task(record(1), nullptr, 0, "one", nullptr));
  ASSERT_TRUE(scheduler.enqueue_task(record(2), nullptr, 0, "two", nullptr));
  // No worker is active yet, so nothing has left the queue and both places are still taken.
  EXPECT_FALSE(scheduler.enqueue_task(record(3), nullptr, 0, "three", nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enqueue task, id: 3, name: three, count: 0."));
  auto succeed = [](const Scheduler::Params_Ptr &) { return Task_Base::CODE_SUCCESS; };
  ASSERT_TRUE(scheduler.activate(1, succeed));
  // The refused second call leaves the running pool alone; the wait below still sees both records
  // succeed.
  EXPECT_FALSE(scheduler.activate(1, succeed));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "worker_ is true:"));
  EXPECT_TRUE(scheduler.wait());
  EXPECT_TRUE(log.contains("Enqueued: 2, succeeded: 2, failed: 0, pending: 0."));
}

TEST(Thread_Task_Scheduler, a_stop_callback_ends_the_run_before_queued_records_start)
{
  Log_Capture log;
  Scheduler scheduler(1024);
  // True from the first call on, so the workers stop before taking a record, and all three stay
  // pending rather than failed.
  ASSERT_TRUE(scheduler.register_stop_callback([] { return true; }));
  std::atomic<int> runs(0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(scheduler.enqueue_task(record(i), nullptr, 0, "vm", nullptr));
  ASSERT_TRUE(scheduler.activate(2, [&](const Scheduler::Params_Ptr &) {
    ++runs;
    return Task_Base::CODE_SUCCESS;
  }));
  // A run ended by the stop callback still makes wait return true.
  EXPECT_TRUE(scheduler.wait());
  EXPECT_EQ(0, runs.load());
  EXPECT_TRUE(log.contains("Enqueued: 3, succeeded: 0, failed: 0, pending: 3."));
}
