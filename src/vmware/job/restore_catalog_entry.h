#ifndef VMWARE_JOB_RESTORE_CATALOG_ENTRY_H
#define VMWARE_JOB_RESTORE_CATALOG_ENTRY_H

#include "vmware/job/restore_disk_entry.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

// One element of a "vmware.restore" request's "catalogs": a job source
// entry copied whole (entry keeps every member it had, those the servant
// does not read too), naming the backup set to restore from and the disks to
// restore from it.
class Restore_Catalog_Entry
{
public:
  Restore_Catalog_Entry();

  // The entry as it travels: entry with "disks" written from disks.
  json_spirit::Object dump() const;

  // The servant's reading: "catalog_uuid" and "disks" are required,
  // "is_template" optional; every disk must load. False with the reason.
  bool load(const json_spirit::Value &value, std::string &error);

  json_spirit::Object entry;
  std::string catalog_uuid;
  bool has_is_template;
  bool is_template;
  std::vector<Restore_Disk_Entry> disks;
};

#endif
