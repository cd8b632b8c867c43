#ifndef VMWARE_JOB_RESTORE_SERVANT_PARAMS_H
#define VMWARE_JOB_RESTORE_SERVANT_PARAMS_H

#include "vmware/common/defs.h"
#include "vmware/job/restore_catalog_entry.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// The params of one "vmware.restore" request: the members the job shares
// among all machines of a run, and those of one target machine with the
// backup sets to restore into it. They carry the endpoint's password and the
// storage keys in clear: never log or store them.
//
// The job writes them (dump_shared once per run, then add_machine per
// target machine); the servant reads them with load, strictly for required
// members and leniently for optional ones. The ids that name files on the
// servant's side (definition, resource, pool, machine, instance) must each
// be one plain name, so that a request cannot steer a path outside its
// directory.
class Restore_Servant_Params
{
public:
  Restore_Servant_Params();

  json_spirit::Object dump_shared() const;
  // Adds the machine's members, catalogs among them, to params made by
  // dump_shared.
  void add_machine(json_spirit::Object &params) const;
  json_spirit::Object dump() const;

  // False with the reason (which never quotes a secret) when a required
  // member is missing or mistyped, an optional one is mistyped, a number is
  // out of range, "restore_type" is not a restore subtype this request
  // serves, or an id is not a plain name.
  bool load(const json_spirit::Value &params, std::string &error);

  // Job-wide members.
  std::string def_id;
  int restore_type;
  std::string resource_uuid;
  std::string pool_uuid;  // empty when the source names no pool
  json_spirit::Object options;
  std::string host_uuid;
  json_spirit::Object client_io_options;
  std::string backupd_host;
  uint16_t backupd_port;
  bool backupd_ssl;
  std::string access_key;

  // Per target machine.
  std::string vm_uuid;
  std::string instance_uuid;
  std::string vm_moid;
  VMware_Login login;
  std::vector<Restore_Catalog_Entry> catalogs;
};

#endif
