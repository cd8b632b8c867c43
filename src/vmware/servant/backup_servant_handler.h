#ifndef VMWARE_SERVANT_BACKUP_SERVANT_HANDLER_H
#define VMWARE_SERVANT_BACKUP_SERVANT_HANDLER_H

#include "vmware/common/defs.h"
#include "vmware/common/progress_info.h"
#include "vmware/common/snapshot_hold.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/backup_options.h"
#include "vmware/servant/backup_disk_task.h"
#include "vmware/servant/servant_handler_base.h"
#include "vmware/servant/vddk_session.h"

#include "catalog/restful_catalog_operator.h"
#include "http/http_session.h"
#include "job/job_activity.h"
#include "job_def/job_definition.h"
#include "json_rpc/json_rpc_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "storage/scsi_target_manager.h"
#include "utils/agent/backupd_info.h"
#include "zolm/blocks.h"

#include <boost/optional.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Client_IO_Ex;
class JSON_RPC_Request;

// The service of a backup servant process: serves one "vmware.backup"
// request by backing up one virtual machine into the storage pool and
// answering with the alerts, the outcome, retry advice, times, transport
// modes and the catalogue record of the new backup set.
//
// The sequence: leftover product snapshots removed, the base backup found
// (incremental, cumulative and merge runs), change tracking on, the guest
// shut down when asked, datastore space checked, the snapshot taken, the
// disks chosen and their byte ranges computed, the parts copied in parallel,
// the snapshot removed, the configuration files copied, the record made.
// Whatever the outcome, the snapshot is removed, the VDDK access ended and a
// machine this run powered off powered on again; a failed run removes the
// images it wrote.
class VMware_Backup_Servant_Handler : public VMware_Servant_Handler_Base, public Backup_Disk_Task_Callback
{
public:
  VMware_Backup_Servant_Handler();
  ~VMware_Backup_Servant_Handler() override;

  using VMware_Servant_Handler_Base::init;

  bool stopped() override;
  void notify_processed_bytes_i(uint64_t bytes) override;
  void notify_unprocessed_bytes_i(uint64_t bytes) override;
  void notify_backup_succeed_i() override;
  void notify_write_failed_i(const std::string &disk, const std::string &reason) override;

  int handle_request(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request) override;
  bool init(const json_spirit::Object &params);
  bool handle_backup_i(VDDK_Session_var session);

  // Disk selection, byte ranges and the parallel copy.
  bool check_invalid_disks(std::vector<VM_Disk_Info> &disks);
  bool get_backup_content(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session);
  bool get_backup_content_i(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session, bool &query_cbt_failed);
  bool filter_unallocated_blocks(VDDK_Session_var session, std::vector<VM_Disk_Info> &disks);
  boost::optional<Partitions> get_partitions(const Blocks &blocks, unsigned int partition_count);
  void log_partition_info(const std::string &disk_name, const Partitions &partitions);
  bool backup_disks(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session);
  std::string gen_remote_file_name(int key, int part, bool empty);
  std::string gen_remote_file_name(const char *name);

  // Snapshots, change tracking and the base backup.
  bool delete_residual_snapshot();
  bool validate_datastore_space();
  bool not_enough_space(int64_t free_space, int64_t capacity);
  bool create_snapshot_and_get_disk_info(std::vector<VM_Disk_Info> &disks);
  bool create_snapshot();
  bool delete_snapshot();
  bool is_change_id_empty(const std::vector<VM_Disk_Info> &disks);
  bool check_disk_uuid(const std::vector<VM_Disk_Info> &disks);
  bool enable_cbt();
  bool check_base_backup(const json_spirit::Value &base);
  bool base_backup_online(const json_spirit::Value &base);

