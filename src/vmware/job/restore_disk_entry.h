#ifndef VMWARE_JOB_RESTORE_DISK_ENTRY_H
#define VMWARE_JOB_RESTORE_DISK_ENTRY_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// One disk of a "vmware.restore" request: which backed-up disk to restore
// and, when the target machine lacks it, where and how to create it. The
// job writes it (a VM restore builds it from the catalogue record, other
// restores take it from the job entry); the servant reads it with load.
class Restore_Disk_Entry
{
public:
  Restore_Disk_Entry();

  json_spirit::Object dump() const;

  // The servant's reading: "uuid", "rdm", "create" and "source_disk_name"
  // are required, and with "create" true also the placement members.
  // Mistyped members, or numbers outside their field, are refused. False
  // with the reason.
  bool load(const json_spirit::Value &value, std::string &error);

  std::string uuid;              // the disk's uuid, or a raw mapping's LUN uuid
  bool rdm;
  bool create;
  std::string source_disk_name;  // datastore path in the backed-up machine
  // Placement of a disk to create.
  std::string disk_name;         // at least the bracketed datastore part
  std::string datastore_moid;
  int controller_key;
  int unit_number;
  int provisioning;              // 1 thin, 2 zeroed thick, 3 eager zeroed thick
  bool retain_uuid;
  // Capacity of the backed-up disk; written by VM restores only.
  bool has_disk_size;
  uint64_t disk_size;
};

#endif
