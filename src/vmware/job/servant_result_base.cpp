/*
 * Carries a servant's outcome between its fields and the reply's JSON object. load_reply drives
 * the reading: load_outcome takes the alerts, the history and the flags, and after a success the
 * caller's load_success takes the rest from the same object. A bad required member throws, and
 * load_reply turns that into false with the reason. task_result then boils the two flags down to
 * one number.
 */
#include "vmware/job/servant_result_base.h"

#include "vmware/job/restore_json_members.h"

#include <limits>
#include <stdexcept>

namespace
{
  using restore_json::required;

  // Without the sign check -1 would come back as 18446744073709551615. A value already held as
  // unsigned skips it, since 2^63 and above do not fit the signed type.
  uint64_t unsigned_member(const json_spirit::Value &value, const char *key)
  {
    if (!value.is_uint64() && value.get_int64() < 0)
      throw std::runtime_error(std::string("\"") + key + "\" is negative");
    return value.get_uint64();
  }

  Servant_Result_Base::Alert read_alert(const json_spirit::Value &element)
  {
    if (element.type() != json_spirit::obj_type)
      throw std::runtime_error("an alert is not an object");
    const json_spirit::Object &object = element.get_obj();
    Servant_Result_Base::Alert alert;
    // Read at 64 bits first, so that 2147483648 is refused instead of being changed by the cast to
    // int.
    int64_t const level = required(object, "level", json_spirit::int_type).get_int64();
    if (level < std::numeric_limits<int>::min() || level > std::numeric_limits<int>::max())
      throw std::runtime_error("\"level\" of an alert is out of range");
    alert.level = static_cast<int>(level);
    alert.code = unsigned_member(required(object, "code", json_spirit::int_type), "code");
    // An absent flag stays 0, but one that is present with another type throws.
    if (object.count("flag") != 0)
      alert.flag = unsigned_member(required(object, "flag", json_spirit::int_type), "flag");
    // Params that are missing, empty or not an array are no fault: the alert is kept with null
    // params.
    json_spirit::Object::const_iterator params = object.find("params");
    if (params != object.end() && params->second.type() == json_spirit::array_type &&
        !params->second.get_array().empty())
      alert.params = params->second;
    return alert;
  }
}

Servant_Result_Base::Servant_Result_Base()
  : succeeded(false),
    retry(false),
    has_start_time(false),
    start_time(0),
    has_end_time(false),
    end_time(0),
    has_transport_modes(false)
{
}

void Servant_Result_Base::add_alert(int level, uint64_t code, uint64_t flag, const json_spirit::Value &params)
{
  Alert alert;
  alert.level = level;
  alert.code = code;
  alert.flag = flag;
  alert.params = params;
  alerts.push_back(std::move(alert));
}

// The retry flag counts after a failure alone: succeeded and retry both true still give 0.
int Servant_Result_Base::task_result() const
{
  if (succeeded)
    return 0;
  return retry ? 2 : 1;
}

void Servant_Result_Base::dump_outcome(json_spirit::Object &result) const
{
  json_spirit::Array alert_array;
  for (const Alert &alert : alerts)
  {
    json_spirit::Object object{{"level", alert.level},
                               {"code", static_cast<unsigned long long>(alert.code)},
                               {"flag", static_cast<unsigned long long>(alert.flag)}};
    // Null params are left out of the object, which read_alert takes back as null.
    if (alert.params.type() == json_spirit::array_type)
      object["params"] = alert.params;
    alert_array.push_back(std::move(object));
  }
  // From here the members are written whatever the has_ flags say; those flags are set by
  // load_outcome and not looked at here.
  result["alerts"] = std::move(alert_array);
  result["succeeded"] = succeeded;
  result["retry"] = retry;
  result["start_time"] = static_cast<long long>(start_time);
  result["end_time"] = static_cast<long long>(end_time);
  result["transport_modes"] = transport_modes;
}

void Servant_Result_Base::load_outcome(const json_spirit::Object &result)
{
  // Alerts come first and are appended one by one, so a reply that lacks "succeeded" still yields
  // its alerts.
  for (const json_spirit::Value &element : required(result, "alerts", json_spirit::array_type).get_array())
    alerts.push_back(read_alert(element));

  // The history members are only informative: a missing or mistyped one
  // is left out.
  json_spirit::Object::const_iterator it = result.find("start_time");
  has_start_time = it != result.end() && it->second.type() == json_spirit::int_type;
  if (has_start_time)
    start_time = static_cast<time_t>(it->second.get_int64());
  it = result.find("end_time");
  has_end_time = it != result.end() && it->second.type() == json_spirit::int_type;
  if (has_end_time)
    end_time = static_cast<time_t>(it->second.get_int64());
  it = result.find("transport_modes");
  has_transport_modes = it != result.end() && it->second.type() == json_spirit::str_type;
  if (has_transport_modes)
    transport_modes = it->second.get_str();

  succeeded = required(result, "succeeded", json_spirit::bool_type).get_bool();
  // After a success "retry" is not looked at and may be missing; the field keeps its earlier
  // value.
  if (!succeeded)
    retry = required(result, "retry", json_spirit::bool_type).get_bool();
}

bool Servant_Result_Base::load_reply(const json_spirit::Value &value, std::string &error,
                                     const std::function<void(const json_spirit::Object &)> &load_success)
{
  // load_outcome appends, so without this a second reply would add its alerts to the first one's.
  alerts.clear();
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("the result is not an object");
    const json_spirit::Object &result = value.get_obj();
    load_outcome(result);
    // A failed task's reply need not hold the derived class's members. True from this method means
    // that the reply could be read, not that the task succeeded; ask task_result for that.
    if (succeeded)
      load_success(result);
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  return true;
}
