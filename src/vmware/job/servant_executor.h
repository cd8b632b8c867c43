#ifndef VMWARE_JOB_SERVANT_EXECUTOR_H
#define VMWARE_JOB_SERVANT_EXECUTOR_H

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/executor_base.h"
#include "vmware/job/servant_params_base.h"
#include "vmware/job/servant_queue_strategy.h"
#include "vmware/job/servant_result_base.h"
#include "vmware/job/vmware_progress_handler.h"
#include "vmware/job/vmware_servant_task.h"

#include "client_io/client_io_base.h"
#include "job/job_event_handler.h"
#include "models/task/details/servant_task_worker.h"
#include "models/task/details/task_strategy_scheduler.h"

#include <ace/Event.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class JSON_RPC_Response;

// What the executors that run one servant task per machine share: the
// preparation of a run (activity id, subtype check, HotAdd disk cleaner,
// credentials, VDDK version and parameter file, the task scheduler), the
// progress thread that reports every PROGRESS_INTERVAL seconds while the
// servants run, and the tally of the run at its end.
template <class Source, class Options>
class VMware_Servant_Executor : public VMware_Executor_Base<Source, Options, Job_Event_Handler>,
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

  explicit VMware_Servant_Executor(Job &job);
  ~VMware_Servant_Executor() override;

  // The body of the progress thread.
  void report_progress(VMware_Progress_Handler &progress);

protected:
  // The first steps of a run: the activity id that marks its servants, the
  // refusal of a subtype this executor does not run (job_kind and
  // subtype_kinds word the log line), the HotAdd disk cleaner and the
  // endpoint's credentials.
  bool begin_run(const Options &options, bool known_subtype, const char *job_kind, const char *subtype_kinds);
  // Fills the params members every servant request of the run carries: the
  // definition, the resource, the options, this host and the backup
  // server's address; false when that address is unknown.
  bool fill_servant_params(Servant_Params_Base &params, const Options &options,
                           const Client_IO_Base::Options &io_options);
  bool choose_vddk_version(WebService_Util &soap, const Options &options);
  // Names the run's VDDK parameter file and, when its servants load VDDK,
  // writes it with the options' log levels. False when either fails, a file
  // begun then removed: VDDK must not be started on a file that lost its
  // time-outs.
  bool prepare_vddk_params_file(const Options &options, bool loads_vddk);
  void remove_vddk_params_file();
  // The path a servant task is given: none for the free transport, which
  // does not load VDDK.
  std::string task_vddk_params_path() const;
  // A scheduler whose worker runs and whose queue is set up; null (logged)
  // when it cannot be made.
  std::unique_ptr<scheduler_type> make_scheduler(int in_flight_limit, unsigned retry_limit, unsigned retry_interval,
                                                 unsigned per_host_limit);
  // Runs the queued tasks to their end while the progress thread reports,
  // then tallies the run into the activity and the "vmware" job result;
  // record_more adds what a kind of job records beside it, before the last
  // progress report. True when every machine counted in the run succeeded
  // and the job was not cancelled.
  bool run_servants(scheduler_type &scheduler, VMware_Progress_Handler &progress, const char *job_kind,
                    const std::function<void()> &record_more);

  // The servant's answer; null for an error reply or no reply.
  static const JSON_RPC_Response *answer_of(const JSON_RPC_Object_var &response);
  // Each servant answer's alerts become alerts of the job.
  void forward_alerts(const Servant_Result_Base &result);
  // The servant's start and end times and transport modes go to the
  // machine's history; one it did not give is logged, worded with during.
  void record_history_times(VM_History &hist, const std::string &vm_moid, const Servant_Result_Base &result,
                            const char *during);

  VMware_Login login_info_;
  VM_Version vddk_version_;
  std::string vddk_params_path_;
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
