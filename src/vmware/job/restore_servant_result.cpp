/*
 * Converts the outcome of one restore to and from JSON, handling the three sizes apart from the
 * members the base class covers.
 */
#include "vmware/job/restore_servant_result.h"

#include "vmware/job/restore_json_members.h"

#include <stdexcept>

Restore_Servant_Result::Restore_Servant_Result()
  : has_sizes(false), act_size(0), act_set_size(0), act_set_storage_size(0)
{
}

json_spirit::Object Restore_Servant_Result::dump() const
{
  json_spirit::Object result;
  dump_outcome(result);
  // A success writes the sizes even when has_sizes is false, because the reader requires them
  // then.
  if (has_sizes || succeeded)
  {
    result["act_size"] = static_cast<unsigned long long>(act_size);
    result["act_set_size"] = static_cast<unsigned long long>(act_set_size);
    result["act_set_storage_size"] = static_cast<unsigned long long>(act_set_storage_size);
  }
  return result;
}

bool Restore_Servant_Result::load(const json_spirit::Value &value, std::string &error)
{
  // Turns true only after all three sizes were read, so a reading that stops halfway leaves it
  // false.
  has_sizes = false;
  return load_reply(value, error, [this](const json_spirit::Object &result) {
    act_size = restore_json::required_size(result, "act_size");
    act_set_size = restore_json::required_size(result, "act_set_size");
    act_set_storage_size = restore_json::required_size(result, "act_set_storage_size");
    has_sizes = true;
  });
}
