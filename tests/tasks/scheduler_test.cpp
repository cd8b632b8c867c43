/*
 * Runs the task scheduler with real worker threads and checks start order, limits, retries and the
 * stop. A test sets the limits and starts the worker, queues its tasks, activates the scheduler
 * and waits for it to end. Tasks write their starts and ends to a journal, and the log capture
 * supplies ids, run counts and the closing totals. The table covers runs whose outcome is fixed by
 * their input; the later tests hold tasks at gates, so that a state with work in flight can be
 * looked at before it moves on.
 */
#include "models/task/details/global_task_mutex_queue_strategy.h"
#include "models/task/details/owner_limit_queue_strategy.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/retry_limit_queue_strategy.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "models/task/details/thread_task_worker.h"
#include "support/log_capture.h"
#include "test_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace
{
  typedef Task_Strategy_Scheduler<Test_Task, Thread_Task_Worker<Test_Task>, Queue_Strategy_Impl<Test_Task>>
      Test_Scheduler;
  typedef std::shared_ptr<Test_Task> Task_Ptr;

  const Task_Base::Error OK = Task_Base::CODE_SUCCESS;
  const Task_Base::Error FAIL = Task_Base::CODE_FAILED;
  const Task_Base::Error RETRY = Task_Base::CODE_FAILED_RETRY;

  struct Task_Spec
  {
    std::string name;
    std::string owner;
    // One result per run, in order; the last one repeats when there are more runs. {RETRY, OK}
    // succeeds on the second run, while {RETRY} alone asks for a retry every time until it is
    // refused.
    std::vector<Task_Base::Error> results;
  };

  // Table rows fill these fields by position: {1, 1000, 1, -1, 3} means one thread, 1000 queued,
  // one in flight, no per-owner part and retry bound 3. Inserting or reordering a field changes
  // the meaning of the rows without a compile error.
  struct Limits
  {
    int threads = 1;
    int queue_limit = Queue_Strategy_Base::DEFAULT_TASK_ENQUEUED_LIMIT;
    int in_flight_limit = Queue_Strategy_Base::DEFAULT_TASK_DEQUEUED_LIMIT;
    int per_owner_limit = -1;  // no per-owner part
    int retry_limit = -1;      // no retry part
  };

  struct Scheduler_Case
  {
    const char *title;
    Limits limits;
    std::vector<Task_Spec> tasks;
    // Left empty when the order is not checked, as with several threads.
    std::vector<std::string> starts;  // the order tasks start in, one thread
    // The totals count tasks, not runs: a retried task is enqueued once here, however often it
    // ran. Pending is what remains: with 2 enqueued, 1 succeeded and 0 failed, 1 is pending.
    const char *final_line;
    std::vector<const char *> also_logged;
  };

  // Lets the test framework print the title of a failing row instead of the raw bytes of the
  // structure.
  std::ostream &operator<<(std::ostream &out, const Scheduler_Case &c) { return out << c.title; }

  // Sets up everything but the scheduler's own thread, which the tests start after queueing their
  // tasks. It returns void because the ASSERT macros need that.
  void configure(Test_Scheduler &scheduler, const Limits &limits)
  {
    scheduler.strategy().reset(limits.queue_limit, limits.in_flight_limit);
    // Zero is a real limit and still installs the part; only a negative value leaves it out.
    if (limits.per_owner_limit >= 0)
    {
      auto part = std::make_unique<Owner_Limit_Queue_Strategy<Test_Task>>();
      // The part has to be set up before the move, since the strategy owns it afterwards and the
      // local pointer is empty.
      part->reset(limits.per_owner_limit);
      ASSERT_TRUE(scheduler.strategy().add_strategy(std::move(part)));
    }
    if (limits.retry_limit >= 0)
    {
      auto part = std::make_unique<Retry_Limit_Queue_Strategy<Test_Task>>();
      // The second argument is the retry interval in seconds. With 0 a retry may start at once and
      // the runs take no extra time.
      part->reset(limits.retry_limit, 0);
      ASSERT_TRUE(scheduler.strategy().add_strategy(std::move(part)));
    }
    ASSERT_EQ(0, scheduler.worker().activate(limits.threads));
  }

  class Scheduler_Cases : public ::testing::TestWithParam<Scheduler_Case>
  {
  };

  // Ids are given per enqueue attempt, accepted or not, which explains the ids in the expected
  // lines. With retry bound 1, t1 runs as id 1 and again as id 2, and the third attempt is refused
  // as id 3 with count 2. In the row about retries going to the back, the in-flight limit of 1
  // keeps t2 and t3 queued while t1 runs; t1 then returns as id 4, behind ids 2 and 3.
  const Scheduler_Case scheduler_cases[] = {
      {"no task ends at once", {}, {}, {}, "Enqueued: 0, succeeded: 0, failed: 0, pending: 0.", {}},
      {"one owner keeps first in first out order",
       {},
       {{"t1", "x", {OK}}, {"t2", "x", {OK}}, {"t3", "x", {FAIL}}, {"t4", "x", {OK}}},
       {"t1", "t2", "t3", "t4"},
       "Enqueued: 4, succeeded: 3, failed: 1, pending: 0.",
       {"Task failed, id: 3, name: t3, count: 1.", "Enqueueing task, id: 4, name: t4, owner: x, count: 1."}},
      {"owners go in ascending order, one task each per pass",
       {},
       {{"b1", "b", {OK}}, {"a1", "a", {OK}}, {"c1", "c", {OK}}, {"b2", "b", {OK}}, {"a2", "a", {OK}}},
       {"a1", "b1", "c1", "a2", "b2"},
       "Enqueued: 5, succeeded: 5, failed: 0, pending: 0.",
       {}},
      {"an empty owner is a queue like any other",
       {},
       {{"e1", "", {OK}}, {"a1", "a", {OK}}, {"e2", "", {OK}}},
       {"e1", "a1", "e2"},
       "Enqueued: 3, succeeded: 3, failed: 0, pending: 0.",
       {}},
      {"a retry goes behind the owner's waiting tasks",
       {1, 1000, 1, -1, 3},
       {{"t1", "x", {RETRY, OK}}, {"t2", "x", {OK}}, {"t3", "x", {OK}}},
       {"t1", "t2", "t3", "t1"},
       "Enqueued: 3, succeeded: 3, failed: 0, pending: 0.",
       {"Task failed, id: 1, name: t1, count: 1, enqueuing again.", "Enqueueing task, id: 4, name: t1, owner: x, count: 2."}},
      {"retry bound 1 runs a task twice, then fails it",
       {1, 1000, 1000, -1, 1},
       {{"t1", "x", {RETRY}}},
       {"t1", "t1"},
       "Enqueued: 1, succeeded: 0, failed: 1, pending: 0.",
       {"Failed to enqueue task, id: 3, name: t1, count: 2."}},
      {"retry bound 0 refuses every retry",
       {1, 1000, 1000, -1, 0},
       {{"t1", "x", {RETRY}}, {"t2", "x", {OK}}},
       {"t1", "t2"},
       "Enqueued: 2, succeeded: 1, failed: 1, pending: 0.",
       {"Failed to enqueue task, id: 3, name: t1, count: 1."}},
      {"without a retry bound retries stop at the ceiling",
       {},
       {{"t1", "x", {RETRY}}},
       {"t1", "t1", "t1", "t1"},
       "Enqueued: 1, succeeded: 0, failed: 1, pending: 0.",
       {"Failed to enqueue task, id: 5, name: t1, count: 4."}},
      // 3 has no enumerator but is a value the enumeration can hold (its
      // values are those of two bits), so the scheduler's fallback branch is
      // reached without undefined behaviour.
      {"a result that is no task result is counted nowhere",
       {},
       {{"odd", "x", {static_cast<Task_Base::Error>(3)}}, {"t2", "x", {OK}}},
       {"odd", "t2"},
       "Enqueued: 2, succeeded: 1, failed: 0, pending: 1.",
       {}},
      {"the queue limit refuses the task beyond it",
       {1, 2, 1000, -1, -1},
       {{"t1", "x", {OK}}, {"t2", "x", {OK}}, {"t3", "x", {OK}}},
       {"t1", "t2"},
       "Enqueued: 2, succeeded: 2, failed: 0, pending: 0.",
       {"Failed to enqueue task, id: 3, name: t3, count: 0."}},
      {"several threads and owners finish everything",
       {4, 1000, 3, 2, 2},
       {{"a1", "a", {OK}}, {"a2", "a", {RETRY, OK}}, {"a3", "a", {OK}}, {"b1", "b", {FAIL}}, {"b2", "b", {OK}},
        {"c1", "c", {RETRY}}, {"c2", "c", {OK}}, {"d1", "d", {OK}}},
       {},
       "Enqueued: 8, succeeded: 6, failed: 2, pending: 0.",
       {}},
  };
}

