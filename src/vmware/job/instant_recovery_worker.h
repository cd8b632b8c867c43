#ifndef VMWARE_JOB_INSTANT_RECOVERY_WORKER_H
#define VMWARE_JOB_INSTANT_RECOVERY_WORKER_H

#include "vmware/common/aside_vm.h"
#include "vmware/common/defs.h"
#include "vmware/common/vmware_scsi_pool_manager.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/vmware_progress_handler.h"
#include "vmware/websvcs_agent/instant_recovery_claims.h"
#include "vmware/websvcs_agent/instant_recovery_catalog.h"

#include "job/job_activity.h"
#include "job_def/job_definition.h"
#include "json_spirit/json_spirit_value.h"
#include "utils/pool/nfs_operator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Brings one machine of a backup set up on an ESXi host straight from backup
// storage: the backup's storage snapshot is mounted as a filesystem on the
// storage server, shared as a CDM copy, given a VMDK descriptor beside each
// raw disk image, exported over NFS to the ESXi host and added to it as a
// datastore; a new machine is created there from the catalogue record, its
// disks attached, its NVRAM put back, its snapshots optionally redirected,
// and it is optionally powered on. The instant-recovery record is written
// before the first step and kept up to date after each, so that whatever a
// stopped run left behind is described for the unmount. A failed run undoes
// its completed steps in reverse order.
class Instant_Recovery_Worker
{
public:
  typedef instant_recovery::State State;

  Instant_Recovery_Worker(const VMware_Restore_Options &opts, const Job_Definition &def, const Job_Activity &job_act,
                          const std::string &resource_uuid, const std::string &pool_uuid,
                          const VMware_Login &login_info, VMware_Progress_Handler &progress, size_t index,
                          const json_spirit::Object &param);
  Instant_Recovery_Worker(const Instant_Recovery_Worker &) = delete;
  Instant_Recovery_Worker &operator=(const Instant_Recovery_Worker &) = delete;

  // Runs the mount; result gets "result", "vm_uuid", "esxi_name", "act_size",
  // "act_set_size", "act_set_storage_size" and "retry" (false when running
  // again cannot help, such as a refused duplicate machine).
  bool execute(json_spirit::Object &result);

  // A step to fail on purpose after it succeeded (tests of the undo); 0: none.
  static int fail_after_step;

  bool init();
  bool get_catalog(const std::string &catalog_uuid, json_spirit::Object &catalog);
  bool generate_vmdks();
  bool generate_vmdk(const std::string &dir, const std::string &file, const std::string &disk_name,
                     const std::string &disk_uuid, const std::string &vmdk_tools_install_type,
                     const std::string &vmdk_tools_version);
  bool export_filesystem();
  bool mount_nfs_datastore();
  bool is_datastore_available();
  bool create_vm();
  bool handle_existing_vm();
  bool add_disks();
  bool update_disk_controller_key();
  bool restore_nvram();
  bool redirect_snapshot();
  bool start_vm();
  bool commit_catalog();
  bool canceled() const;

private:
  bool execute_i();
  bool init_i(json_spirit::Object &catalog);
  bool read_network_adapters(const json_spirit::Object &catalog);
  bool open_storage();
  bool injected_failure(int step);
  // The record as far as the run has got; written first, then updated.
  json_spirit::Object record() const;
  bool write_record();
  void clean_up();

  State state_;
  const VMware_Restore_Options &opts_;
  const Job_Definition &def_;
  const Job_Activity &job_act_;
  std::string resource_uuid_;
  VMware_Login login_info_;
  VMware_Progress_Handler &progress_;
  size_t index_;
  json_spirit::Object param_;
  std::string storaged_host_;
  std::string datastore_moid_;
  int storaged_port_;
  bool storaged_ssl_;
  uint64_t act_size_, act_set_size_, act_set_storage_size_;
  VMware_SCSI_Pool_Manager pool_mgr_;
  NFS_Operator nfs_operator_;
  std::string snapshot_id_;
  std::string pool_uuid_;
  std::string cdm_exportation_uuid_;
  std::string redirect_datastore_, redirect_datastore_moid_;
  std::string nvram_path_;
  VM_Info vm_info_;
  std::vector<VM_Disk_Info> disks_;
  std::vector<VM_Controller> controllers_;
  std::vector<VM_Network> nics_;
  WebService_Util soap_;
  NFS_Operator::Record record_;
  std::string record_uuid_;

  std::string pool_url_;
  std::string datastore_name_;
  uint64_t catalog_id_;
  bool permanent_failure_;
  // A machine of the target name set aside by "overwrite": deleted once the
  // new machine is up, registered again when the run fails.
  Aside_VM replaced_;
  Instant_Recovery_Claims::Claim snapshot_claim_;
};

#endif
