#ifndef VMWARE_JOB_RESTORE_EXECUTOR_H
#define VMWARE_JOB_RESTORE_EXECUTOR_H

#include "vmware/common/aside_vm.h"
#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/machine_claim.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/restore_source.h"
#include "vmware/job/servant_executor.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Runs the restore jobs that write whole machines or disks back into
// vSphere: VM restores into newly created machines, disk restores into
// existing machines and quick rollbacks of existing machines. It creates the
// target machines of a VM restore from their catalogue records, groups the
// job entries by target machine, queues one "vmware.restore" servant task
// per machine, reports progress every 2 seconds, judges each answer and, at
// the end, deletes the machines it created whose restore did not succeed.
// Every job entry counts: an entry without a target machine or without a
// disk to restore is a failed machine of the run.
//
// A machine that a VM restore replaces ("overwrite") is set aside
// (unregistered, its files kept) until the new one is restored: then it is
// removed; if the restore fails, the new machine is deleted and the original
// is registered again as it was. The original is claimed while it is set
// aside, and recorded on the agent host: a later run registers again an
// original that a killed run left aside.
class VMware_Restore_Executor : public VMware_Servant_Executor<VMware_Restore_Source, VMware_Restore_Options>
{
public:
  explicit VMware_Restore_Executor(Job &job);
  ~VMware_Restore_Executor() override;

  Task_Base::Error handle_input(const std::string &vm_name, const std::string &vm_uuid,
                                const std::string &instance_uuid, const std::string &vm_moid,
                                JSON_RPC_Object_var response) override;
  void starting(const std::string &vm_moid, const std::string &instance_uuid) override;

protected:
  bool execute_i(const Action_Options *opts) override;

private:
  bool prepare_entries(const json_spirit::Object &params, VMware_Progress_Handler &handler,
                       scheduler_type &scheduler);
  bool get_total_vms(const std::vector<json_spirit::Value> &entries);
  bool queue_groups(const json_spirit::Object &params, VMware_Progress_Handler &handler,
                    const std::map<std::string, json_spirit::Array> &groups, WebService_Util &soap,
                    scheduler_type &scheduler);
  void add_failed_entry(VMware_Progress_Handler &handler, const std::string &name, const std::string &host);
  void delete_residual_vms();

  // Target machine creation of a VM restore.
  bool create_vms(WebService_Util &soap, std::vector<json_spirit::Value> &entries);
  bool create_vm(WebService_Util &soap, json_spirit::Object &entry,
                 std::map<std::string, std::map<std::string, std::string>> &folders);
  bool handle_existing_vm(WebService_Util &soap, const std::string &existing_moid, json_spirit::Object &entry,
                          VM_Info &info, Aside_VM &aside, Machine_Claim &claim);
  // Claims the machine an "overwrite" replaces for this job; false after a
  // log line when another job of this host runs on it.
  bool claim_replaced_vm(WebService_Util &soap, const std::string &vm_moid, const std::string &name,
                         Machine_Claim &claim);
  void keep_uuids_unique(WebService_Util &soap, VM_Info &info);
  bool get_catalog(const std::string &catalog_uuid, json_spirit::Object &catalog);
  bool get_controllers_from_catalog(const json_spirit::Object &cat, std::vector<VM_Controller> &controllers);
  bool get_network_adapters_from_catalog(const json_spirit::Object &cat, std::vector<VM_Network> &nics);
  bool get_cdroms_from_catalog(const json_spirit::Object &cat, std::vector<VM_CDROM> &cdroms);
  bool get_vm_info_from_catalog(const json_spirit::Object &cat, VM_Info &info);
  bool update_network_adapters(const json_spirit::Object &entry, std::vector<VM_Network> &nics, WebService_Util &soap);
  bool update_vm_info(const json_spirit::Object &entry, VM_Info &info);
  bool update_controller_key(const std::vector<VM_Controller> &controllers, std::map<int, int> &key_map,
                             const std::string &instance_uuid, WebService_Util &soap);
  bool update_cdroms_controller_key(const std::map<int, int> &map_key, std::vector<VM_CDROM> &cdroms);
  bool generate_disks_info(const std::map<int, int> &map_key, const json_spirit::Object &cat,
                           json_spirit::Object &entry);
  bool delete_vm(WebService_Util &soap, const std::string &vm_moid, const std::string &vm_name);
  // Deletes the machines of the folder's listing that an earlier restore
  // of this host made and left when it was killed, and drops them from the
  // listing.
  void delete_orphans(WebService_Util &soap, std::map<std::string, std::string> &listing);
  // A restored machine is the user's from now on: it loses the mark of
  // this run. False when it cannot.
  bool release_machine(const std::string &vm_moid);

  // The restore snapshots that servants which died left on their targets:
  // each target goes back to its snapshot and the snapshot is removed, as
  // the servant itself does on a failure.
  void undo_left_snapshots();
  void undo_left_snapshot(WebService_Util &soap, const std::string &instance_uuid, const std::string &vm_moid,
                          const std::set<std::string> &before);
  // A servant that died after it switched change tracking off left it off:
  // every later backup of the machine would then be a full one. It goes on
  // again, as the servant itself does at its end.
  void restore_left_tracking(WebService_Util &soap, const std::string &instance_uuid, const std::string &vm_moid);

  // Removes the originals whose successors were restored and brings back
  // the others (their successors deleted first).
  void settle_aside_vms();

  std::map<std::string, std::string> residual_vms_;
  bool protected_flag_;
  // The mark of this run's machines until they are restored.
  std::string owner_mark_;
  // New machine's managed-object id to the original it replaces.
  std::map<std::string, Aside_VM> aside_vms_;
  // Managed-object ids of the target machines whose restore succeeded.
  std::set<std::string> restored_vms_;
  // Those whose servant answered, whatever it said: it cleaned up itself.
  std::set<std::string> answered_vms_;
  // The product's snapshots of each target machine (by managed-object id)
  // before its servant ran: any other one a dead servant left. And whether
  // the machine tracked changes then. Read when the task is queued, and
  // again when its servant starts (another job's run of the machine may
  // have gone on in between); the entries are made before the scheduler
  // starts, so the worker thread only changes their contents.
  struct Target_Snapshots
  {
    std::string instance_uuid;
    std::set<std::string> names;
    bool tracking = false;
  };
  bool read_target(WebService_Util &soap, const std::string &instance_uuid, Target_Snapshots &target);
  std::map<std::string, Target_Snapshots> snapshots_before_;
};

#endif
