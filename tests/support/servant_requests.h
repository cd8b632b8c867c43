#ifndef TESTS_SUPPORT_SERVANT_REQUESTS_H
#define TESTS_SUPPORT_SERVANT_REQUESTS_H

// The requests the backup and restore jobs send their servants for one
// machine of the simulator, with a pool of the backup server stand-in as
// the store, and what the servants answer.

#include "vmware/job/backup_servant_params.h"

#include "utils/agent/backupd_info.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

class Backup_Server_Process;

// The machine and the job a request is for.
struct Servant_Job_Target
{
  std::string def_id;
  std::string resource_uuid;
  std::string vm_uuid;
  std::string instance_uuid;
  std::string vm_moid;
};

// A backup into pool over nbd with change tracking, two parts per disk, a
// new set uuid; callers add or change options.
Backup_Servant_Params backup_servant_params(const Backup_Server_Process &server, const std::string &pool,
                                            const VMware_Login &login, const Servant_Job_Target &target,
                                            int backup_type);

// A restore from pool over nbd of the catalogs' entries.
json_spirit::Object restore_servant_params(const Backup_Server_Process &server, const std::string &pool,
                                           const VMware_Login &login, const Servant_Job_Target &target,
                                           int restore_type, const json_spirit::Array &catalogs);

// Where a servant sends its requests to the agent of channel (its host's
// uuid): the backup server stand-in's JSON-RPC endpoint.
Backupd_Info backupd_endpoint(const Backup_Server_Process &server, const std::string &channel);

json_spirit::Object json_rpc_request(const std::string &method, const json_spirit::Value &params, int id);

// Reads a servant's answer line: its "result" into result, or the message
// of an error answer into error. False when the line is neither.
bool servant_result(const std::string &answer, json_spirit::Object &result, std::string &error);

#endif