TEST_P(Scheduler_Cases, run)
{
  const Scheduler_Case &c = GetParam();
  Log_Capture log;
  // Declared before the scheduler and so destroyed after it, because the tasks the scheduler holds
  // report to this journal.
  Journal journal;
  Test_Scheduler scheduler;
  configure(scheduler, c.limits);
  for (const Task_Spec &spec : c.tasks)
  {
    Task_Ptr task = std::make_shared<Test_Task>(journal, spec.name, spec.owner, spec.results);
    // The result is not checked here, since the row for the queue limit expects its third task to
    // be refused; the totals and log lines show it. Queueing comes before activation so that the
    // first pass sees all owners, otherwise the ascending owner order would depend on timing.
    scheduler.enqueue_task(task);
  }
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_EQ(0, scheduler.wait());
  // After wait() returns, no scheduler thread may be left.
  EXPECT_EQ(0u, scheduler.thr_count());
  if (!c.starts.empty())
  {
    EXPECT_EQ(c.starts, journal.starts());
  }
  EXPECT_TRUE(log.contains(LM_DEBUG, c.final_line)) << log.dump();
  for (const char *line : c.also_logged)
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();

  // Once the run has ended nothing more is accepted, silently.
  log.clear();
  Task_Ptr late = std::make_shared<Test_Task>(journal, "late", "x", std::vector<Task_Base::Error>());
  EXPECT_FALSE(scheduler.enqueue_task(late));
  EXPECT_EQ("", log.dump());
}

