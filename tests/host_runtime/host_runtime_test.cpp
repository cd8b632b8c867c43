// The host helpers the agent's mounts and the disk cleaner stand on: child
// processes with argument lists, the host reactor's timers, the per-host job
// lock, this machine's hardware addresses.

#include "job/job_mutex.h"
#include "runtime/mkdir_p.h"
#include "runtime/network_interface_enumerator.h"
#include "runtime/simple_reactor.h"
#include "runtime/subprocess.h"

#include "support/test_files.h"

#include <ace/Event_Handler.h>
#include <ace/Guard_T.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

// With no shell in between, "$(id)" and "x;y" stay plain text. printf repeats its format for the
// seven arguments that follow it, so the empty last one shows as the second of the two closing
// bars. The output has no newline at its end and must still be handed over as a line.
TEST(Subprocess, Arguments_Reach_The_Program_Unchanged)
{
  std::vector<std::string> const args = {"printf", "%s|", "-o", "a b", "$(id)", "x;y", "'q'", "--", ""};
  std::vector<std::string> lines;
  int status = -1;
  ASSERT_TRUE(subprocess(args, status, [&lines](const std::string &line) { lines.push_back(line); }));
  EXPECT_EQ(0, subprocess_exit_code(status));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("-o|a b|$(id)|x;y|'q'|--||", lines[0]);
}

TEST(Subprocess, Exit_Codes_Signals_And_Missing_Programs)
{
  int status = -1;
  // A true result means that the program ran, whatever its exit code; that code has to be read
  // from status.
  ASSERT_TRUE(subprocess({"sh", "-c", "exit 7"}, status));
  EXPECT_EQ(7, subprocess_exit_code(status));
  // The shell kills itself, $$ being its own pid. A process ended by a signal has no exit code,
  // which is told as -1.
  ASSERT_TRUE(subprocess({"sh", "-c", "kill -9 $$"}, status));
  EXPECT_EQ(-1, subprocess_exit_code(status));
  std::string error;
  EXPECT_FALSE(subprocess({"no-such-program-anywhere"}, status, nullptr, &error));
  EXPECT_EQ("program not found", error);
  // An empty list names no program to run and must be refused.
  EXPECT_FALSE(subprocess({}, status, nullptr, &error));
}

TEST(Mkdir_P, Makes_Parents_And_Refuses_Files_In_The_Way)
{
  // The pid keeps test runs that share the binary directory apart.
  std::string const root = std::string(TEST_BINARY_DIR) + "/mkdir_p_test_" + std::to_string(getpid());
  EXPECT_TRUE(mkdir_p(root + "/a/b/c", 0700));
  EXPECT_TRUE(mkdir_p(root + "/a/b/c", 0700)) << "an existing directory is fine";
  write_file(root + "/file", "x");
  // A parent that is a regular file cannot hold a directory.
  EXPECT_FALSE(mkdir_p(root + "/file/d", 0700));
  EXPECT_FALSE(mkdir_p("", 0700));
  int status = 0;
  subprocess({"rm", "-rf", "--", root}, status);
}

namespace
{
  // Records timer calls made on the reactor's thread for the test's thread to look at. calls_ is
  // raised last, so a test that sees a count also sees the thread_ and arg_ stored by that call.
  class Counting_Handler : public ACE_Event_Handler
  {
  public:
    int handle_timeout(const ACE_Time_Value &, const void *arg) override
    {
      thread_ = std::this_thread::get_id();
      arg_ = arg;
      ++calls_;
      // 0 keeps a repeating timer scheduled; ACE takes -1 as a wish to be removed.
      return 0;
    }
    std::atomic<int> calls_{0};
    std::thread::id thread_;
    const void *arg_ = nullptr;
  };

  // Polls for up to 500 times 10 ms, about five seconds, and returns as soon as the condition
  // holds.
  bool wait_for(const std::function<bool()> &condition)
  {
    for (int i = 0; i < 500 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }
}

TEST(Simple_Reactor_Test, Timers_Fire_On_The_Reactor_Thread_Until_Cancelled)
{
  // Both handlers live on this stack frame, so the timers must be done with before the test
  // returns.
  Counting_Handler repeating, once;
  int token = 0;
  // ACE_Time_Value takes seconds and microseconds: first expiry after 10 ms, then one each 10 ms.
  // The timer below has no interval and fires once.
  long const every = Simple_Reactor::instance()->schedule_timer(&repeating, &token, ACE_Time_Value(0, 10000),
                                                               ACE_Time_Value(0, 10000));
  long const single = Simple_Reactor::instance()->schedule_timer(&once, nullptr, ACE_Time_Value(0, 1000));
  ASSERT_GE(every, 0);
  ASSERT_GE(single, 0);
  EXPECT_TRUE(wait_for([&] { return repeating.calls_ >= 3 && once.calls_ >= 1; }));
  EXPECT_NE(std::this_thread::get_id(), repeating.thread_);
  EXPECT_EQ(&token, repeating.arg_);
  EXPECT_EQ(1, Simple_Reactor::instance()->cancel_timer(every));
  int const calls = repeating.calls_;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(repeating.calls_, calls + 1) << "at most one expiry already under way";
  EXPECT_EQ(1, once.calls_.load());
  EXPECT_EQ(0, Simple_Reactor::instance()->cancel_timer(every)) << "already cancelled";
  Simple_Reactor::close_instance();
}

TEST(Job_Mutex_Test, One_Lock_Per_Host_Shared_By_Jobs_And_Tried_By_Maintenance)
{
  // The reference stays usable across calls: asking again for a host gives the same lock object,
  // another host a different one.
  ACE_RW_Thread_Mutex &lock = Job_Mutex::get_rw("host-a");
  EXPECT_EQ(&lock, &Job_Mutex::get_rw("host-a"));
  EXPECT_NE(&lock, &Job_Mutex::get_rw("host-b"));
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> job1(lock);
    ACE_Read_Guard<ACE_RW_Thread_Mutex> job2(lock);
    EXPECT_TRUE(job1.locked() && job2.locked()) << "jobs share it";
    // The 0 makes the guard try the lock and not wait; locked() tells the outcome. A blocking
    // guard would hang here, as this same thread holds the read locks.
    ACE_Write_Guard<ACE_RW_Thread_Mutex> maintenance(lock, 0);
    EXPECT_FALSE(maintenance.locked()) << "maintenance does not wait for the jobs";
    ACE_Write_Guard<ACE_RW_Thread_Mutex> other_host(Job_Mutex::get_rw("host-b"), 0);
    EXPECT_TRUE(other_host.locked());
  }
  // The block above has ended and released both read locks, so the same attempt now succeeds.
  ACE_Write_Guard<ACE_RW_Thread_Mutex> maintenance(lock, 0);
  EXPECT_TRUE(maintenance.locked());
  ACE_Read_Guard<ACE_RW_Thread_Mutex> job(lock, 0);
  EXPECT_FALSE(job.locked());
}

TEST(Network_Interfaces, Hardware_Addresses_In_vSphere_Form)
{
  std::vector<std::string> macs;
  ASSERT_TRUE(Network_Interface_Enumerator::get_all_mac_addr(macs));
  std::regex const form("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
  // A machine without hardware addresses gives an empty list, which passes. The form wants
  // lower-case digits, and the all-zero address must have been left out.
  for (const std::string &mac : macs)
  {
    EXPECT_TRUE(std::regex_match(mac, form)) << mac;
    EXPECT_NE("00:00:00:00:00:00", mac);
  }
}
