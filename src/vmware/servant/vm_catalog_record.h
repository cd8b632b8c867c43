#ifndef VMWARE_SERVANT_VM_CATALOG_RECORD_H
#define VMWARE_SERVANT_VM_CATALOG_RECORD_H

#include "vmware/common/defs.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

class WebService_Util;

// The catalogue record of one machine's backup set: its place in the backup
// chain, the machine's configuration and hardware, the byte totals and one
// piece per stored file. The backup servant builds it at the end of a run
// and answers with its JSON form as "catalog"; the backup job reads that
// form back strictly (load) and commits it as a backup set; later runs and
// restores read the committed set.
class VM_Catalog_Record
{
public:
  struct Piece
  {
    std::string path;
    uint64_t size = 0;
    json_spirit::Object extended_attrs;
  };

  VM_Catalog_Record();

  // Identity of the set in its chain. A FULL or MERGE run starts a chain: a
  // new incarnation, itself as parent, and the minor resource id of the
  // resource and the machine's instance uuid; false after a log line when
  // that id cannot be computed. Other runs continue the chain of their base
  // record.
  bool start_chain(const std::string &resource_uuid, const std::string &instance_uuid);
  void continue_chain(const json_spirit::Object &base);

  // The machine's values as read at the start of the run.
  void set_vm_info(const VM_Info &info);

  // One piece per part of every disk, disk by disk and part by part, all
  // with the disk's JSON form as extended attributes; the disks' sizes go
  // into the totals. Merge sets name pieces by file name only and take their
  // stored size from the filesystem snapshot instead.
  void add_disk_pieces(const std::vector<VM_Disk_Info> &disks, bool merge);
  // One copied configuration file ("nvram", "config", "dataset", "vmdk").
  void add_config_file_piece(int id, const std::string &source_path, const std::string &type,
                             uint64_t source_size, const std::string &stored_path, int64_t stored_size, bool merge);

  // Controllers, network adapters, CD-ROM drives and custom fields of the
  // machine; a list that cannot be read is left out after a log line and
  // never fails the record.
  void read_hardware(WebService_Util &ws, const std::string &instance_uuid, const std::string &vm_moid);
  // The ids of the machine's tags; nothing on an ESXi host or a vCenter
  // before 6.5. False after a log line when they cannot be read ("tags"
  // then stays as it is).
  bool read_tags(WebService_Util &ws, const VMware_Login &login, const std::string &vm_moid);

  json_spirit::Object dump() const;
  // The job's strict reading: every member is required, of its JSON type,
  // except the five hardware and tag arrays. False with the reason when a
  // member is missing or mistyped; the record may then be half filled.
  bool load(const json_spirit::Object &object, std::string &error);

  std::string uuid;
  std::string backup_type;
  std::string incarnation;
  int64_t start_time;
  std::string minor_resource_id;
  std::string parent_uuid;
  std::string esxi_name;
  std::string esxi_moid;
  std::string esxi_uuid;
  std::string resource_pool_moid;
  std::string resource_pool_name;
  std::string vm_name;
  std::string firmware;
  std::string guestos_id;
  std::string version;
  uint64_t memory_size;
  uint64_t cpu_num;
  uint64_t cpu_cores_per_socket;
  std::string folder_moid;
  std::string datastore;
  bool is_template;
  std::string snapshot_id;
  std::string merge_backup_id;
  std::vector<Piece> pieces;
  int64_t act_size;
  int64_t act_set_size;
  int64_t act_set_storage_size;
  // The optional lists, with whether each was read.
  bool has_controllers;
  json_spirit::Array controllers;
  bool has_network_adapters;
  json_spirit::Array network_adapters;
  bool has_cd_roms;
  json_spirit::Array cd_roms;
  json_spirit::Array tags;
  bool has_custom_fields;
  json_spirit::Array custom_fields;
};

#endif
