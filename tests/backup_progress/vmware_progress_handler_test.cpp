// The job-side progress of a VMware run: entries, the servants' shared
// records, and the final states of the last report.

#include "vmware/job/vmware_progress_handler.h"

#include "support/idle_job.h"
#include "support/log_capture.h"

#include "job/job.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace
{
  // Stands in for the real event handler and keeps what the last report carried. The
  // using-declaration for handle_vm_progress keeps any other overloads of the base visible, which
  // the override would otherwise hide.
  class Recording_Handler : public Job_Event_Handler
  {
  public:
    using Job_Event_Handler::Job_Event_Handler;
    using Job_Event_Handler::handle_vm_progress;

    void handle_vm_progress(const std::vector<VM_Job_Progress> &progress, Job_State state, bool stop) override
    {
      // A copy, so a test can still read the report after the progress handler has changed its own
      // list.
      last = progress;
      last_state = state;
      last_stop = stop;
      // The count tells "no report at all" from a report with an empty list.
      ++reports;
    }

    std::vector<VM_Job_Progress> last;
    Job_State last_state = JOB_STATE_NONE;
    bool last_stop = false;
    int reports = 0;
  };

  // Each test plays both sides: handler_ is the job, and servant_record() opens the same record
  // the way a servant would. Reports end up in events_, where reported() reads them.
  class Progress_Handler : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Process id and test name together give every test its own tree, so tests running at the
      // same time do not see each other's records.
      root_ = std::string(TEST_BINARY_DIR) + "/backup_progress_root/" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::string const rm = "rm -rf '" + root_ + "'";
      // A tree left by an earlier process with the same id would bring old records along. rm -rf
      // also succeeds when there is nothing to remove.
      ASSERT_EQ(std::system(rm.c_str()), 0);
      // Set before the job and the handlers are made, so that whatever reads the environment
      // during the test finds the private root.
      setenv("KESTRUM_INSTALL_ROOT", root_.c_str(), 1);
      setenv("COMPONENT", "agent", 1);
      Job_Definition *def = new Job_Definition();
      // A fixed uid is enough because the root already differs per test. servant_record() opens
      // its records under this same uid.
      def->uid = "6f1c1f04-9d55-4b0c-8d0a-5b0d2f0a0001";
      def_.reset(def);
      // The false tells the ACE pointer not to add a reference of its own to the new job.
      job_ = ACE_Intrusive_Auto_Ptr<Idle_Job>(new Idle_Job(def_), false);
      events_.reset(new Recording_Handler(*job_));
      handler_.reset(new VMware_Progress_Handler(job_->activity(), *def_, *events_));
    }

    void TearDown() override
    {
      // Reverse order of SetUp: handler_ was built from events_ and the job, and events_ from the
      // job, so each goes before what it was built from.
      handler_.reset();
      events_.reset();
      job_ = ACE_Intrusive_Auto_Ptr<Idle_Job>();
      unsetenv("KESTRUM_INSTALL_ROOT");
      std::string const rm = "rm -rf '" + root_ + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    // The servant's side of a machine's record.
    Progress_Info *servant_record(const std::string &moid)
    {
      // The vector owns the handle until the fixture is destroyed, so the pointer returned below
      // stays usable for the whole test.
      servant_handles_.emplace_back(new VM_Mem_Map_Handle());
      if (servant_handles_.back()->open(def_->uid.c_str(), moid.c_str(), false, true, 0755) != 0)
        return nullptr;
      return servant_handles_.back()->get();
    }

    // Takes the index that add() returns, which starts at 1, so reported(1) reads last[0]. Index 0
    // wraps to a huge number and at() throws, as it does before the first report.
    const VM_Job_Progress &reported(size_t index) const { return events_->last.at(index - 1); }

    std::string root_;
    Job_Definition_var def_;
    ACE_Intrusive_Auto_Ptr<Idle_Job> job_;
    std::unique_ptr<Recording_Handler> events_;
    std::unique_ptr<VMware_Progress_Handler> handler_;
    std::vector<std::unique_ptr<VM_Mem_Map_Handle>> servant_handles_;
  };
}

TEST_F(Progress_Handler, nothing_is_reported_while_the_list_is_empty)
{
  // Even the last report, with stop set, is not sent when no entry was added.
  handler_->handle_progress(true);
  EXPECT_EQ(events_->reports, 0);
}