INSTANTIATE_TEST_SUITE_P(Table, Scheduler_Cases, ::testing::ValuesIn(scheduler_cases));

namespace
{
  class Scheduler_Runs : public ::testing::Test
  {
  protected:
    // Builds a task, queues it and expects it to be accepted. The uuid has to be set before
    // queueing, because a running scheduler may look at the task from then on. Without a gate the
    // task runs straight through.
    Task_Ptr add(Test_Scheduler &scheduler, const std::string &name, const std::string &owner,
                 std::vector<Task_Base::Error> results = {OK}, Gate *gate = nullptr, const std::string &uuid = "")
    {
      Task_Ptr task = std::make_shared<Test_Task>(journal_, name, owner, std::move(results), gate);
      task->uuid(uuid);
      EXPECT_TRUE(scheduler.enqueue_task(task)) << name;
      return task;
    }

    // An event that did not happen gets the index just past the end. Comparing with events.size()
    // thus checks for absence, and an EXPECT_LT whose left event is missing fails.
    static size_t position(const std::vector<std::string> &events, const std::string &event)
    {
      for (size_t i = 0; i < events.size(); ++i)
        if (events[i] == event)
          return i;
      return events.size();
    }

    Log_Capture log_;
    Journal journal_;
  };
}

// While a1 waits at its gate it uses up owner a's limit of 1, yet b1, b2 and b3 must run one after
// the other. The end of b3 proves that several passes went by in which a2 could have been started
// wrongly.
TEST_F(Scheduler_Runs, an_owner_at_its_limit_does_not_hold_back_the_others)
{
  Gate gate;
  Test_Scheduler scheduler;
  Limits limits;
  // One thread more than the two owners can occupy, so a2 is held back by the limit and not by a
  // lack of threads.
  limits.threads = 3;
  limits.per_owner_limit = 1;
  configure(scheduler, limits);
  add(scheduler, "a1", "a", {OK}, &gate);
  add(scheduler, "a2", "a");
  add(scheduler, "b1", "b");
  add(scheduler, "b2", "b");
  add(scheduler, "b3", "b");
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_TRUE(journal_.wait_for("end b3"));
  // Copied before the gate opens, because after that a2 may start rightfully.
  std::vector<std::string> const events = journal_.events();
  EXPECT_EQ(events.size(), position(events, "start a2")) << "a2 started while a1 held the owner's only slot";
  gate.open();
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_TRUE(log_.contains("Enqueued: 5, succeeded: 5, failed: 0, pending: 0."));
}

// Only one task per uuid may run at a time. The p tasks carry their own names as uuids, since
// tasks without one would all compete for a single slot.
TEST_F(Scheduler_Runs, a_task_turned_back_before_its_start_goes_behind_its_owners_queue)
{
  Gate gate;
  Test_Scheduler scheduler;
  Limits limits;
  limits.threads = 2;
  configure(scheduler, limits);
  ASSERT_TRUE(scheduler.strategy().add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Task>>()));
  // Owner "0" keeps completions, and so passes, coming.
  for (const char *name : {"p1", "p2", "p3", "p4"})
    add(scheduler, name, "0", {OK}, nullptr, name);
  // Owner a comes before b, so t1 is handed out first and holds "vm-x" at the gate. u1 has the
  // same uuid, is turned back and must queue again behind u2. If it kept its place at the front,
  // u2 would not get its turn and the wait for its end would fail.
  add(scheduler, "t1", "a", {OK}, &gate, "vm-x");
  add(scheduler, "u1", "b", {OK}, nullptr, "vm-x");
  add(scheduler, "u2", "b", {OK}, nullptr, "vm-y");
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_TRUE(journal_.wait_for("end u2"));
  gate.open();
  ASSERT_EQ(0, scheduler.wait());
  std::vector<std::string> const events = journal_.events();
  EXPECT_LT(position(events, "start u2"), position(events, "start u1"));
  EXPECT_LT(position(events, "end t1"), position(events, "start u1")) << "two tasks of one uuid ran at once";
  EXPECT_TRUE(log_.contains("Enqueued: 7, succeeded: 7, failed: 0, pending: 0."));
}

