/*
 * Writes a servant's reply, with the catalogue record present only after a success, and reads one
 * by handing load_reply the step that takes the record.
 */
#include "vmware/job/backup_servant_result.h"

#include "vmware/job/restore_json_members.h"

#include <stdexcept>

json_spirit::Object Backup_Servant_Result::dump() const
{
  json_spirit::Object result;
  dump_outcome(result);
  if (succeeded)
    result["catalog"] = catalog.dump();
  return result;
}

bool Backup_Servant_Result::load(const json_spirit::Value &value, std::string &error)
{
  return load_reply(value, error, [this](const json_spirit::Object &result) {
    std::string reason;
    // A refused record is thrown with its own reason after "catalog: ".
    if (!catalog.load(restore_json::required(result, "catalog", json_spirit::obj_type).get_obj(), reason))
      throw std::runtime_error("catalog: " + reason);
  });
}
