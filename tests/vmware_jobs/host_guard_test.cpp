// The host guard of VMware job executors: the shared side of this host's
// job lock, which the HotAdd disk cleaner takes exclusively by trying.

#include "vmware/job/backup_options.h"
#include "vmware/job/backup_source.h"
#include "vmware/job/executor_base.h"

#include "support/idle_job.h"

#include "identity/host_manager.h"
#include "job/job.h"
#include "job/job_event_handler.h"
#include "job/job_mutex.h"
#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
  // The base template with a trivial run step: the tests call make_host_guard() and canceled()
  // directly and do not execute the job.
  class Guarded_Executor
    : public VMware_Executor_Base<VMware_Backup_Source, VMware_Backup_Options, Job_Event_Handler>
  {
  public:
    using VMware_Executor_Base::VMware_Executor_Base;

  protected:
    bool execute_i(const Action_Options *) override { return true; }
  };

  class Host_Guard : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The lock is looked up by host id, so this id must be registered as the current host before
      // an executor asks for its guard.
      Host_Manager::instance()->set(host_uuid_, "guard-key", "", false);
      Job_Definition_var def(new Job_Definition());
      def->uid = uuid_string();
      def->type = JOB_DEFINITION_TYPE_BACKUP;
      job_ = Job_var(new Idle_Job(def), false);
      // The job starts out running, so canceled() can turn true only through the state change a
      // test makes.
      set_job_state(job_->activity(), JOB_STATE_RUNNING);
    }

    // Google Test builds a new fixture for each test, so each one gets a fresh id and with it a
    // lock no other test has touched.
    std::string const host_uuid_ = uuid_string();
    Job_var job_;
  };
}

TEST_F(Host_Guard, is_held_shared_for_the_run_and_keeps_the_cleaner_out)
{
  Guarded_Executor executor(*job_);
  Guarded_Executor::Job_Guard_Ptr guard = executor.make_host_guard();
  ASSERT_TRUE(guard);
  ACE_RW_Thread_Mutex &lock = Job_Mutex::get_rw(host_uuid_);
  // Another job shares it; the cleaner's try fails.
  Guarded_Executor other(*job_);
  EXPECT_TRUE(other.make_host_guard());
  // The second guard was a temporary and is already gone, so the first one alone keeps the writer
  // out.
  EXPECT_NE(0, lock.tryacquire_write());
  guard.reset();
  // Dropping the guard gave back the shared side. The write lock taken here has to be released by
  // hand.
  ASSERT_EQ(0, lock.tryacquire_write());
  lock.release();
}

TEST_F(Host_Guard, a_job_cancelled_while_the_cleaner_holds_the_lock_gets_none)
{
  ACE_RW_Thread_Mutex &lock = Job_Mutex::get_rw(host_uuid_);
  // This thread plays the cleaner and keeps the lock past the return of make_host_guard(), so the
  // call can end only by noticing the cancel.
  ASSERT_EQ(0, lock.tryacquire_write());
  // The delay lets the main thread get into its wait before the state changes.
  std::thread cancel([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    set_job_state(job_->activity(), JOB_STATE_CANCELING);
  });
  Guarded_Executor executor(*job_);
  auto const started = std::chrono::steady_clock::now();
  EXPECT_FALSE(executor.make_host_guard());
  EXPECT_TRUE(executor.canceled());
  cancel.join();
  lock.release();
  // It gave up within one wait of the cleaner, not at its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST_F(Host_Guard, a_job_waits_for_the_cleaner_to_finish)
{
  ACE_RW_Thread_Mutex &lock = Job_Mutex::get_rw(host_uuid_);
  // Tells the main thread that the cleaner has the lock. Without it the executor might get in
  // first and nothing would be waited for.
  std::atomic<bool> held(false);
  std::thread cleaner([&lock, &held] {
    if (lock.tryacquire_write() != 0)
      return;
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.release();
  });
  while (!held)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Guarded_Executor executor(*job_);
  EXPECT_TRUE(executor.make_host_guard());
  cleaner.join();
}
