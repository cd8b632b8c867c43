#ifndef BACKUP_SET_COMMON_VMWARE_BACKUP_SET_H
#define BACKUP_SET_COMMON_VMWARE_BACKUP_SET_H

#include "catalog/backup_set.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The backup set of one virtual machine: the catalogue's set with the
// members of the machine's catalogue record, under the record's own key
// names, so the catalogue views give the record back as rows of module
// "vmware".
class VMware_Backup_Set : public Backup_Set
{
public:
  VMware_Backup_Set() : Backup_Set("vmware") {}

  // Who and what, beside the set's own members.
  std::string source_uuid;      // the job source's id (also the set's resource_uuid)
  std::string vm_uuid;          // the machine's BIOS uuid
  std::string vm_instance_uuid; // its instance uuid (also the set's instance_uuid)
  std::string vcenter_host;     // the vCenter or ESXi endpoint it was read from

  // The catalogue record's members.
  std::string vm_name;
  std::string minor_resource_id;
  std::string esxi_name;
  std::string esxi_moid;
  std::string esxi_uuid;
  std::string resource_pool_moid;
  std::string resource_pool_name;
  std::string firmware;
  std::string version;
  std::string hardware_version; // the record's "version" again
  std::string guestos_id;
  uint32_t memory_size = 0;
  uint32_t cpu_num = 0;
  uint32_t cpu_cores_per_socket = 0;
  std::string datastore;
  std::string folder_moid;
  bool is_template = false;
  uint64_t act_set_size = 0;
  uint64_t act_size = 0;
  std::string snapshot_id;
  std::string merge_backup_id;
  // Arrays as the record holds them; null when the record has none (the
  // member is then left out).
  json_spirit::Value controllers;
  json_spirit::Value network_adapters;
  json_spirit::Value cd_roms;
  json_spirit::Value tags;
  json_spirit::Value custom_fields;

protected:
  void dump_i(json_spirit::Object &out) const override;
};

#endif
