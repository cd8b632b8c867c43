/*
 * Converts the parameters of a backup request between fields and JSON. dump_shared builds the
 * members common to a run, add_machine puts one machine's set id and disks into an object it is
 * given, and load_members takes both groups back from a single object. Loading throws at the first
 * member it refuses, and the fields read before that point stay assigned.
 */
#include "vmware/job/backup_servant_params.h"

#include "vmware/job/restore_json_members.h"

#include "job_def/job_definition.h"
#include "json_spirit/checked_extract.h"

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
      // Called for its check alone, the value being dropped: each disk needs a "uuid" string,
      // while "prdm" may be absent.
      required(disk.get_obj(), "uuid", json_spirit::str_type);
      json_spirit::Object::const_iterator prdm = disk.get_obj().find("prdm");
      if (prdm != disk.get_obj().end() && prdm->second.type() != json_spirit::bool_type)
        throw std::runtime_error("\"prdm\" of a disk is not a boolean");
    }
  }
}

Backup_Servant_Params::Backup_Servant_Params() : backup_type(0), has_disks(false) {}

json_spirit::Object Backup_Servant_Params::dump_shared() const
{
  json_spirit::Object params;
  dump_job_members(params);
  params["target_uri"] = target_uri;
  params["job_act_id"] = job_act_id;
  params["backup_type"] = backup_type;
  params["pool_id"] = pool_id;
  return params;
}

void Backup_Servant_Params::add_machine(json_spirit::Object &params) const
{
  add_machine_members(params);
  params["backup_set_uuid"] = backup_set_uuid;
  // has_disks, not the array's size, decides whether the member is written, so a request without
  // "disks" stays distinct from one with an empty list.
  if (has_disks)
    params["disks"] = disks;
}

void Backup_Servant_Params::load_members(const json_spirit::Object &params)
{
  target_uri = required_text(params, "target_uri");
  def_id = required_name(params, "def_id");
  job_act_id = required_name(params, "job_act_id");
  resource_uuid = required_name(params, "resource_uuid");
  int64_t const type = required(params, "backup_type", json_spirit::int_type).get_int64();
  // Tested as 64 bits, before the narrowing to int, so that a large number cannot wrap round into
  // a valid subtype.
  if (!is_backup_subtype(type))
    throw std::runtime_error("\"backup_type\" " + std::to_string(type) + " is not a backup subtype");
  backup_type = static_cast<int>(type);
  pool_id = required_name(params, "pool_id");
  load_storage_members(params);
  instance_uuid = required_name(params, "instance_uuid");
  vm_moid = required_name(params, "vm_moid");
  backup_set_uuid = required_name(params, "backup_set_uuid");

  // Optional members keep their defaults when absent.
  load_optional_storage_members(params);
  json_spirit::checked_extract(params)("vm_uuid", vm_uuid);
  json_spirit::Object::const_iterator disk_list = params.find("disks");
  has_disks = disk_list != params.end();
  if (has_disks)
  {
    // find has already shown that the member exists, so required serves here to enforce the array
    // type.
    disks = required(params, "disks", json_spirit::array_type).get_array();
    check_disks(disks);
  }
}
