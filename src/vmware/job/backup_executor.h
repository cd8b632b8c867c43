#ifndef VMWARE_JOB_BACKUP_EXECUTOR_H
#define VMWARE_JOB_BACKUP_EXECUTOR_H

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/backup_options.h"
#include "vmware/job/backup_servant_result.h"
#include "vmware/job/backup_source.h"
#include "vmware/job/executor_base.h"
#include "vmware/job/servant_queue_strategy.h"
#include "vmware/job/vmware_progress_handler.h"
#include "vmware/job/vmware_servant_task.h"

#include "job/job_event_handler.h"
#include "models/task/details/servant_task_worker.h"
#include "models/task/details/task_strategy_scheduler.h"

#include <ace/Event.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

class Backup_Servant_Params;
struct Pool_Info;

// Runs one backup job of virtual machines: prepares the run (host guard,
// HotAdd disk cleaner, credentials, storage options, vSphere session, VDDK
// version and parameter file), queues one "vmware.backup" servant task per
// machine under the servant queue strategy, reports progress every 2
// seconds while they run, judges each servant's answer and commits each
// successful machine's catalogue record as a backup set. The run succeeds
// only when every machine counted in it succeeded; the job result "vmware"
// lists one history entry per machine.
class VMware_Backup_Executor
  : public VMware_Executor_Base<VMware_Backup_Source, VMware_Backup_Options, Job_Event_Handler>,
    public VMware_Servant_Task_Callback
{
public:
  typedef Task_Strategy_Scheduler<VMware_Servant_Task, Servant_Task_Worker<VMware_Servant_Task>,
                                  Servant_Queue_Strategy<VMware_Servant_Task>>
    scheduler_type;

  enum
  {
    // Seconds between two progress reports.
    PROGRESS_INTERVAL = 2,
    // Queued tasks a run may hold.
    TASK_QUEUE_LIMIT = 1000,
    // Seconds the servants of a cancelled run get to stop on their own
    // (they watch the job's activity record) before they are ended.
    CANCEL_GRACE_SECONDS = 10
  };

  explicit VMware_Backup_Executor(Job &job);
  ~VMware_Backup_Executor() override;

  // The judgement of one servant answer: 0 succeeded (its set committed), 1
  // failed, 2 failed and to be tried again. Called on the servant-task
  // worker's reactor thread.
  Task_Base::Error handle_input(const std::string &vm_name, const std::string &vm_uuid,
                                const std::string &instance_uuid, const std::string &vm_moid,
                                JSON_RPC_Object_var response) override;

  // The body of the progress thread.
  void report_progress(VMware_Progress_Handler &progress);

protected:
  bool execute_i(const Action_Options *opts) override;

private:
  bool prepare_storage_options(const VMware_Backup_Options &options, Pool_Info &pool,
                               Client_IO_Base::Options &io_options);
  bool prepare_servant_params(const VMware_Backup_Options &options, const Pool_Info &pool,
                              const Client_IO_Base::Options &io_options, Backup_Servant_Params &params);
  bool choose_vddk_version(const VMware_Backup_Options &options);
  bool write_vddk_params(const VMware_Backup_Options &options);
  bool queue_machines(const VMware_Backup_Options &options, VMware_Progress_Handler &progress,
                      const json_spirit::Object &shared_params, const std::set<std::string> &retry_set,
                      scheduler_type &scheduler);
  bool commit_backup_set(const std::string &vm_uuid, const std::string &instance_uuid, const std::string &vm_moid,
                         const VM_Catalog_Record &record);
  void forward_alerts(const Backup_Servant_Result &result);
  void record_history_times(const std::string &vm_moid, const Backup_Servant_Result &result);
  void raise_alert(int level, uint64_t code, const json_spirit::Value &params);

  VMware_Login login_info_;
  VM_Version vddk_version_;
  std::string vddk_params_path_;
  WebService_Util soap_;
  ACE_Event stop_progress_event_;
  uint32_t total_vm_;
  std::atomic<bool> finished_;
  std::atomic<uint32_t> succeed_vm_;
  std::atomic<uint64_t> act_size_;
  std::atomic<uint64_t> act_set_size_;
  std::atomic<uint64_t> act_storaged_size_;
  VM_History_Map vms_hist_;
  // The activity id of the run; it also marks the run's servants.
  std::string job_act_id_;
};

#endif
