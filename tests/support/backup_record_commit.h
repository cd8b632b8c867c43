#ifndef TESTS_SUPPORT_BACKUP_RECORD_COMMIT_H
#define TESTS_SUPPORT_BACKUP_RECORD_COMMIT_H

#include "json_spirit/json_spirit_value.h"

#include <string>

class Backup_Server_Process;

// The machine a backup set belongs to, as the backup job names it.
struct Backup_Record_Owner
{
  std::string resource_uuid;
  std::string instance_uuid;
  std::string vm_uuid;
};

// Commits the "catalog" record a backup servant answered to the backup
// server stand-in's catalogue, as the backup job commits it: the set in a
// pool, its pieces, and a merge run's storage snapshot.
class Backup_Record_Commit
{
public:
  Backup_Record_Commit(const Backup_Server_Process &server, std::string pool);

  // The machine's description too (host, hardware, devices, tags): what a
  // VM restore or a mount reads of the set.
  Backup_Record_Commit &with_machine()
  {
    machine_ = true;
    return *this;
  }

  // False with error() when the record lacks a member or the catalogue
  // refuses the set.
  bool commit(const json_spirit::Object &record, const Backup_Record_Owner &owner,
              const std::string &state = "online");
  const std::string &error() const { return error_; }

private:
  const Backup_Server_Process &server_;
  std::string pool_;
  bool machine_ = false;
  std::string error_;
};

#endif
