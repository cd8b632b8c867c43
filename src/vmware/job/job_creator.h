#ifndef VMWARE_JOB_JOB_CREATOR_H
#define VMWARE_JOB_JOB_CREATOR_H

#include "job/job_creator.h"

// Turns the agent's VMware job definitions into runnable jobs: a BACKUP
// definition, of any subtype, becomes a controllable backup job; a RESTORE
// definition a VM, disk or rollback restore job (subtypes VM, DISK,
// VM_ROLLBACK) or a file-restore job (every other subtype but MOUNT). Mount
// jobs are run by an executor this module does not hold yet: they get no
// job, after a log line. Other types get no job.
class VMware_Job_Creator : public Job_Creator
{
public:
  VMware_Job_Creator();
  ~VMware_Job_Creator() override;

  Job_var create(const Job_Definition_var &def) override;
};

extern "C" Job_Creator *_make_VMware_Job_Creator(Job_Creator_Exterminator *gobbler);

#endif
