#ifndef VMWARE_SERVANT_RESTORE_SERVANT_HANDLER_H
#define VMWARE_SERVANT_RESTORE_SERVANT_HANDLER_H

#include "vmware/common/snapshot_hold.h"
#include "vmware/common/defs.h"
#include "vmware/common/progress_info.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/servant/disk_handle.h"
#include "vmware/servant/restore_part_streams.h"
#include "vmware/servant/servant_handler_base.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/restore_servant_params.h"
#include "vmware/servant/vddk_session.h"

#include "catalog/restful_catalog_operator.h"
#include "client_io/client_io_ex.h"
#include "http/json_restful_client.h"
#include "job/job_activity.h"
#include "job_def/job_definition.h"
#include "json_rpc/json_rpc_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "vmware/common/vmware_scsi_pool_manager.h"
#include "utils/agent/backupd_info.h"
#include "zolm/blocks.h"
#include "zolm/image_parser.h"

#include <cstdint>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class JSON_RPC_Request;
class Mount_NFS_Datastore_Manager;

// The service of a restore servant process: serves one "vmware.restore"
// request by writing the disks of one existing virtual machine back from
// their chains of backup images, oldest set first, and answering with the
// alerts, the outcome, times, transport modes and byte counts.
//
// The sequence: the catalogue chains read and the disks matched, the machine
// powered off, change tracking off, new disks added, a snapshot taken where
// the restore must be undoable, the disks written, NVRAM, dataset, tags and
// custom fields put back; then the clean-up: failed new disks removed, a
// machine of which no disk came back destroyed, the snapshot reverted (on
// failure) and deleted, change tracking on again, template or power-on.
class VMware_Restore_Servant_Handler : public VMware_Servant_Handler_Base
{
public:
  // Where one backup set is read from: the sets of one restore may lie in
  // different pools, and only a merge set is read through a mount of its
  // storage snapshot.
  struct Set_Place
  {
    std::string pool_uuid;
    std::string snapshot_id;  // a merge set's storage snapshot; empty otherwise
    bool merge = false;
  };

  // The pieces of one disk in one backup set.
  struct Path
  {
    std::vector<std::string> parts;
    uint64_t size = 0;      // bytes on storage
    uint64_t set_size = 0;  // bytes of the disk the set covers; 0 = nothing to write
    // The set whose images these are, which each image must name, and each
    // part's stored size from the catalogue: both empty for a merge set,
    // whose images the server makes of the merged disk.
    std::string set_uuid;
    std::vector<uint64_t> part_sizes;
    Set_Place place;
  };

  // One disk to restore.
  struct Disk
  {
    int controller_key = -1;
    int unit_number = -1;
    int provisioning = 3;
    int disk_key = 0;
    uint64_t size = 0;
    bool create = false;
    bool complete = false;
    bool rdm = false;
    bool retain_uuid = false;
    bool succeed = false;
    std::string change_id;
    std::string vmdk_tools_install_type;
    std::string vmdk_tools_version;
    std::string name;
    std::string source_disk_name;
    std::string uuid;
    std::string datastore_moid;
    // The top (back) is the oldest set and is written first.
    std::vector<Path> paths;
    Blocks cbt_info;
    // The areas of an existing disk that held data before the restore wrote
    // it, when the server could tell: nothing else of it can need clearing.
    Blocks held;
    bool held_known = false;
  };

  VMware_Restore_Servant_Handler();
  ~VMware_Restore_Servant_Handler() override;

  using VMware_Servant_Handler_Base::init;

  int handle_request(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request) override;
  bool init(const json_spirit::Object &params);
  bool prepare_disks(const Restore_Servant_Params &params);
  bool handle_restore_i();
  void add_agent_alert(int level, uint64_t code, uint64_t flag = 0);
  void add_agent_alert(int level, uint64_t code, const json_spirit::Value &params, uint64_t flag = 0);

  // Catalogue chains and disk matching.
  bool get_catalogs(uint64_t &total_set_size, int &total_disks);
  bool validate_disks();

  // The data path.
  bool connect_to_storage(const Set_Place &place);
  bool restore_disks(VDDK_Session_var session);

