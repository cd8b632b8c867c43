/*
 * Converts one catalogue entry of a restore request between JSON and its typed form. load keeps
 * the whole object in entry and lifts out the members it needs, handing each disk to
 * Restore_Disk_Entry; dump starts from the kept object and writes the typed fields over it, so
 * unread members survive the round trip.
 */
#include "vmware/job/restore_catalog_entry.h"

#include "vmware/job/restore_json_members.h"

#include <stdexcept>

Restore_Catalog_Entry::Restore_Catalog_Entry() : has_is_template(false), is_template(false) {}

json_spirit::Object Restore_Catalog_Entry::dump() const
{
  json_spirit::Object out = entry;
  out["catalog_uuid"] = catalog_uuid;
  if (has_is_template)
    out["is_template"] = is_template;
  json_spirit::Array disk_array;
  disk_array.reserve(disks.size());
  for (const Restore_Disk_Entry &disk : disks)
    disk_array.push_back(disk.dump());
  out["disks"] = std::move(disk_array);
  return out;
}

bool Restore_Catalog_Entry::load(const json_spirit::Value &value, std::string &error)
{
  using restore_json::required;
  // Emptied first so that a second load does not append to the first one's disks; after a failure
  // the fields hold whatever was read before it.
  disks.clear();
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("a catalogue entry is not an object");
    entry = value.get_obj();
    catalog_uuid = required(entry, "catalog_uuid", json_spirit::str_type).get_str();
    has_is_template = entry.count("is_template") != 0;
    if (has_is_template)
      is_template = required(entry, "is_template", json_spirit::bool_type).get_bool();
    for (const json_spirit::Value &element : required(entry, "disks", json_spirit::array_type).get_array())
    {
      Restore_Disk_Entry disk;
      std::string reason;
      if (!disk.load(element, reason))
        throw std::runtime_error("disk of catalog " + catalog_uuid + ": " + reason);
      disks.push_back(std::move(disk));
    }
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  return true;
}
