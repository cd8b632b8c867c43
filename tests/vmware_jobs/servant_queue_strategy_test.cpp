// The servant queue strategy of VMware jobs: the in-flight and per-host
// limits, one running task per machine across every job of the process and
// every process of the host, the retry bound and interval.

#include "vmware/job/servant_queue_strategy.h"
#include "vmware/job/vmware_servant_task.h"

#include "job/job_def_subtype.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

  Task_Ptr task(const std::string &host, const std::string &instance_uuid, int id = 1,
               const std::string &method = "vmware.backup", const json_spirit::Object &params = json_spirit::Object())
  {
    static Never_Called callback;
    Task_Ptr t = std::make_shared<VMware_Servant_Task>(method, "vm", "bios", instance_uuid, "vm-1", "",
                                                       VM_Version(7, 0), params, callback);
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

namespace
{
  // Another agent process of the host, running a job for the machine: it
  // holds the machine's claim until it is killed.
  struct Other_Process
  {
    pid_t pid = -1;

    explicit Other_Process(const std::string &instance_uuid)
    {
      int ready[2];
      if (::pipe(ready) != 0)
        return;
      pid = ::fork();
      if (pid == 0)
      {
        Machine_Claim claim;
        char const taken = claim.take(instance_uuid, "disk restore job other-job") == Machine_Claim::TAKEN ? 1 : 0;
        (void)!::write(ready[1], &taken, 1);
        for (;;)
          ::pause();
      }
      ::close(ready[1]);
      char taken = 0;
      if (pid > 0 && (::read(ready[0], &taken, 1) != 1 || taken != 1))
        end();
      ::close(ready[0]);
    }
    ~Other_Process() { end(); }

    // Killed, as an agent may be: its claim goes with it.
    void end()
    {
      if (pid <= 0)
        return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  };

  std::string machine_of_this_test(const char *name)
  {
    return std::string(name) + "-" + std::to_string(::getpid());
  }
}

TEST(Servant_Queue_Strategy, a_machine_another_process_of_the_host_runs_a_task_for_waits_until_it_ends)
{
  std::string const machine = machine_of_this_test("machine-elsewhere");
  Other_Process other(machine);
  ASSERT_GT(other.pid, 0) << "the other process could not claim the machine";

  Log_Capture log;
  Strategy strategy;
  strategy.reset(1000, 5, 0, 0, 5);
  json_spirit::Object params;
  params["def_id"] = "this-job";
  params["restore_type"] = static_cast<int>(JOB_DEFINITION_SUBTYPE_VM_ROLLBACK);
  Task_Ptr const t = task("host-a", machine, 1, "vmware.restore", params);
  ASSERT_FALSE(start(strategy, t));
  strategy.notify_break(t);
  // Turned back again on later passes, told once.
  EXPECT_FALSE(strategy.call_able(t));
  strategy.notify_break(t);
  EXPECT_EQ(log.count("is in use by disk restore job other-job on this agent host, the quick rollback job this-job "
                      "waits until it ends"),
            1u)
    << log.dump();

  other.end();
  EXPECT_TRUE(strategy.call_able(t));
  strategy.notify_dequeued(t);
  EXPECT_TRUE(log.contains("is free again, starting the quick rollback job this-job")) << log.dump();
  // Now this process holds it for the other processes of the host.
  Machine_Claim elsewhere;
  EXPECT_EQ(elsewhere.take(machine, "backup job later"), Machine_Claim::BUSY);
  EXPECT_EQ(elsewhere.holder(), "quick rollback job this-job");
  strategy.notify_finished(t);
  EXPECT_EQ(elsewhere.take(machine, "backup job later"), Machine_Claim::TAKEN);
}

TEST(Servant_Queue_Strategy, a_task_waiting_for_another_job_of_the_process_names_that_job)
{
  std::string const machine = machine_of_this_test("machine-in-process");
  Log_Capture log;
  Strategy first_job, second_job;
  first_job.reset(1000, 5, 0, 0, 5);
  second_job.reset(1000, 5, 0, 0, 5);
  json_spirit::Object first_params, second_params;
  first_params["def_id"] = "first-job";
  first_params["restore_type"] = static_cast<int>(JOB_DEFINITION_SUBTYPE_DISK);
  second_params["def_id"] = "second-job";
  Task_Ptr const a = task("host-a", machine, 1, "vmware.restore", first_params);
  Task_Ptr const b = task("host-a", machine, 2, "vmware.backup", second_params);
  ASSERT_TRUE(start(first_job, a));
  EXPECT_FALSE(start(second_job, b));
  second_job.notify_break(b);
  EXPECT_TRUE(log.contains("is in use by disk restore job first-job on this agent host, the backup job second-job "
                           "waits until it ends"))
    << log.dump();
  first_job.notify_finished(a);
  EXPECT_TRUE(second_job.call_able(b));
  second_job.notify_finished(b);
}
