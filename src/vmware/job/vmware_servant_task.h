#ifndef VMWARE_JOB_VMWARE_SERVANT_TASK_H
#define VMWARE_JOB_VMWARE_SERVANT_TASK_H

#include "vmware/common/vm_version.h"
#include "vmware/job/machine_claim.h"

#include "json_rpc/json_rpc_object.h"
#include "json_spirit/json_spirit_value.h"
#include "models/task/servant_task.h"

#include <string>

// The executor side of a servant call: it judges the servant's answer for
// one machine and gives the task result (0 succeeded, 1 failed, 2 failed and
// to be tried again).
class VMware_Servant_Task_Callback
{
public:
  virtual ~VMware_Servant_Task_Callback() {}

  virtual Task_Base::Error handle_input(const std::string &vm_name, const std::string &vm_uuid,
                                        const std::string &instance_uuid, const std::string &vm_moid,
                                        JSON_RPC_Object_var response) = 0;

  // The task's servant is about to start, its machine claimed: called on
  // the worker thread. A task may have waited behind another job's run of
  // the machine, so what the machine was before this run is read here, not
  // when the task was queued.
  virtual void starting(const std::string &, const std::string &) {}
};

// One JSON-RPC call ("vmware.backup" or "vmware.restore") to a servant
// process of its own, started for one machine from the "vmware" servant
// configuration with the run's VDDK version. A retried task is the same
// object queued again, so its params (a backup's "backup_set_uuid" with
// them) are the same on every attempt.
class VMware_Servant_Task : public Servant_Task<VMware_Servant_Task>
{
public:
  // The environment variable that marks a servant as one of a run, so that
  // the run can end the servants it started (stop_servants).
  static const char RUN_TAG_VARIABLE[];

  VMware_Servant_Task(const std::string &method, const std::string &vm_name, const std::string &vm_uuid,
                      const std::string &instance_uuid, const std::string &vm_moid,
                      const std::string &vddk_params_path, const VM_Version &vddk_version,
                      const json_spirit::Object &param, VMware_Servant_Task_Callback &callback);
  ~VMware_Servant_Task() override;

  bool init(Servant &servant) override;
  void method(std::string &method) override;
  void param(json_spirit::Object &param) override;
  Task_Base::Error handle_input(JSON_RPC_Object_var response) override;

  // The request's params, for the members added after construction.
  json_spirit::Object &param() { return param_; }

  const std::string &vm_moid() const { return vm_moid_; }

  // Marks the servants of this task with tag (empty: not marked).
  void run_tag(const std::string &tag) { run_tag_ = tag; }

  // Takes the task's machine (its uuid) for this task in every process of
  // the host; false while another task of the host runs for it, which the
  // job's log is told once, naming that task. A claim that cannot be made
  // at all lets the task go on to fail in init.
  bool claim_machine();
  void release_machine() { claim_.release(); }
  // Another task of this process runs for the machine: the job's log is
  // told once that this one waits for it.
  void wait_for(const std::string &holder);
  // What the task is, as a task waiting for its machine names it
  // ("disk restore job 1234").
  std::string doing() const;

  // Kills the servant processes of this process marked with tag that are
  // still running; their channels then close and their tasks fail. The
  // number of processes signalled.
  static int stop_servants(const std::string &tag);

private:
  std::string method_;
  std::string vm_name_;
  std::string vm_uuid_;
  std::string instance_uuid_;
  std::string vm_moid_;
  std::string vddk_params_path_;
  VM_Version vddk_version_;
  json_spirit::Object param_;
  VMware_Servant_Task_Callback &callback_;
  std::string run_tag_;
  Machine_Claim claim_;
  bool waited_ = false;
};

#endif
