#ifndef JOB_JOB_RESULT_H
#define JOB_JOB_RESULT_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// Records a run publishes beside its state, under Job::result(). A restore
// run lists where it restored from: one Restore_Path_Entry per pool, kept in
// the array "restore_paths" (Job::append_result).
struct Job_Result
{
  struct Restore_Path_Entry
  {
    std::string pool_uuid;
    std::string pool_name;
    std::string set_uuid;
    std::string set_name;
    int subtype = 0;

    // {"pool_uuid", "pool_name", "set_uuid", "set_name", "subtype"}
    json_spirit::Object dump() const;
  };
};

#endif
