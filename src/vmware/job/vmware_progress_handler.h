#ifndef VMWARE_JOB_VMWARE_PROGRESS_HANDLER_H
#define VMWARE_JOB_VMWARE_PROGRESS_HANDLER_H

#include "vmware/common/progress_info.h"

#include "job/job_activity.h"
#include "job/job_event.h"
#include "job/job_event_handler.h"
#include "job_def/job_definition.h"

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// The per-machine progress of one VMware job run. Machines that a servant
// handles get a shared Progress_Info file (named by the definition id and
// the machine's key) that the servant fills; each report copies those
// records into the list and hands it to the job's event handler. Executors
// that do the work themselves set the values with the update operations.
//
// The last report of a run (stop true) gives every machine a final state: a
// machine still pending or running then (its servant never started, died or
// never answered) is reported failed.
class VMware_Progress_Handler
{
public:
  // The state a machine is added with.
  enum State
  {
    STATE_INIT = 0,
    STATE_SUCCESS = 1,
    STATE_FAILED = 2,
    STATE_SKIPPED = 3
  };

  VMware_Progress_Handler(Job_Activity &job_act, const Job_Definition &job_def, Job_Event_Handler &event_handler);
  ~VMware_Progress_Handler();

  VMware_Progress_Handler(const VMware_Progress_Handler &) = delete;
  VMware_Progress_Handler &operator=(const VMware_Progress_Handler &) = delete;

  // The entry's 1-based index; 0 when nothing usable was added (empty
  // arguments, or a progress file that could not be opened: the entry then
  // stays, without a file).
  size_t add(const std::string &vm_uuid, const std::string &vm_name, State state, bool use_mmap);

  void handle_progress(bool stop);

  bool update_progress(size_t index, VM_Job_Progress::VM_State state);
  bool update_start_time(size_t index, time_t time);
  bool update_end_time(size_t index, time_t time);
  bool update_disk_count(size_t index, int count);
  bool update_processed_disk_count(size_t index, int count);
  bool update_total_bytes(size_t index, uint64_t bytes);
  bool update_processed_bytes(size_t index, uint64_t bytes);

  const std::vector<VM_Job_Progress> &progress() const { return progress_; }
  size_t size() const { return vm_num_; }

private:
  struct VMware_Progress_Info
  {
    size_t index = 0;
    VM_Mem_Map_Handle handle;
  };

  VM_Job_Progress *entry(size_t index);
  static void copy_record(const Progress_Info &record, VM_Job_Progress &entry);

  Job_Activity &job_act_;
  const Job_Definition &job_def_;
  Job_Event_Handler &event_handler_;
  std::vector<VM_Job_Progress> progress_;
  std::vector<std::unique_ptr<VMware_Progress_Info>> mmaps_;
  size_t vm_num_;
};

#endif
