/*
 * Carries one disk of a restore request to and from JSON. The create flag decides the shape both
 * ways: dump writes the placement members, and load demands them, only when it is true. load turns
 * an exception from its own checks or from a helper into false, with the message in error.
 */
#include "vmware/job/restore_disk_entry.h"

#include "vmware/job/restore_json_members.h"

#include "json_spirit/checked_extract.h"

#include <stdexcept>

// provisioning starts at 1, the lowest value load accepts; dump ignores disk_size until
// has_disk_size is set.
Restore_Disk_Entry::Restore_Disk_Entry()
  : rdm(false),
    create(false),
    controller_key(0),
    unit_number(0),
    provisioning(1),
    retain_uuid(false),
    has_disk_size(false),
    disk_size(0)
{
}

json_spirit::Object Restore_Disk_Entry::dump() const
{
  json_spirit::Object disk;
  disk["uuid"] = uuid;
  disk["rdm"] = rdm;
  disk["create"] = create;
  disk["source_disk_name"] = source_disk_name;
  if (create)
  {
    disk["disk_name"] = disk_name;
    disk["datastore_moid"] = datastore_moid;
    disk["controller_key"] = controller_key;
    disk["unit_number"] = unit_number;
    disk["provisioning"] = provisioning;
    disk["retain_uuid"] = retain_uuid;
  }
  // Without the flag the member is left out altogether, which load reads back as has_disk_size
  // false.
  if (has_disk_size)
    disk["disk_size"] = static_cast<unsigned long long>(disk_size);
  return disk;
}

bool Restore_Disk_Entry::load(const json_spirit::Value &value, std::string &error)
{
  using restore_json::required;
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("a disk entry is not an object");
    const json_spirit::Object &disk = value.get_obj();
    // Fields are assigned as they are read, so after a refusal the object may be half filled and
    // must not be used.
    uuid = required(disk, "uuid", json_spirit::str_type).get_str();
    rdm = required(disk, "rdm", json_spirit::bool_type).get_bool();
    create = required(disk, "create", json_spirit::bool_type).get_bool();
    source_disk_name = required(disk, "source_disk_name", json_spirit::str_type).get_str();
    if (create)
    {
      // Required here; checked_extract then reads them with their ranges.
      for (const char *key : {"controller_key", "unit_number", "provisioning"})
        required(disk, key, json_spirit::int_type);
      disk_name = required(disk, "disk_name", json_spirit::str_type).get_str();
      datastore_moid = required(disk, "datastore_moid", json_spirit::str_type).get_str();
      retain_uuid = required(disk, "retain_uuid", json_spirit::bool_type).get_bool();
      json_spirit::checked_extract(disk)("controller_key", controller_key)("unit_number", unit_number)(
        "provisioning", provisioning);
      // The int field alone would let 0 or 4 through; this narrows it to the three kinds.
      if (provisioning < 1 || provisioning > 3)
        throw std::runtime_error("\"provisioning\" holds " + std::to_string(provisioning) + ", outside 1 to 3");
      // -1 leaves the choice of a free unit (and controller) to the servant.
      if (unit_number < -1)
        throw std::runtime_error("\"unit_number\" is below -1");
    }
    has_disk_size = disk.count("disk_size") != 0;
    json_spirit::checked_extract(disk)("disk_size", disk_size);
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  return true;
}
