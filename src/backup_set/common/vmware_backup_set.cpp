/*
 * Writes a virtual machine's members into a JSON object under fixed key names, plain values first
 * and then the arrays that are present.
 */
#include "backup_set/common/vmware_backup_set.h"

using json_spirit::Value;

void VMware_Backup_Set::dump_i(json_spirit::Object &out) const
{
  // The plain members are written even when unset, so a memory_size nobody filled in appears as 0
  // and an unset name as an empty string.
  out["source_uuid"] = Value(source_uuid);
  out["vm_uuid"] = Value(vm_uuid);
  out["vm_instance_uuid"] = Value(vm_instance_uuid);
  out["vcenter_host"] = Value(vcenter_host);
  out["vm_name"] = Value(vm_name);
  out["minor_resource_id"] = Value(minor_resource_id);
  out["esxi_name"] = Value(esxi_name);
  out["esxi_moid"] = Value(esxi_moid);
  out["esxi_uuid"] = Value(esxi_uuid);
  out["resource_pool_moid"] = Value(resource_pool_moid);
  out["resource_pool_name"] = Value(resource_pool_name);
  out["firmware"] = Value(firmware);
  out["version"] = Value(version);
  out["hardware_version"] = Value(hardware_version);
  out["guestos_id"] = Value(guestos_id);
  out["memory_size"] = Value(memory_size);
  out["cpu_num"] = Value(cpu_num);
  out["cpu_cores_per_socket"] = Value(cpu_cores_per_socket);
  out["datastore"] = Value(datastore);
  out["folder_moid"] = Value(folder_moid);
  out["is_template"] = Value(is_template);
  // uint64_t is a different built-in type on different platforms; the cast gives Value the same
  // argument type on each.
  out["act_set_size"] = Value(static_cast<unsigned long long>(act_set_size));
  out["act_size"] = Value(static_cast<unsigned long long>(act_size));
  out["snapshot_id"] = Value(snapshot_id);
  out["merge_backup_id"] = Value(merge_backup_id);
  const std::pair<const char *, const Value *> arrays[] = {{"controllers", &controllers},
                                                           {"network_adapters", &network_adapters},
                                                           {"cd_roms", &cd_roms},
                                                           {"tags", &tags},
                                                           {"custom_fields", &custom_fields}};
  // Only null is left out: with tags null and cd_roms an empty array, out gets "cd_roms" but no
  // "tags".
  for (const auto &array : arrays)
    if (!array.second->is_null())
      out[array.first] = *array.second;
}
