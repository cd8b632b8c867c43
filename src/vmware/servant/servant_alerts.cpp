/*
 * Adds one alert object to the array in a reply, creating that array on first use.
 */
#include "vmware/servant/servant_alerts.h"

void append_servant_alert(json_spirit::Object &result, int level, uint64_t code, const json_spirit::Value &params,
                          uint64_t flag)
{
  json_spirit::Value &alerts = result["alerts"];
  // The lookup above inserts a null value for an absent key, so this test covers a missing array
  // as well as a mistyped one.
  if (alerts.type() != json_spirit::array_type)
    alerts = json_spirit::Array();
  json_spirit::Object alert;
  alert["level"] = level;
  alert["code"] = static_cast<unsigned long long>(code);
  alert["flag"] = static_cast<unsigned long long>(flag);
  alert["params"] = params.type() == json_spirit::array_type ? params : json_spirit::Value(json_spirit::Array());
  alerts.get_array().push_back(alert);
}