TEST_F(Progress_Handler, copies_the_servants_records_and_passes_the_run_state)
{
  size_t const index = handler_->add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true);
  ASSERT_EQ(index, 1u);
  Progress_Info *record = servant_record("vm-41");
  ASSERT_NE(record, nullptr);
  // The servant only writes into the shared record and calls nothing on the handler; the values
  // are picked up by the next handle_progress().
  record->state = Progress_Info::RUNNING;
  record->total_size = 4096;
  record->processed_size = 1024;
  record->total_disk_num = 3;
  record->processed_disk_num = 1;
  record->start_time = 1000;
  handler_->handle_progress(false);
  ASSERT_EQ(events_->reports, 1);
  EXPECT_FALSE(events_->last_stop);
  // The run state in a report comes from the job's activity, not from the states of the machines.
  EXPECT_EQ(events_->last_state, job_->activity().state);
  const VM_Job_Progress &vm = reported(1);
  EXPECT_EQ(vm.uuid, "vm-41");
  EXPECT_EQ(vm.name, "web");
  EXPECT_EQ(vm.state, VM_Job_Progress::STATE_RUNNING);
  EXPECT_EQ(vm.total_bytes, 4096u);
  EXPECT_EQ(vm.processed_bytes, 1024u);
  EXPECT_EQ(vm.virtual_disk_count, 3);
  EXPECT_EQ(vm.processed_virtual_disk_count, 1);
  EXPECT_EQ(vm.start_time, 1000);

  // The same record is changed in place. Processed bytes go from 1024 to 4096, and the second
  // report must show the new state and end time.
  record->state = Progress_Info::COMPLETED;
  record->processed_size = 4096;
  record->end_time = 1010;
  handler_->handle_progress(true);
  EXPECT_TRUE(events_->last_stop);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_COMPLETED);
  EXPECT_EQ(reported(1).end_time, 1010);
}

// No servant_record() call here, so nobody writes the record. That counts as pending while the run
// goes on, and as failed once the last report is due.
TEST_F(Progress_Handler, a_servant_that_never_started_is_pending_and_then_failed)
{
  ASSERT_EQ(handler_->add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true), 1u);
  handler_->handle_progress(false);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_PENDING);
  handler_->handle_progress(true);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_FAILED);
}

TEST_F(Progress_Handler, a_servant_that_died_while_running_is_failed_in_the_last_report)
{
  ASSERT_EQ(handler_->add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true), 1u);
  Progress_Info *record = servant_record("vm-41");
  ASSERT_NE(record, nullptr);
  record->state = Progress_Info::RUNNING;
  record->processed_size = 512;
  // The record still says RUNNING, but after the last report nothing could complete it, so the
  // state is turned into failed while the 512 bytes are kept.
  handler_->handle_progress(true);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_FAILED);
  EXPECT_EQ(reported(1).processed_bytes, 512u) << "the counts it reached stay visible";
}

TEST_F(Progress_Handler, an_unknown_record_state_is_never_passed_on)
{
  ASSERT_EQ(handler_->add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true), 1u);
  Progress_Info *record = servant_record("vm-41");
  ASSERT_NE(record, nullptr);
  // The record is shared memory and can hold a number that maps to no report state. It must come
  // out as failed at once, here in a report that is not the last.
  record->state = static_cast<Progress_Info::Job_State>(77);
  handler_->handle_progress(false);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_FAILED);
}

TEST_F(Progress_Handler, entries_added_with_a_state_keep_it)
{
  ASSERT_EQ(handler_->add("vm-1", "a", VMware_Progress_Handler::STATE_SKIPPED, true), 1u);
  ASSERT_EQ(handler_->add("vm-2", "b", VMware_Progress_Handler::STATE_SUCCESS, true), 2u);
  ASSERT_EQ(handler_->add("vm-3", "c", VMware_Progress_Handler::STATE_FAILED, true), 3u);
  // The only one of the four without an end state, so it is the only one that the last report
  // below may change.
  ASSERT_EQ(handler_->add("vm-4", "d", VMware_Progress_Handler::STATE_INIT, false), 4u);
  handler_->handle_progress(false);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_SKIPPED);
  EXPECT_EQ(reported(2).state, VM_Job_Progress::STATE_COMPLETED);
  // A machine added as already successful gets one non-zero time for both start and end, so its
  // duration is zero.
  EXPECT_NE(reported(2).start_time, 0);
  EXPECT_EQ(reported(2).start_time, reported(2).end_time);
  EXPECT_EQ(reported(3).state, VM_Job_Progress::STATE_FAILED);
  EXPECT_EQ(reported(4).state, VM_Job_Progress::STATE_PENDING);
  handler_->handle_progress(true);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_SKIPPED);
  EXPECT_EQ(reported(2).state, VM_Job_Progress::STATE_COMPLETED);
  EXPECT_EQ(reported(4).state, VM_Job_Progress::STATE_FAILED);
}

