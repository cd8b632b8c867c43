#ifndef JOB_DEF_JOB_TARGET_H
#define JOB_DEF_JOB_TARGET_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// Where a job writes to: the definition's "target" object, with its "uuid"
// and "name" read out; the whole object stays in value.
struct Job_Target
{
  std::string uuid;
  std::string name;
  json_spirit::Object value;
};

#endif
