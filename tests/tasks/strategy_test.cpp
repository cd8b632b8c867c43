/*
 * Checks the queueing rules alone, without a scheduler or threads, by making the calls a scheduler
 * would make. The "able" calls ask whether a task may be queued, taken out or started, and the
 * "notify" calls report what happened and move the counters. Asking is free of effects except for
 * the uuid part, whose call_able takes a slot. Those slots are shared by the whole process, so a
 * test has to give back what it wins, or a later test with the same uuid finds it taken.
 */
#include "models/task/details/global_task_mutex_queue_strategy.h"
#include "models/task/details/owner_limit_queue_strategy.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/retry_limit_queue_strategy.h"
#include "support/log_capture.h"
#include "test_task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

namespace
{
  typedef std::shared_ptr<Test_Task> Task_Ptr;
  typedef Queue_Strategy_Impl<Test_Task> Composite;

  // A plain strategy whose hooks count how often they are asked.
  class Counting_Strategy : public Queue_Strategy<Test_Task>
  {
  public:
    int asked = 0;

  protected:
    bool enqueue_able_i(const task_ptr &) override { ++asked; return true; }
    bool dequeue_able_i(const task_ptr &) override { return true; }
    void notify_enqueued_i(const task_ptr &) override {}
    void notify_dequeued_i(const task_ptr &) override {}
    void notify_finished_i(const task_ptr &) override {}
  };

  class Strategies : public ::testing::Test
  {
  protected:
    Task_Ptr task(const std::string &name, const std::string &owner = "", const std::string &uuid = "")
    {
      Task_Ptr t = std::make_shared<Test_Task>(journal_, name, owner, std::vector<Task_Base::Error>());
      t->uuid(uuid);
      return t;
    }

    // Creates a part and passes the arguments on to its reset(). The uuid part is made directly in
    // the tests, as it is given no settings.
    template <typename Part, typename... Args>
    static std::unique_ptr<Part> part(Args... args)
    {
      std::unique_ptr<Part> p(new Part);
      p->reset(args...);
      return p;
    }

    Journal journal_;
  };
}

TEST_F(Strategies, default_limit_accepts_1024_and_refuses_the_next_without_asking_the_hooks)
{
  Counting_Strategy strategy;
  Task_Ptr t = task("t");
  for (int i = 0; i < 1024; ++i)
  {
    ASSERT_TRUE(strategy.enqueue_able(t)) << i;
    strategy.notify_enqueued(t);
    // Every notify_enqueued raises the task's own count. Setting it back makes the reused task
    // look new each time, so only the queue limit is tested.
    t->enqueued_count(0);
  }
  EXPECT_EQ(1024, strategy.task_enqueued_count());
  EXPECT_EQ(1024, strategy.asked);
  EXPECT_FALSE(strategy.enqueue_able(t));
  // Still 1024: the base class checks its limit first and does not ask the hook when the queue is
  // full.
  EXPECT_EQ(1024, strategy.asked);
}

// The queued and in-flight counters go from 1 and 0 to 0 and 1, then to 0 and 0. Each step also
// stamps its time on the task, which the retry interval later relies on.
TEST_F(Strategies, events_move_the_counters_and_stamp_the_task)
{
  Composite strategy;
  Task_Ptr t = task("t");
  strategy.notify_enqueued(t);
  EXPECT_EQ(1u, t->enqueued_count());
  EXPECT_NE(0, t->last_enqueue_time());
  EXPECT_EQ(1, strategy.task_enqueued_count());
  strategy.notify_dequeued(t);
  EXPECT_NE(0, t->last_dequeue_time());
  EXPECT_EQ(0, strategy.task_enqueued_count());
  EXPECT_EQ(1, strategy.task_dequeued_count());
  strategy.notify_finished(t);
  EXPECT_NE(0, t->last_finished_time());
  EXPECT_EQ(0, strategy.task_dequeued_count());
}

TEST_F(Strategies, in_flight_limit_holds_tasks_in_their_queue)
{
  Composite strategy;
  // The first argument bounds queued tasks, the second those in flight.
  strategy.reset(10, 2);
  Task_Ptr a = task("a"), b = task("b"), c = task("c");
  for (const Task_Ptr &t : {a, b})
  {
    ASSERT_TRUE(strategy.dequeue_able(t));
    strategy.notify_dequeued(t);
  }
  EXPECT_FALSE(strategy.dequeue_able(c));
  strategy.notify_finished(a);
  EXPECT_TRUE(strategy.dequeue_able(c));
}