  // New disks, controllers, snapshot, configuration files and metadata.
  bool init_controllers_info();
  bool get_available_controller(int &controller_key, int &unit_number);
  bool get_available_controller_unit(int controller_key, int &unit_number, int max_unit_num);
  static bool compare(const VM_Controller &a, const VM_Controller &b);
  bool create_disks();
  bool create_snapshot();
  bool restore_nvram();
  bool restore_dataset();
  bool restore_tags();
  bool restore_custom_fields();

private:
  bool rollback() const { return restore_type_ == JOB_DEFINITION_SUBTYPE_VM_ROLLBACK; }
  bool whole_machine() const { return restore_type_ == JOB_DEFINITION_SUBTYPE_VM; }
  // A restore that writes over disks the machine already has is undone
  // through a snapshot when it fails.
  bool writes_in_place() const;
  // The disks are written under a snapshot taken by this request and must be
  // opened by their current files.
  bool writes_current_files() const { return rollback() || (snap_id_ != 0 && !use_san_); }
  size_t disk_count() const;
  void cleanup(bool ok);
  bool restore_disk(Disk &disk, VDDK_Connection_var local, VDDK_Connection_var remote, int flags, char *buf,
                    const std::vector<VM_Disk_Info> &current, std::set<std::string> &modes,
                    Mount_NFS_Datastore_Manager &mount_manager);
  // How the parts of a disk's set are read and written: connects to the
  // storage the set lives on; false when it cannot.
  bool storage_settings(const Disk &disk, const Path &set, Restore_Part_Streams::Settings &settings);
  // Every image the disk's restore will read is the catalogue's: checked for
  // all its sets before the first byte is written.
  bool check_images(const Disk &disk);
  void note_held_areas();
  bool clear_uncovered(Disk_Handle_var handle, const Disk &disk, const Blocks &covered, char *buf, size_t size);
  bool restore_config_file(const std::string &stored, const Set_Place &place, const char *local_name,
                           const char *suffix, std::string &remote_file);
  // The pool a set is read from: the request's pool where the set is kept
  // there, else the set's own.
  std::string set_pool(const json_spirit::Array &storages) const;

  std::string def_id_;
  std::string resource_uuid_;
  std::string vm_uuid_;
  std::string instance_uuid_;
  std::string vm_moid_;
  std::string snap_name_;
  Snapshot_Hold snapshot_hold_;
  std::string nvram_path_;
  std::string dataset_path_;
  Set_Place nvram_place_;
  Set_Place dataset_place_;
  std::string pool_uuid_;
  std::string access_key_;
  std::string config_path_;
  std::string dc_path_;
  std::string transport_modes_;
  bool use_san_;
  bool enable_cbt_;
  bool is_template_;
  // Some set of the restore is a merge set, read through a mount that one
  // disk at a time may hold.
  bool is_merge_;
  int snap_id_;
  int total_disks_;
  int succeed_disks_;
  // Image streams of a restore at once, over the disks restored at once:
  // each stream keeps a core busy receiving and holds its storage client's
  // pipe, a write buffer and its parser's buffers.
  static constexpr size_t MAX_STREAMS = 8;
  static constexpr size_t MAX_DISKS_AT_ONCE = 4;

  Client_IO_Ex io_;
  // Where io_ was last connected: the parts' streams connect there too.
  std::string storage_url_;
  // The parts' streams count their bytes into act_set_size_ and the
  // progress record.
  std::mutex progress_mutex_;
  // What the threads restoring disks share: see restore_disk.
  std::mutex disks_mutex_;
  size_t part_streams_ = 1;
  JSON_RESTful_Client client_;
  std::string last_pool_uuid_;
  // io_ was last connected to a merge set's mount.
  bool last_merge_ = false;
  uint64_t act_size_;
  uint64_t act_set_size_;
  uint64_t act_set_storage_size_;
  Job_Definition_Subtype restore_type_;
  VMware_Restore_Options opts_;
  VMware_Login login_info_;
  WebService_Util soap_;
  VM_Version vddk_version_;
  VM_Info vm_info_;
  json_spirit::Object result_;
  std::vector<std::string> tags_;
  std::vector<Custom_Field> custom_fields_;
  std::map<std::string, std::vector<Disk>> disks_;
  std::vector<VM_Controller> controllers_;
  std::map<int, uint32_t> used_controllers_;
  // Keys of the disks this request added: the only disks its clean-up may
  // remove (a disk to create carries the backed-up disk's key until added).
  std::set<int> added_disk_keys_;
  VMware_SCSI_Pool_Manager pool_mgr_;
  Backupd_Info backupd_info_;
};

#endif