  // Configuration files, merge-set filesystem and alerts.
  void add_agent_alert(int level, uint64_t code, uint64_t flag = 0);
  void add_agent_alert(int level, uint64_t code, const json_spirit::Value &params, uint64_t flag = 0);
  void set_content_type(const std::string &value);
  bool backup_config_files();
  // One file over the caller's storage client and vSphere session, which
  // every file of the run shares (each is connected or opened when it is
  // not, and dropped after a failure).
  bool backup_config_files_i(const std::string &path, const std::string &dc_path, const std::string &type,
                             Client_IO_Ex &client, HTTP_Session_var &session);
  bool get_vm_tools_info(std::vector<VM_Disk_Info> &disks);
  bool delete_backup_piece();
  bool remove_inconsistent_disk(std::vector<VM_Disk_Info> &disks);
  bool check_and_create_filesystem();
  bool check_and_mount_filesystem();
  bool release_leftover_mount(const json_spirit::Value &entry);
  bool umount_filesystem();
  bool rollback_filesystem();
  bool create_filesystem_snapshot();
  bool delete_filesystem();
  bool set_rollback_mark();
  bool remove_rollback_mark();
  bool clear_replaced_disks(const std::vector<VM_Disk_Info> &disks);
  void dump_disk_info(const std::vector<VM_Disk_Info> &disks);

  // The record of the new backup set, as the result's "catalog".
  bool save_catalog(const std::vector<VM_Disk_Info> &disks);

private:
  void init_progress_info(std::vector<VM_Disk_Info> &disks);
  bool wait_for_guest_shutdown();
  bool is_merge() const { return backup_type_ == JOB_DEFINITION_SUBTYPE_MERGE; }
  bool full_copy() const
  {
    return backup_type_ == JOB_DEFINITION_SUBTYPE_FULL || (is_merge() && full_merge_);
  }
  void cleanup_failed_run();
  bool keep_filesystem_of_earlier_sets();
  bool mount_filesystem_i();
  bool roll_back_unfinished_run();
  std::string rollback_mark() const;
  // Notes a disk that this run copies whole.
  void copied_whole(const VM_Disk_Info &disk);

  std::string def_id_;
  std::string job_act_id_;
  std::string target_uri_;
  std::string instance_uuid_;
  std::string vm_moid_;
  std::string resource_uuid_;
  std::string incarnation_;
  std::string minor_resource_id_;
  std::string parent_uuid_;
  std::string ts_;
  // Beside ts_ in the names of the run's images and snapshot (new_run_id).
  std::string run_id_;
  std::string backup_set_uuid_;
  std::string compression_ext_;
  std::string snap_name_;
  std::string merge_backup_id_;
  std::string pool_id_;
  std::string access_key_;
  json_spirit::Array backup_piece_;
  std::string mount_point_;
  std::string snapshot_id_;
  std::string transport_modes_;
  uint32_t piece_id_;
  uint64_t act_size_;
  uint64_t act_set_size_;
  uint64_t act_set_storage_size_;
  int snap_id_;
  std::string snap_moid_;
  time_t start_time_;
  Job_Definition_Subtype backup_type_;
  VMware_Backup_Options opts_;
  VMware_Login login_info_;
  WebService_Util soap_;
  VM_Version vddk_version_;
  VM_Info vm_info_;
  json_spirit::Object result_;
  // Cleared by stopped(), which the disk part threads call as well.
  std::atomic<bool> retry_;
  bool cbt_enabled_;
  bool poweron_;
  bool first_merge_;
  bool full_merge_;
  // A merge filesystem this run made: the only one a failed run may delete.
  bool created_filesystem_;
  // The merge filesystem was mounted by this run, which may have written
  // into it.
  bool filesystem_written_;
  std::map<std::string, VM_Disk_Info> base_disks_;
  std::vector<std::string> backed_up_disks_;
  std::set<std::string> selected_disks_;
  std::unique_ptr<SCSI_Target_Manager> pool_mgr_;
  Backupd_Info backupd_info_;
  std::atomic<int64_t> processed_bytes_;
  // Changed areas that are no longer allocated, by disk key: they are stored
  // as zeros, so that the chain of backups gives zeros there.
  std::map<int, Blocks> zero_blocks_;
  // Disks, by key, whose ranges are what the disk holds rather than what
  // changed since the base: their merged files must end as these ranges
  // alone.
  std::set<int> replaced_disks_;
  // Keys of the disks an incremental or cumulative run copies whole (new
  // since the base, no usable change id, independent, physical mappings):
  // their pieces say that the disk's chain starts at this set, so that a
  // restore lays no older set under them.
  std::set<int> whole_disks_;
  // The json form of the base record's first row, for continuing its chain.
  json_spirit::Object base_row_;
  Snapshot_Hold snapshot_hold_;
  // Disks whose image the storage did not take: one alert each, however
  // many of their parts failed.
  std::set<std::string> write_failed_disks_;
};

#endif
