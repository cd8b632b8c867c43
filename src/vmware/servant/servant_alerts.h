#ifndef VMWARE_SERVANT_SERVANT_ALERTS_H
#define VMWARE_SERVANT_SERVANT_ALERTS_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>

// Appends an alert to the "alerts" array of a servant's reply result
// (making the array first when there is none), in the form the job
// forwards: "level", "code", "flag" and "params" (an empty array unless
// params is one).
void append_servant_alert(json_spirit::Object &result, int level, uint64_t code, const json_spirit::Value &params,
                          uint64_t flag);

#endif
