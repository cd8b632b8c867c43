#include "vmware/job/backup_servant_params.h"

#include "vmware/job/restore_json_members.h"

#include "job_def/job_definition.h"
#include "json_spirit/checked_extract.h"
#include "json_spirit/json_spirit_secure_string.h"

#include <stdexcept>

namespace
{
  using restore_json::required;
  using restore_json::required_name;
  using restore_json::required_text;

  bool is_backup_subtype(int64_t type)
  {
    return type == JOB_DEFINITION_SUBTYPE_FULL || type == JOB_DEFINITION_SUBTYPE_INCREMENTAL ||
           type == JOB_DEFINITION_SUBTYPE_CUMULATIVE || type == JOB_DEFINITION_SUBTYPE_MERGE;
  }

  void check_disks(const json_spirit::Array &disks)
  {
    for (const json_spirit::Value &disk : disks)
    {
      if (disk.type() != json_spirit::obj_type)
        throw std::runtime_error("an element of \"disks\" is not an object");
      required(disk.get_obj(), "uuid", json_spirit::str_type);
      json_spirit::Object::const_iterator prdm = disk.get_obj().find("prdm");
      if (prdm != disk.get_obj().end() && prdm->second.type() != json_spirit::bool_type)
        throw std::runtime_error("\"prdm\" of a disk is not a boolean");
    }
  }
}

Backup_Servant_Params::Backup_Servant_Params()
  : backup_type(0), backupd_port(50305), backupd_ssl(false), has_disks(false)
{
}

bool Backup_Servant_Params::is_plain_name(const std::string &text)
{
  if (text.empty() || text == "." || text == "..")
    return false;
  for (char c : text)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  return true;
}

json_spirit::Object Backup_Servant_Params::dump_shared() const
{
  json_spirit::Object params;
  params["target_uri"] = target_uri;
  params["def_id"] = def_id;
  params["job_act_id"] = job_act_id;
  params["resource_uuid"] = resource_uuid;
  params["backup_type"] = backup_type;
  params["pool_id"] = pool_id;
  params["options"] = options;
  params["host_uuid"] = host_uuid;
  params["client_io_options"] = client_io_options;
  params["backupd_host"] = backupd_host;
  params["backupd_port"] = static_cast<int>(backupd_port);
  params["backupd_ssl"] = backupd_ssl;
  // Written to the servant, masked in every log line, as the password is.
  params["access_key"] = json_spirit::Secure_String(access_key);
  return params;
}

void Backup_Servant_Params::add_machine(json_spirit::Object &params) const
{
  params["vm_uuid"] = vm_uuid;
  params["instance_uuid"] = instance_uuid;
  params["vm_moid"] = vm_moid;
  params["backup_set_uuid"] = backup_set_uuid;
  for (const json_spirit::Object::value_type &member : login.dump())
    params[member.first] = member.second;
  if (has_disks)
    params["disks"] = disks;
}

json_spirit::Object Backup_Servant_Params::dump() const
{
  json_spirit::Object params = dump_shared();
  add_machine(params);
  return params;
}

bool Backup_Servant_Params::load(const json_spirit::Value &value, std::string &error)
{
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("the params are not an object");
    const json_spirit::Object &params = value.get_obj();
    target_uri = required_text(params, "target_uri");
    def_id = required_name(params, "def_id");
    job_act_id = required_name(params, "job_act_id");
    resource_uuid = required_name(params, "resource_uuid");
    int64_t const type = required(params, "backup_type", json_spirit::int_type).get_int64();
    if (!is_backup_subtype(type))
      throw std::runtime_error("\"backup_type\" " + std::to_string(type) + " is not a backup subtype");
    backup_type = static_cast<int>(type);
    pool_id = required_name(params, "pool_id");
    options = required(params, "options", json_spirit::obj_type).get_obj();
    client_io_options = required(params, "client_io_options", json_spirit::obj_type).get_obj();
    backupd_host = required_text(params, "backupd_host");
    access_key = required_text(params, "access_key");
    instance_uuid = required_name(params, "instance_uuid");
    vm_moid = required_name(params, "vm_moid");
    backup_set_uuid = required_name(params, "backup_set_uuid");

    // Optional members keep their defaults when absent; a mistyped one, or
    // a port beyond 16 bits, is refused rather than cut.
    json_spirit::checked_extract(params)("host_uuid", host_uuid)("backupd_port", backupd_port)(
      "backupd_ssl", backupd_ssl)("vm_uuid", vm_uuid);
    json_spirit::Object::const_iterator disk_list = params.find("disks");
    has_disks = disk_list != params.end();
    if (has_disks)
    {
      disks = required(params, "disks", json_spirit::array_type).get_array();
      check_disks(disks);
    }
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  if (!login.load(value))
  {
    error = "the endpoint's login members are mistyped";
    return false;
  }
  return true;
}
