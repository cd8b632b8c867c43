#include "vmware/job/restore_servant_params.h"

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

  bool is_restore_subtype(int64_t type)
  {
    return type == JOB_DEFINITION_SUBTYPE_DISK || type == JOB_DEFINITION_SUBTYPE_VM ||
           type == JOB_DEFINITION_SUBTYPE_VM_ROLLBACK;
  }
}

Restore_Servant_Params::Restore_Servant_Params()
  : restore_type(JOB_DEFINITION_SUBTYPE_VM), backupd_port(50305), backupd_ssl(false)
{
}

json_spirit::Object Restore_Servant_Params::dump_shared() const
{
  json_spirit::Object params;
  params["def_id"] = def_id;
  params["restore_type"] = restore_type;
  params["resource_uuid"] = resource_uuid;
  params["pool_uuid"] = pool_uuid;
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

void Restore_Servant_Params::add_machine(json_spirit::Object &params) const
{
  params["vm_uuid"] = vm_uuid;
  params["vm_moid"] = vm_moid;
  params["instance_uuid"] = instance_uuid;
  for (const json_spirit::Object::value_type &member : login.dump())
    params[member.first] = member.second;
  json_spirit::Array catalog_array;
  catalog_array.reserve(catalogs.size());
  for (const Restore_Catalog_Entry &catalog : catalogs)
    catalog_array.push_back(catalog.dump());
  params["catalogs"] = std::move(catalog_array);
}

json_spirit::Object Restore_Servant_Params::dump() const
{
  json_spirit::Object params = dump_shared();
  add_machine(params);
  return params;
}

bool Restore_Servant_Params::load(const json_spirit::Value &value, std::string &error)
{
  catalogs.clear();
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("the params are not an object");
    const json_spirit::Object &params = value.get_obj();
    def_id = required_name(params, "def_id");
    int64_t const type = required(params, "restore_type", json_spirit::int_type).get_int64();
    if (!is_restore_subtype(type))
      throw std::runtime_error("\"restore_type\" " + std::to_string(type) + " is not a VM, disk or rollback restore");
    restore_type = static_cast<int>(type);
    resource_uuid = required_name(params, "resource_uuid");
    // Present always; empty when the job's source named no pool.
    pool_uuid = required_text(params, "pool_uuid");
    if (!pool_uuid.empty() && !Backup_Servant_Params::is_plain_name(pool_uuid))
      throw std::runtime_error("\"pool_uuid\" is not a plain name");
    options = required(params, "options", json_spirit::obj_type).get_obj();
    client_io_options = required(params, "client_io_options", json_spirit::obj_type).get_obj();
    backupd_host = required_text(params, "backupd_host");
    access_key = required_text(params, "access_key");
    vm_uuid = required_text(params, "vm_uuid");
    instance_uuid = required_name(params, "instance_uuid");
    vm_moid = required_name(params, "vm_moid");

    // Optional members keep their defaults when absent; a mistyped one, or
    // a port beyond 16 bits, is refused rather than cut. A missing port is
    // 0: the servant then takes its channel's own.
    backupd_port = 0;
    json_spirit::checked_extract(params)("host_uuid", host_uuid)("backupd_port", backupd_port)("backupd_ssl",
                                                                                              backupd_ssl);
    for (const json_spirit::Value &element : required(params, "catalogs", json_spirit::array_type).get_array())
    {
      Restore_Catalog_Entry catalog;
      std::string reason;
      if (!catalog.load(element, reason))
        throw std::runtime_error("\"catalogs\": " + reason);
      catalogs.push_back(std::move(catalog));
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
