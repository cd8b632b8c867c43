#ifndef VMWARE_JOB_MOUNT_EXECUTOR_H
#define VMWARE_JOB_MOUNT_EXECUTOR_H

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/job/executor_base.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/restore_source.h"
#include "vmware/job/vmware_progress_handler.h"

#include "job/job_event_handler.h"
#include "models/task/task_base.h"

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// Runs the mount jobs: instant recovery of the machines the job source
// lists, each by one Instant_Recovery_Worker on a thread pool of "channels"
// threads. A machine whose try failed for a reason that may pass is run again
// within the definition's retry limits; the job succeeds only when every
// listed machine was recovered.
class VMware_Mount_Executor
  : public VMware_Executor_Base<VMware_Restore_Source, VMware_Restore_Options, Job_Event_Handler>
{
public:
  typedef std::shared_ptr<json_spirit::Object> Params_Ptr;

  explicit VMware_Mount_Executor(Job &job);
  ~VMware_Mount_Executor() override;

  bool start_recovery();
  Task_Base::Error run(const Params_Ptr &params);
  void add_vm_history(const std::string &name, time_t start, time_t end, const json_spirit::Object &result);
  void report_progress();

protected:
  bool execute_i(const Action_Options *opts) override;

private:
  VMware_Login login_info_;
  VM_History_Map vms_hist_;
  std::atomic<uint64_t> act_size_;
  std::atomic<uint64_t> act_set_size_;
  std::atomic<uint64_t> act_storaged_size_;
  int total_vm_;
  std::atomic<int> succeed_vm_;
  ACE_Thread_Mutex mutex_;
  VMware_Progress_Handler progress_;
  // The job's options with the storage client settings of this run.
  VMware_Restore_Options options_;
};

#endif
