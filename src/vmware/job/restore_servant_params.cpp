/*
 * Maps the params of a restore request between members and JSON. Writing is split so that the part
 * common to a run is built once and each machine's part is added to it; reading takes both parts
 * back in one pass. load_members reports a bad member by throwing, and the members read before it
 * keep their new values.
 */
#include "vmware/job/restore_servant_params.h"

#include "vmware/job/restore_json_members.h"

#include "job_def/job_definition.h"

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

Restore_Servant_Params::Restore_Servant_Params() : restore_type(JOB_DEFINITION_SUBTYPE_VM) {}

json_spirit::Object Restore_Servant_Params::dump_shared() const
{
  json_spirit::Object params;
  dump_job_members(params);
  params["restore_type"] = restore_type;
  params["pool_uuid"] = pool_uuid;
  return params;
}

// Works in place: assigning "catalogs" replaces the list an earlier machine may have left in the
// same params.
void Restore_Servant_Params::add_machine(json_spirit::Object &params) const
{
  add_machine_members(params);
  json_spirit::Array catalog_array;
  catalog_array.reserve(catalogs.size());
  for (const Restore_Catalog_Entry &catalog : catalogs)
    catalog_array.push_back(catalog.dump());
  params["catalogs"] = std::move(catalog_array);
}

bool Restore_Servant_Params::load(const json_spirit::Value &value, std::string &error)
{
  // load_members appends, so without this the entries of an earlier load would stay in front of
  // the new ones.
  catalogs.clear();
  return Servant_Params_Base::load(value, error);
}

void Restore_Servant_Params::load_members(const json_spirit::Object &params)
{
  def_id = required_name(params, "def_id");
  int64_t const type = required(params, "restore_type", json_spirit::int_type).get_int64();
  if (!is_restore_subtype(type))
    throw std::runtime_error("\"restore_type\" " + std::to_string(type) + " is not a VM, disk or rollback restore");
  // The cast loses nothing: only the three subtype constants pass the check, which is made on the
  // 64-bit value.
  restore_type = static_cast<int>(type);
  resource_uuid = required_name(params, "resource_uuid");
  // Present always; empty when the job's source named no pool.
  pool_uuid = required_text(params, "pool_uuid");
  // Empty is let through first, as it stands for no pool; only a given uuid must be a plain name.
  if (!pool_uuid.empty() && !is_plain_name(pool_uuid))
    throw std::runtime_error("\"pool_uuid\" is not a plain name");
  load_storage_members(params);
  vm_uuid = required_text(params, "vm_uuid");
  instance_uuid = required_name(params, "instance_uuid");
  vm_moid = required_name(params, "vm_moid");

  // Optional members keep their defaults when absent. A missing port is 0:
  // the servant then takes its channel's own.
  backupd_port = 0;
  // Must follow the reset of the port, or one from an earlier load would survive a request that
  // gives none.
  load_optional_storage_members(params);
  for (const json_spirit::Value &element : required(params, "catalogs", json_spirit::array_type).get_array())
  {
    Restore_Catalog_Entry catalog;
    std::string reason;
    // One bad entry ends the whole load, its reason prefixed with the member's name.
    if (!catalog.load(element, reason))
      throw std::runtime_error("\"catalogs\": " + reason);
    catalogs.push_back(std::move(catalog));
  }
}
