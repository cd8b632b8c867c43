#ifndef VMWARE_JOB_SERVANT_PARAMS_BASE_H
#define VMWARE_JOB_SERVANT_PARAMS_BASE_H

#include "vmware/common/defs.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// What the params of "vmware.backup" and "vmware.restore" requests have in
// common: the job's options, the way to the backup server and its storage,
// and the target machine with the endpoint's login. They carry the
// endpoint's password and the storage keys in clear: never log or store
// them.
//
// The job writes them (dump_shared once per run, then add_machine per
// machine); the servant reads them with load, strictly for required members
// and leniently for optional ones. Each request's own members are read and
// written by the derived class.
class Servant_Params_Base
{
public:
  virtual ~Servant_Params_Base();

  virtual json_spirit::Object dump_shared() const = 0;
  // Adds the machine's members to params made by dump_shared.
  virtual void add_machine(json_spirit::Object &params) const = 0;
  json_spirit::Object dump() const;

  // False with the reason (which never quotes a secret) when a required
  // member is missing or mistyped, an optional one is mistyped, a number is
  // out of range or an id is not a plain name.
  virtual bool load(const json_spirit::Value &params, std::string &error);

  // True for a text that can be one component of a path: not empty, not "."
  // or "..", and free of '/' and control characters.
  static bool is_plain_name(const std::string &text);

  // Job-wide members.
  std::string def_id;
  std::string resource_uuid;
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
  VMware_Login login;

protected:
  Servant_Params_Base();

  // Writes "def_id", "resource_uuid", "options", "host_uuid",
  // "client_io_options" and the backup server's members.
  void dump_job_members(json_spirit::Object &params) const;
  // Writes "vm_uuid", "instance_uuid", "vm_moid" and the login members.
  void add_machine_members(json_spirit::Object &params) const;

  // Reads the required "options", "client_io_options", "backupd_host" and
  // "access_key"; throws std::runtime_error naming the first missing or
  // mistyped one.
  void load_storage_members(const json_spirit::Object &params);
  // Reads the optional "host_uuid", "backupd_port" and "backupd_ssl"; a
  // mistyped one, or a port beyond 16 bits, throws rather than is cut.
  void load_optional_storage_members(const json_spirit::Object &params);

  // Reads the request's members from its params object; throws
  // std::runtime_error with the reason.
  virtual void load_members(const json_spirit::Object &params) = 0;
};

#endif
