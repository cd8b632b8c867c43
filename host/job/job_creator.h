#ifndef JOB_JOB_CREATOR_H
#define JOB_JOB_CREATOR_H

#include "job/job.h"
#include "job_def/job_definition.h"

#include <ace/Global_Macros.h>

// The job factory service a module hands the host: create turns a loaded
// definition into a runnable job, or gives an empty pointer for a definition
// the module does not run.
class Job_Creator
{
public:
  Job_Creator() {}
  virtual ~Job_Creator() {}

  virtual int init(int argc, char **argv) { return 0; }
  virtual int fini() { return 0; }
  virtual Job_var create(const Job_Definition_var &def) = 0;
};

// The destroyer a job creator's factory leaves in its caller's slot.
typedef ACE_Service_Object_Exterminator Job_Creator_Exterminator;

#endif
