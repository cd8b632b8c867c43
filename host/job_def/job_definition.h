#ifndef JOB_DEF_JOB_DEFINITION_H
#define JOB_DEF_JOB_DEFINITION_H

#include "job_def/job_options.h"
#include "job_def/job_schedule.h"
#include "job_def/job_source.h"
#include "job_def/job_target.h"

#include <ace/Refcounted_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <string>
#include <vector>

enum Job_Definition_Type
{
  JOB_DEFINITION_TYPE_NONE = 0,
  JOB_DEFINITION_TYPE_BACKUP = 1,
  JOB_DEFINITION_TYPE_RESTORE = 2,
  JOB_DEFINITION_TYPE_STANDBY = 3,
  JOB_DEFINITION_TYPE_STORAGE = 4
};

enum Job_Definition_Subtype
{
  JOB_DEFINITION_SUBTYPE_NONE = 0,
  JOB_DEFINITION_SUBTYPE_FULL = 1,
  JOB_DEFINITION_SUBTYPE_INCREMENTAL = 2,
  JOB_DEFINITION_SUBTYPE_CUMULATIVE = 3,
  JOB_DEFINITION_SUBTYPE_MERGE = 6,
  JOB_DEFINITION_SUBTYPE_MOUNT = 15,
  JOB_DEFINITION_SUBTYPE_DISK = 23,
  JOB_DEFINITION_SUBTYPE_VM = 24,
  JOB_DEFINITION_SUBTYPE_VM_FILE = 26,
  JOB_DEFINITION_SUBTYPE_VM_ROLLBACK = 27
};

// A job definition as the host loaded it (see Job_Definition_Loader). Script
// texts are argument lists in the quoting of execute_script; an empty text
// means no script. source and options are the objects the module's parsers
// built from the definition's "source" and "options" documents, or empty.
struct Job_Definition
{
  std::string uid;
  std::string name;
  // The resource the job reads from (for VMware jobs the vCenter or ESXi
  // endpoint, whose credentials "vmware.query" gives); empty when not given.
  std::string host_id;
  Job_Definition_Type type = JOB_DEFINITION_TYPE_NONE;
  Job_Definition_Subtype subtype = JOB_DEFINITION_SUBTYPE_NONE;

  uint32_t retry_count = 0;
  uint32_t retry_interval = 0;
  uint32_t max_retry_seconds = 0;
  uint64_t rate_limit = 0;

  std::string precondition;
  std::string pre_action;
  bool ignore_pre_action_failure = false;
  std::string post_action;
  bool run_post_action_always = false;
  bool ignore_post_action_failure = false;
  std::string backup_protection_password;

  std::vector<Job_Schedule_var> schedules;
  Job_Target target;
  Job_Source_var source;
  Job_Options_var options;
};

typedef ACE_Refcounted_Auto_Ptr<Job_Definition, ACE_Thread_Mutex> Job_Definition_var;

#endif
