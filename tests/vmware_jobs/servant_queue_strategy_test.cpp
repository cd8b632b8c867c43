// The servant queue strategy of VMware jobs: the in-flight and per-host
// limits, one running task per machine across every job of the process, the
// retry bound and interval.

#include "vmware/job/servant_queue_strategy.h"
#include "vmware/job/vmware_servant_task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace
{
  class Never_Called : public VMware_Servant_Task_Callback
  {
  public:
    Task_Base::Error handle_input(const std::string &, const std::string &, const std::string &,
                                  const std::string &, JSON_RPC_Object_var) override
    {
      return Task_Base::CODE_FAILED;
    }
  };

  typedef std::shared_ptr<VMware_Servant_Task> Task_Ptr;
  typedef Servant_Queue_Strategy<VMware_Servant_Task> Strategy;

  Task_Ptr task(const std::string &host, const std::string &instance_uuid, int id = 1)
  {
    static Never_Called callback;
    Task_Ptr t = std::make_shared<VMware_Servant_Task>("vmware.backup", "vm", "bios", instance_uuid, "vm-1", "",
                                                       VM_Version(7, 0), json_spirit::Object(), callback);
    t->owner(host);
    t->uuid(instance_uuid);
    t->id(id);
    return t;
  }

  // Queued, handed out and started, as the scheduler does it.
  bool start(Strategy &strategy, const Task_Ptr &t)
  {
    if (!strategy.enqueue_able(t))
      return false;
    strategy.notify_enqueued(t);
    if (!strategy.dequeue_able(t) || !strategy.call_able(t))
      return false;
    strategy.notify_dequeued(t);
    return true;
  }
}

TEST(Servant_Queue_Strategy, limits_the_tasks_in_flight_per_host_and_per_job)
{
  struct Row
  {
    int channels;
    unsigned per_host;
    int started_on_one_host;
    int started_on_two_hosts;
  };
  const Row rows[] = {
    {5, 2, 2, 4}, {3, 2, 2, 3}, {5, 1, 1, 2}, {1, 5, 1, 1},
    // Nothing runs with a host limit of 0: options refuse it before a run.
    {5, 0, 0, 0},
  };
  int row_number = 0;
  for (const Row &row : rows)
  {
    // Machines of their own: the process-wide map still holds the earlier
    // rows' machines, which never finish here.
    std::string const prefix = std::to_string(++row_number) + "-";
    SCOPED_TRACE(testing::Message() << "channels " << row.channels << ", per host " << row.per_host);
    Strategy one_host, two_hosts;
    one_host.reset(1000, row.channels, 0, 0, row.per_host);
    two_hosts.reset(1000, row.channels, 0, 0, row.per_host);
    int on_one = 0, on_two = 0;
    for (int i = 0; i < 4; ++i)
    {
      on_one += start(one_host, task("host-a", prefix + "one-" + std::to_string(i))) ? 1 : 0;
      on_two += start(two_hosts, task(i % 2 ? "host-a" : "host-b", prefix + "two-" + std::to_string(i))) ? 1 : 0;
    }
    EXPECT_EQ(row.started_on_one_host, on_one);
    EXPECT_EQ(row.started_on_two_hosts, on_two);
  }
}

TEST(Servant_Queue_Strategy, a_finished_task_frees_its_host_slot_and_its_machine)
{
  Strategy strategy;
  strategy.reset(1000, 5, 0, 0, 1);
  Task_Ptr const first = task("host-a", "machine-1");
  ASSERT_TRUE(start(strategy, first));
  EXPECT_FALSE(start(strategy, task("host-a", "machine-2")));
  strategy.notify_finished(first);
  EXPECT_TRUE(start(strategy, task("host-a", "machine-3")));
}

TEST(Servant_Queue_Strategy, two_jobs_never_run_the_same_machine_at_once)
{
  Strategy first_job, second_job;
  first_job.reset(1000, 5, 0, 0, 5);
  second_job.reset(1000, 5, 0, 0, 5);
  Task_Ptr const a = task("host-a", "machine-shared");
  Task_Ptr const b = task("host-b", "machine-shared");
  ASSERT_TRUE(start(first_job, a));
  // Turned back before its start: it keeps no slot of the machine.
  EXPECT_FALSE(start(second_job, b));
  second_job.notify_break(b);
  first_job.notify_finished(a);
  EXPECT_TRUE(second_job.call_able(b));
  second_job.notify_finished(b);
}

TEST(Servant_Queue_Strategy, a_retried_task_runs_at_most_retry_count_more_times_after_the_interval)
{
  Strategy strategy;
  strategy.reset(1000, 5, 2, 3600, 5);
  Task_Ptr const t = task("host-a", "machine-retried");
  ASSERT_TRUE(start(strategy, t));
  strategy.notify_finished(t);
  // Within the interval the machine is not held: another job may run it.
  ASSERT_TRUE(strategy.enqueue_able(t));
  strategy.notify_enqueued(t);
  ASSERT_TRUE(strategy.dequeue_able(t));
  EXPECT_FALSE(strategy.call_able(t));
  Strategy other_job;
  other_job.reset(1000, 5, 0, 0, 5);
  Task_Ptr const other = task("host-b", "machine-retried");
  EXPECT_TRUE(start(other_job, other));
  other_job.notify_finished(other);
  // Once the interval has passed it runs; a third attempt is its last.
  t->last_finished_time(::time(nullptr) - 3600);
  EXPECT_TRUE(strategy.call_able(t));
  strategy.notify_dequeued(t);
  strategy.notify_finished(t);
  t->last_finished_time(::time(nullptr) - 3600);
  EXPECT_TRUE(start(strategy, t));
  strategy.notify_finished(t);
  EXPECT_FALSE(strategy.enqueue_able(t));
}

TEST(Servant_Queue_Strategy, a_queue_hands_out_its_lowest_id_first)
{
  Strategy::Less less;
  EXPECT_TRUE(less(task("h", "u", 5), task("h", "u", 2)));
  EXPECT_FALSE(less(task("h", "u", 2), task("h", "u", 5)));
}