TEST_F(Progress_Handler, a_key_that_is_not_a_plain_name_gets_no_file_and_fails_at_the_end)
{
  Log_Capture log;
  // Returning 0 does not mean that nothing was stored: the entry is in the list, size() is 1, and
  // it is reported like the others. Empty arguments differ, as they return 0 and leave the list
  // empty.
  EXPECT_EQ(handler_->add("../../escape", "bad", VMware_Progress_Handler::STATE_INIT, true), 0u);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open progress file ../../escape")) << log.dump();
  EXPECT_EQ(handler_->size(), 1u);
  handler_->handle_progress(false);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_PENDING);
  handler_->handle_progress(true);
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_FAILED);
  // The place the test expects two steps up from a record's directory to lead to; access() must
  // find nothing there.
  std::string const outside = root_ + "/var/opt/quorvan/kestrum3/agent/escape";
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
}

TEST_F(Progress_Handler, a_record_left_by_an_earlier_run_is_zeroed)
{
  ASSERT_EQ(handler_->add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true), 1u);
  Progress_Info *record = servant_record("vm-41");
  ASSERT_NE(record, nullptr);
  record->state = Progress_Info::COMPLETED;
  record->processed_size = 99;
  // Same definition and same key, so this handler opens the record that still holds COMPLETED and
  // 99 bytes. Without the zeroing in add(), a new run would start by reporting the old result.
  VMware_Progress_Handler next(job_->activity(), *def_, *events_);
  ASSERT_EQ(next.add("vm-41", "web", VMware_Progress_Handler::STATE_INIT, true), 1u);
  next.handle_progress(false);
  // Both handlers report to events_, so this reads the report that next has just sent.
  EXPECT_EQ(reported(1).state, VM_Job_Progress::STATE_PENDING);
  EXPECT_EQ(reported(1).processed_bytes, 0u);
}

TEST_F(Progress_Handler, empty_arguments_and_bad_indexes_change_nothing)
{
  Log_Capture log;
  EXPECT_EQ(handler_->add("", "web", VMware_Progress_Handler::STATE_INIT, true), 0u);
  EXPECT_EQ(handler_->add("vm-1", "", VMware_Progress_Handler::STATE_INIT, true), 0u);
  EXPECT_EQ(handler_->size(), 0u);
  ASSERT_EQ(handler_->add("vm-1", "web", VMware_Progress_Handler::STATE_INIT, false), 1u);
  // Valid indexes run from 1 to size(). With one entry, 0 lies below the range and 2 above it, and
  // both are refused.
  EXPECT_FALSE(handler_->update_progress(0, VM_Job_Progress::STATE_RUNNING));
  EXPECT_FALSE(handler_->update_total_bytes(2, 10));
  EXPECT_TRUE(handler_->update_progress(1, VM_Job_Progress::STATE_RUNNING));
  EXPECT_TRUE(handler_->update_start_time(1, 5));
  EXPECT_TRUE(handler_->update_end_time(1, 6));
  EXPECT_TRUE(handler_->update_disk_count(1, 2));
  EXPECT_TRUE(handler_->update_processed_disk_count(1, 1));
  EXPECT_TRUE(handler_->update_total_bytes(1, 100));
  EXPECT_TRUE(handler_->update_processed_bytes(1, 50));
  // Read straight from the handler's list without a report; the entry with index 1 is at position
  // 0.
  const VM_Job_Progress &vm = handler_->progress().at(0);
  EXPECT_EQ(vm.state, VM_Job_Progress::STATE_RUNNING);
  EXPECT_EQ(vm.start_time, 5);
  EXPECT_EQ(vm.end_time, 6);
  EXPECT_EQ(vm.virtual_disk_count, 2);
  EXPECT_EQ(vm.processed_virtual_disk_count, 1);
  EXPECT_EQ(vm.total_bytes, 100u);
  EXPECT_EQ(vm.processed_bytes, 50u);
}
