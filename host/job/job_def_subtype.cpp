/*
 * Turns a definition's subtype number into its text through a switch, where a value outside the
 * listed cases falls to "unknown", and upper-cases the result on request.
 */
#include "job/job_def_subtype.h"

#include <cctype>

namespace
{
  const char *subtype_name(int subtype)
  {
    switch (subtype)
    {
    case JOB_DEFINITION_SUBTYPE_FULL:
      return "full";
    case JOB_DEFINITION_SUBTYPE_INCREMENTAL:
      return "incremental";
    case JOB_DEFINITION_SUBTYPE_CUMULATIVE:
      return "cumulative";
    case JOB_DEFINITION_SUBTYPE_MERGE:
      return "merge";
    case JOB_DEFINITION_SUBTYPE_MOUNT:
      return "mount";
    case JOB_DEFINITION_SUBTYPE_DISK:
      return "disk";
    case JOB_DEFINITION_SUBTYPE_VM:
      return "vm";
    case JOB_DEFINITION_SUBTYPE_VM_FILE:
      return "vm_file";
    case JOB_DEFINITION_SUBTYPE_VM_ROLLBACK:
      return "vm_rollback";
    default:
      return "unknown";
    }
  }
}

std::string job_def_subtype_to_string(int subtype, bool upper_case)
{
  std::string name = subtype_name(subtype);
  // toupper is defined only for EOF and unsigned char values, hence the inner cast; "vm_file"
  // becomes "VM_FILE", the underscore unchanged.
  if (upper_case)
    for (char &c : name)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}
