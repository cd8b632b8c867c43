#ifndef JOB_DEF_JOB_OPTIONS_H
#define JOB_DEF_JOB_OPTIONS_H

#include "job_def/job_def_object.h"

#include <yajl/yajl_gen.h>

#include <memory>

// The base of a job's option set. generate writes the options back as one
// JSON value; the base has none and writes an empty object.
class Job_Options : public Job_Def_Object
{
public:
  Job_Options() = default;
  ~Job_Options() override;

  virtual yajl_gen_status generate(yajl_gen_t *gen);
};

typedef std::shared_ptr<Job_Options> Job_Options_var;

#endif
