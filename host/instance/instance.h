#ifndef INSTANCE_INSTANCE_H
#define INSTANCE_INSTANCE_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// One named instance a module reports for its agent (a database, a proxy):
// what the host lists, keeps states for and sends logons to.
struct Instance
{
  std::string type;
  std::string name;
  std::string uuid;
  json_spirit::Object options;
  json_spirit::Object logon_options;
};

#endif