TEST_F(Scheduler_Runs, one_owner_fills_its_slots_at_once)
{
  Gate gate;
  Test_Scheduler scheduler;
  Limits limits;
  limits.threads = 3;
  limits.in_flight_limit = 3;
  configure(scheduler, limits);
  for (const char *name : {"t1", "t2", "t3", "t4", "t5"})
    add(scheduler, name, "x", {OK}, &gate);
  // The stop callback is asked once each time the scheduler wakes, before
  // its passes: it sees how many tasks were in flight and still queued.
  std::vector<int> in_flight_at_wake, queued_at_wake;
  std::mutex wakes_mutex;
  std::condition_variable wakes_cv;
  // Runs on the scheduler's side, hence the mutex around the two vectors. Returning false lets the
  // run go on.
  scheduler.register_stop_callback([&] {
    std::lock_guard<std::mutex> lock(wakes_mutex);
    in_flight_at_wake.push_back(scheduler.strategy().task_dequeued_count());
    queued_at_wake.push_back(scheduler.strategy().task_enqueued_count());
    wakes_cv.notify_all();
    return false;
  });
  ASSERT_EQ(0, scheduler.activate());
  {
    // The lock must be released before the gate opens and wait() is called: later wake-ups run the
    // callback, which needs the same mutex, and the scheduler could not finish.
    std::unique_lock<std::mutex> lock(wakes_mutex);
    ASSERT_TRUE(wakes_cv.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_at_wake.size() >= 2; }));
    // Nothing completed, so the second wake-up is the timed one: the first
    // filled all three slots, one owner though it is.
    EXPECT_EQ(0, in_flight_at_wake[0]);
    EXPECT_EQ(5, queued_at_wake[0]);
    // All five tasks are accounted for: 3 in flight and 2 still queued. A scheduler that started
    // one task per owner and wake-up would show 1 and 4.
    EXPECT_EQ(3, in_flight_at_wake[1]);
    EXPECT_EQ(2, queued_at_wake[1]);
  }
  gate.open();
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_TRUE(log_.contains("Enqueued: 5, succeeded: 5, failed: 0, pending: 0."));
}

TEST_F(Scheduler_Runs, passes_follow_one_another_until_no_owner_can_start_more)
{
  Gate gate;
  Test_Scheduler scheduler;
  Limits limits;
  // More threads than the in-flight limit, so that limit and the one per owner decide alone.
  limits.threads = 6;
  limits.in_flight_limit = 5;
  limits.per_owner_limit = 2;
  configure(scheduler, limits);
  // Owners in ascending order, one task each per pass: a1 b1 c1, then a2 b2
  // (the in-flight limit is reached); a3, b3 and c2 wait for completions.
  for (const char *name : {"a1", "a2", "a3"})
    add(scheduler, name, "a", {OK}, &gate);
  for (const char *name : {"b1", "b2", "b3"})
    add(scheduler, name, "b", {OK}, &gate);
  for (const char *name : {"c1", "c2"})
    add(scheduler, name, "c", {OK}, &gate);
  std::vector<int> in_flight_at_wake;
  std::mutex wakes_mutex;
  std::condition_variable wakes_cv;
  scheduler.register_stop_callback([&] {
    std::lock_guard<std::mutex> lock(wakes_mutex);
    in_flight_at_wake.push_back(scheduler.strategy().task_dequeued_count());
    wakes_cv.notify_all();
    return false;
  });
  ASSERT_EQ(0, scheduler.activate());
  {
    std::unique_lock<std::mutex> lock(wakes_mutex);
    ASSERT_TRUE(wakes_cv.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_at_wake.size() >= 2; }));
    // Two of a, two of b and one of c make 5. A single pass per wake-up would stop at 3, one for
    // each owner.
    EXPECT_EQ(5, in_flight_at_wake[1]);
  }
  // In flight means handed to the worker, which can be earlier than the start, so the journal is
  // read only after all five starts have been recorded.
  for (const char *name : {"a1", "a2", "b1", "b2", "c1"})
    ASSERT_TRUE(journal_.wait_for(std::string("start ") + name));
  std::vector<std::string> starts = journal_.starts();
  // The threads may begin their tasks in any order, so only the set of names is compared.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "b2", "c1"}), starts);
  gate.open();
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_TRUE(log_.contains("Enqueued: 8, succeeded: 8, failed: 0, pending: 0."));
}

