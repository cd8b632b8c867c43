#ifndef VMWARE_JOB_BACKUP_SERVANT_PARAMS_H
#define VMWARE_JOB_BACKUP_SERVANT_PARAMS_H

#include "vmware/common/defs.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The params of one "vmware.backup" request: the members the job shares
// among all machines of a run, and the members of one machine. They carry
// the endpoint's password and the storage keys in clear: never log or store
// them.
//
// The job writes them (dump_shared once per run, then add_machine per
// machine); the servant reads them with load, strictly for required members
// and leniently for optional ones. The ids that name files on either side
// (definition, activity, resource, pool, machine, instance, set) must each be
// one plain name, so that a request cannot steer a path outside its
// directory.
class Backup_Servant_Params
{
public:
  Backup_Servant_Params();

  json_spirit::Object dump_shared() const;
  // Adds the machine's members to params made by dump_shared.
  void add_machine(json_spirit::Object &params) const;
  json_spirit::Object dump() const;

  // False with the reason (which never quotes a secret) when a required
  // member is missing or mistyped, an optional one is mistyped, a number is
  // out of range or an id is not a plain name.
  bool load(const json_spirit::Value &params, std::string &error);

  // True for a text that can be one component of a path: not empty, not "."
  // or "..", and free of '/' and control characters.
  static bool is_plain_name(const std::string &text);

  // Job-wide members.
  std::string target_uri;
  std::string def_id;
  std::string job_act_id;
  std::string resource_uuid;
  int backup_type;
  std::string pool_id;
  json_spirit::Object options;
  std::string host_uuid;
  json_spirit::Object client_io_options;
  std::string backupd_host;
  uint16_t backupd_port;
  bool backupd_ssl;
  std::string access_key;

  // Per machine.
  std::string vm_uuid;
  std::string instance_uuid;
  std::string vm_moid;
  std::string backup_set_uuid;
  VMware_Login login;
  bool has_disks;
  json_spirit::Array disks;
};

#endif