// The count is the number of times the task was queued before. Bound 3 therefore allows the first
// run and three retries, four runs in all.
TEST_F(Strategies, retry_limit_3_accepts_counts_0_to_3_and_refuses_4)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(part<Retry_Limit_Queue_Strategy<Test_Task>>(3u, 0u)));
  Task_Ptr t = task("t");
  for (uint32_t count = 0; count <= 3; ++count)
  {
    t->enqueued_count(count);
    EXPECT_TRUE(strategy.enqueue_able(t)) << count;
  }
  t->enqueued_count(4);
  EXPECT_FALSE(strategy.enqueue_able(t));
}

TEST_F(Strategies, retry_interval_holds_a_finished_task_back_until_it_has_passed)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(part<Retry_Limit_Queue_Strategy<Test_Task>>(3u, 60u)));
  Task_Ptr t = task("t");
  EXPECT_TRUE(strategy.call_able(t)) << "a task that never finished starts at once";
  // The border is inclusive: 59 seconds after the finish is too early for an interval of 60, and
  // exactly 60 is enough.
  t->last_finished_time(time(nullptr) - 59);
  EXPECT_FALSE(strategy.call_able(t));
  t->last_finished_time(time(nullptr) - 60);
  EXPECT_TRUE(strategy.call_able(t));
}

TEST_F(Strategies, without_a_retry_bound_a_task_is_refused_after_the_retry_ceiling)
{
  Composite strategy;
  Task_Ptr t = task("t");
  t->enqueued_count(Queue_Strategy_Base::DEFAULT_TASK_RETRY_CEILING);
  EXPECT_TRUE(strategy.enqueue_able(t));
  t->enqueued_count(Queue_Strategy_Base::DEFAULT_TASK_RETRY_CEILING + 1);
  EXPECT_FALSE(strategy.enqueue_able(t));

  // A configured bound replaces the ceiling, in either direction.
  Composite bounded;
  ASSERT_TRUE(bounded.add_strategy(part<Retry_Limit_Queue_Strategy<Test_Task>>(10u, 0u)));
  // The task still has the count that was just refused. Bound 10 accepts it, so the built-in
  // ceiling no longer applies once a retry part is present.
  EXPECT_TRUE(bounded.enqueue_able(t));
}

// In-flight tasks are counted per owner: a1 and a2 fill the limit for a, b1 is not affected, and
// finishing a1 makes room for a3.
TEST_F(Strategies, owner_limit_2_holds_the_third_task_of_an_owner_only)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(part<Owner_Limit_Queue_Strategy<Test_Task>>(2u)));
  Task_Ptr a1 = task("a1", "a"), a2 = task("a2", "a"), a3 = task("a3", "a"), b1 = task("b1", "b");
  for (const Task_Ptr &t : {a1, a2})
  {
    ASSERT_TRUE(strategy.dequeue_able(t));
    strategy.notify_dequeued(t);
  }
  EXPECT_FALSE(strategy.dequeue_able(a3));
  EXPECT_TRUE(strategy.dequeue_able(b1));
  strategy.notify_finished(a1);
  EXPECT_TRUE(strategy.dequeue_able(a3));
}

// Zero means no task at all, not an unlimited number.
TEST_F(Strategies, owner_limit_0_lets_nothing_out)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(part<Owner_Limit_Queue_Strategy<Test_Task>>(0u)));
  EXPECT_FALSE(strategy.dequeue_able(task("a1", "a")));
}