TEST_F(Scheduler_Runs, a_stop_leaves_queued_tasks_pending_and_refuses_retries_and_new_tasks)
{
  Gate gate_a, gate_b;
  Test_Scheduler scheduler;
  Limits limits;
  limits.threads = 2;
  // Keeps A2 and A3 in the scheduler's queue. Tasks already handed to the worker would not count
  // as left behind by the stop.
  limits.per_owner_limit = 1;
  configure(scheduler, limits);
  add(scheduler, "A1", "a", {RETRY}, &gate_a);
  add(scheduler, "A2", "a");
  add(scheduler, "A3", "a");
  add(scheduler, "B1", "b", {OK}, &gate_b);
  // Both values are shared between the test and the scheduler's callback, so they are atomic.
  std::atomic<bool> stop_requested(false);
  std::atomic<int> asked_after_true(0);
  Gate stop_answered;
  scheduler.register_stop_callback([&] {
    if (!stop_requested)
      return false;
    if (asked_after_true++ == 0)
      stop_answered.open();
    return true;
  });
  ASSERT_EQ(0, scheduler.activate());
  // Both first tasks must be running before the stop is requested, or the stop could come before
  // they were handed out.
  ASSERT_TRUE(journal_.wait_for("start A1"));
  ASSERT_TRUE(journal_.wait_for("start B1"));
  stop_requested = true;
  gate_b.open();         // its completion brings the pass that asks the callback
  stop_answered.pass();  // the latch is set
  gate_a.open();         // the retry A1 asks for is refused
  ASSERT_EQ(0, scheduler.wait());

  EXPECT_EQ(1, asked_after_true.load()) << "the true answer is latched";
  std::vector<std::string> starts = journal_.starts();
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ((std::vector<std::string>{"A1", "B1"}), starts) << "A2 and A3 never started";
  // This line is written before the retry is tried. The refusal that follows is silent after a
  // stop, so no "Failed to enqueue task" line may appear, and A1 counts as failed.
  EXPECT_TRUE(log_.contains("Task failed, id: 1, name: A1, count: 1, enqueuing again."));
  EXPECT_FALSE(log_.contains("Failed to enqueue task"));
  // B1 succeeded, A1 failed, and A2 and A3 stayed in the queue: 1 + 1 + 2 = 4.
  EXPECT_TRUE(log_.contains("Enqueued: 4, succeeded: 1, failed: 1, pending: 2.")) << log_.dump();

  log_.clear();
  Task_Ptr late = std::make_shared<Test_Task>(journal_, "late", "a", std::vector<Task_Base::Error>());
  EXPECT_FALSE(scheduler.enqueue_task(late));
  EXPECT_EQ("", log_.dump());
}

namespace
{
  // A worker whose queue refuses every task.
  class Refusing_Worker : public Thread_Task_Worker<Test_Task>
  {
  public:
    // The scheduler takes its worker type as a template argument, so no virtual call is needed to
    // reach this version.
    bool enqueue(task_ptr &) { return false; }
  };
}

// The scheduler accepts the task but cannot pass it on. The task gets the failed code without ever
// running, yet neither total counts it, so 1 - 0 - 0 leaves 1 pending, and wait() must still
// return.
TEST_F(Scheduler_Runs, a_task_the_worker_refuses_fails_and_stays_pending)
{
  Task_Strategy_Scheduler<Test_Task, Refusing_Worker, Queue_Strategy_Impl<Test_Task>> scheduler;
  // Done by hand because configure() takes the scheduler type with the normal worker.
  ASSERT_EQ(0, scheduler.worker().activate(1));
  Task_Ptr task = std::make_shared<Test_Task>(journal_, "refused", "x", std::vector<Task_Base::Error>{OK});
  ASSERT_TRUE(scheduler.enqueue_task(task));
  ASSERT_EQ(0, scheduler.activate());
  ASSERT_EQ(0, scheduler.wait());
  EXPECT_EQ(Task_Base::CODE_FAILED, task->error());
  EXPECT_EQ(0u, task->runs());
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to enqueue task to worker, id: 1, name: refused, count: 1."));
  EXPECT_TRUE(log_.contains("Enqueued: 1, succeeded: 0, failed: 0, pending: 1."));
}
