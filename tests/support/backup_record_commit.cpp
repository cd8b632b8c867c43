/*
 * Turns a JSON backup record into a backup set with its pieces and one storage entry, and commits
 * it to the server's catalogue. All reading of the record happens inside one try block, so a
 * missing or mistyped member ends in an error text before the catalogue is contacted. The owner's
 * identifiers come from the caller, the rest of the set from the record, the pool given on
 * construction and the state argument.
 */
#include "support/backup_record_commit.h"

#include "support/backup_server_process.h"

#include "backup_set/common/vmware_backup_set.h"
#include "catalog/restful_catalog_operator.h"

#include <stdexcept>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Called only after with_machine(). The members read with at() are required here: one that is
  // missing throws, and commit() turns that into its failure, so a record without machine details
  // must be committed without this option.
  void describe_machine(const Object &record, VMware_Backup_Set &set)
  {
    set.snapshot_id = record.at("snapshot_id").get_str();
    set.esxi_name = record.at("esxi_name").get_str();
    set.esxi_moid = record.at("esxi_moid").get_str();
    set.esxi_uuid = record.at("esxi_uuid").get_str();
    set.resource_pool_moid = record.at("resource_pool_moid").get_str();
    set.resource_pool_name = record.at("resource_pool_name").get_str();
    set.firmware = record.at("firmware").get_str();
    set.version = record.at("version").get_str();
    set.hardware_version = set.version;
    set.guestos_id = record.at("guestos_id").get_str();
    set.memory_size = static_cast<uint32_t>(record.at("memory_size").get_int64());
    set.cpu_num = static_cast<uint32_t>(record.at("cpu_num").get_int64());
    set.cpu_cores_per_socket = static_cast<uint32_t>(record.at("cpu_cores_per_socket").get_int64());
    set.datastore = record.at("datastore").get_str();
    set.folder_moid = record.at("folder_moid").get_str();
    set.is_template = record.at("is_template").get_bool();
    // Pairs each optional member with the field it fills. One the record lacks leaves its field at
    // the default instead of failing the commit; a new optional member needs just one more row.
    const std::pair<const char *, Value *> devices[] = {{"controllers", &set.controllers},
                                                        {"network_adapters", &set.network_adapters},
                                                        {"cd_roms", &set.cd_roms},
                                                        {"tags", &set.tags},
                                                        {"custom_fields", &set.custom_fields}};
    for (const auto &device : devices)
      if (record.count(device.first) != 0)
        *device.second = record.at(device.first);
  }
}

Backup_Record_Commit::Backup_Record_Commit(const Backup_Server_Process &server, std::string pool)
  : server_(server), pool_(std::move(pool))
{
}

// The set and storage are local, so a failed call leaves nothing behind but error_. That text
// isn't cleared on success, so read error() only after a false return.
bool Backup_Record_Commit::commit(const Object &record, const Backup_Record_Owner &owner, const std::string &state)
{
  VMware_Backup_Set set;
  Backup_Set_Storage storage;
  try
  {
    set.uuid = record.at("uuid").get_str();
    set.parent_uuid = record.at("parent_uuid").get_str();
    set.backup_type = record.at("backup_type").get_str();
    set.start_time = record.at("start_time").get_int64();
    // One owner uuid fills both the resource and the source field, and the instance uuid below
    // likewise fills two, so each pair stays equal.
    set.resource_uuid = set.source_uuid = owner.resource_uuid;
    set.instance_uuid = set.vm_instance_uuid = owner.instance_uuid;
    set.vm_uuid = owner.vm_uuid;
    set.incarnation = record.at("incarnation").get_str();
    set.minor_resource_id = record.at("minor_resource_id").get_str();
    set.merge_backup_id = record.at("merge_backup_id").get_str();
    set.vm_name = record.at("vm_name").get_str();
    if (machine_)
      describe_machine(record, set);
    set.extended_attrs["version"] = Value(0);
    for (const Value &piece : record.at("pieces").get_array())
      set.add_piece(Backup_Piece(piece.get_obj().at("path").get_str(), piece.get_obj().at("size").get_uint64(),
                                 piece.get_obj().at("extended_attrs").get_obj()));
    storage.pool_uuid = pool_;
    storage.storage_size = static_cast<uint64_t>(record.at("act_set_storage_size").get_int64());
    storage.extended_attrs["impl_version"] = Value(1);
    // A merge run's set lives in the storage snapshot it names.
    if (!record.at("snapshot_id").get_str().empty())
    {
      // Record snapshot "s1" adds snapshot_id "s1" and type "filesystem" to the storage
      // attributes; an empty one leaves impl_version alone there. The member itself must be
      // present even when empty, since at() in the test above throws otherwise.
      storage.extended_attrs["snapshot_id"] = record.at("snapshot_id");
      storage.extended_attrs["type"] = Value("filesystem");
    }
  }
  catch (const std::exception &e)
  {
    error_ = std::string("not a backup record: ") + e.what();
    return false;
  }
  // Storage must be complete before it is added to the set, and the set before the commit below.
  storage.state = {state};
  set.add_storage(storage);
  // Made anew for each commit from the server's current port and access key, over the loopback
  // address.
  RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(server_.port()), false, server_.access_key());
  if (!catalog.commit(set, true))
  {
    // Copied out because the operator, and its error text with it, ends with this call.
    error_ = catalog.error();
    return false;
  }
  return true;
}