TEST_F(Strategies, one_task_per_uuid_across_schedulers_of_the_process)
{
  Composite first, second;
  ASSERT_TRUE(first.add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Task>>()));
  ASSERT_TRUE(second.add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Task>>()));
  Task_Ptr mine = task("mine", "", "vm-1"), theirs = task("theirs", "", "vm-1"), other = task("other", "", "vm-2");
  // A true answer takes the slot for "vm-1", which stays taken until the task finishes or is
  // turned back. The second strategy sees it too, although the two share no object here.
  ASSERT_TRUE(first.call_able(mine));
  first.notify_dequeued(mine);
  EXPECT_FALSE(second.call_able(theirs));
  EXPECT_TRUE(second.call_able(other));
  second.notify_dequeued(other);
  // A turned-back task gives back nothing it does not hold.
  second.notify_break(theirs);
  // Still refused: the break reported for a task that never won the slot must not release the one
  // held by the other strategy.
  EXPECT_FALSE(second.call_able(theirs));
  first.notify_finished(mine);
  EXPECT_TRUE(second.call_able(theirs));
  second.notify_dequeued(theirs);
  second.notify_finished(theirs);
  second.notify_finished(other);
}

TEST_F(Strategies, tasks_without_uuid_share_one_slot)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Task>>()));
  Task_Ptr a = task("a"), b = task("b");
  ASSERT_TRUE(strategy.call_able(a));
  EXPECT_FALSE(strategy.call_able(b));
  strategy.notify_break(a);  // turned back by a later part: the slot is free again
  EXPECT_TRUE(strategy.call_able(b));
  // Empties the shared slot for tasks without uuid, which would otherwise stay taken after this
  // test.
  strategy.notify_finished(b);
}

TEST_F(Strategies, a_later_part_turning_a_task_away_frees_the_slot_it_won)
{
  Composite strategy;
  ASSERT_TRUE(strategy.add_strategy(std::make_unique<Global_Task_Mutex_Queue_Strategy<Test_Task>>()));
  // Parts are asked in the order they were added, so the uuid part must come first here. The other
  // way round the interval would refuse the task before it won a slot, and nothing would be left
  // to release.
  ASSERT_TRUE(strategy.add_strategy(part<Retry_Limit_Queue_Strategy<Test_Task>>(3u, 60u)));
  Task_Ptr retried = task("retried", "", "vm-9"), next = task("next", "", "vm-9");
  retried->last_finished_time(time(nullptr));
  EXPECT_FALSE(strategy.call_able(retried));  // won the slot, then held back by the interval
  // A refused call_able does not undo what earlier parts granted. The caller has to report the
  // break, or the uuid stays blocked.
  strategy.notify_break(retried);
  EXPECT_TRUE(strategy.call_able(next));
  strategy.notify_finished(next);
}

TEST_F(Strategies, composite_without_parts_accepts_everything_within_its_own_limits)
{
  Composite strategy;
  strategy.reset(1, 1);
  // Both tasks share owner and uuid on purpose: without the matching parts neither may matter, and
  // only the limits of 1 hold b back.
  Task_Ptr a = task("a", "x", "u"), b = task("b", "x", "u");
  EXPECT_TRUE(strategy.enqueue_able(a));
  strategy.notify_enqueued(a);
  EXPECT_FALSE(strategy.enqueue_able(b));
  EXPECT_TRUE(strategy.dequeue_able(a));
  EXPECT_TRUE(strategy.call_able(a));
  strategy.notify_dequeued(a);
  EXPECT_FALSE(strategy.dequeue_able(b));
  EXPECT_TRUE(strategy.call_able(b));
}

// A null part is turned away with false and an emergency log entry, so the composite never has to
// call through an empty pointer.
TEST_F(Strategies, adding_an_empty_part_is_refused_with_the_check_message)
{
  Log_Capture log;
  Composite strategy;
  EXPECT_FALSE(strategy.add_strategy(Composite::Queue_Strategy_Ptr()));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "strategy is NULL:"));
}

// The comparison is reversed, as a heap with the largest element on top needs it: 5 is "less" than
// 3, so id 3 comes out first. Since ids rise with each enqueue, this gives first in first out
// order and puts retries at the back.
TEST(Queue_Order, smallest_id_on_top)
{
  Journal journal;
  auto make = [&](int id) {
    auto t = std::make_shared<Test_Task>(journal, "t", "", std::vector<Task_Base::Error>());
    t->id(id);
    return t;
  };
  Queue_Strategy<Test_Task>::Less less;
  EXPECT_TRUE(less(make(5), make(3)));
  EXPECT_FALSE(less(make(3), make(5)));
}
