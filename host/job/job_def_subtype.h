#ifndef JOB_JOB_DEF_SUBTYPE_H
#define JOB_JOB_DEF_SUBTYPE_H

#include "job_def/job_definition.h"

#include <string>

// The name of a definition subtype: "full", "incremental", "cumulative",
// "merge", "mount", "disk", "vm", "vm_file", "vm_rollback"; upper case when
// asked ("FULL"). Stored records and image names carry these texts, so they
// never change. Other values give "unknown" ("UNKNOWN").
std::string job_def_subtype_to_string(int subtype, bool upper_case = false);

#endif
