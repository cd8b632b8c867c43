#include "vmware/common/run_id.h"

#include "runtime/uuid_string.h"

std::string new_run_id()
{
  // The first twelve digits of a version 4 uuid are all random.
  std::string const uuid = uuid_string();
  return uuid.substr(0, 8) + uuid.substr(9, 4);
}
