#ifndef TESTS_SUPPORT_INSTANT_RECOVERY_MOUNT_H
#define TESTS_SUPPORT_INSTANT_RECOVERY_MOUNT_H

// A mount job of a merge backup, as the product's console sends it, and
// what the backup server stand-in keeps of a mount.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

class Backup_Server_Process;

struct Mount_Job_Request
{
  std::string job_name;     // the definition's "name"
  std::string credentials;  // the stored resource of the simulator
  std::string resource_uuid;
  std::string pool;
  std::string set_uuid;
  std::string target_name;  // the new machine's
  VM_Info source;           // placed beside it
};

// Mounts the set as a new machine beside the source and powers it on.
json_spirit::Object mount_job_definition(const Mount_Job_Request &request);

// The "rows" of a server listing; none when it has none.
json_spirit::Array listing_rows(Backup_Server_Process &server, const std::string &path);

// Releases what the server holds of a mount record as the module's unmount
// does: withdraws its export, unmounts the snapshot filesystem, removes its
// exportation (which takes the filesystem) and deletes the record (the
// machine and the datastore are the simulator's, for the caller).
void release_mount_on_server(Backup_Server_Process &server, const std::string &pool,
                             const json_spirit::Value &record);

#endif
