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
  alerts.clear();
  has_sizes = false;
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("the result is not an object");
    const json_spirit::Object &result = value.get_obj();
    load_outcome(result);
    if (!succeeded)
      return true;
    act_size = restore_json::required_size(result, "act_size");
    act_set_size = restore_json::required_size(result, "act_set_size");
    act_set_storage_size = restore_json::required_size(result, "act_set_storage_size");
    has_sizes = true;
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  return true;
}
