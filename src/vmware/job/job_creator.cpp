/*
 * Picks the executor class for a job definition in two steps, by type and, for restores, by
 * subtype, and wraps it in a controllable job through one template helper. An empty result means
 * that no job was made, whether for a null definition, an unserved case or lack of memory. The
 * exported factory makes the creator itself and hands out the function that destroys it.
 */
#include "vmware/job/job_creator.h"

#include "vmware/job/backup_executor.h"
#include "vmware/job/restore_executor.h"
#include "vmware/job/restore_file_executor.h"

#include "job/controllable_job_t.h"
#include "job/job_def_subtype.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

VMware_Job_Creator::VMware_Job_Creator() = default;

VMware_Job_Creator::~VMware_Job_Creator() = default;

namespace
{
  // A new job over the definition; empty, with errno ENOMEM, when memory
  // runs out. The new job's initial reference becomes the caller's.
  template <class Executor>
  Job_var make_job(const Job_Definition_var &def)
  {
    Job *job = new (std::nothrow) Controllable_Job_T<Executor>(def);
    if (job == nullptr)
    {
      errno = ENOMEM;
      return Job_var();
    }
    return Job_var(job, false);
  }
}

Job_var VMware_Job_Creator::create(const Job_Definition_var &def)
{
  if (def.get() == nullptr)
    return Job_var();
  switch (def->type)
  {
  case JOB_DEFINITION_TYPE_BACKUP:
    return make_job<VMware_Backup_Executor>(def);
  case JOB_DEFINITION_TYPE_RESTORE:
    switch (def->subtype)
    {
    case JOB_DEFINITION_SUBTYPE_DISK:
    case JOB_DEFINITION_SUBTYPE_VM:
    case JOB_DEFINITION_SUBTYPE_VM_ROLLBACK:
      return make_job<VMware_Restore_Executor>(def);
    case JOB_DEFINITION_SUBTYPE_MOUNT:
      ACE_ERROR((LM_ERROR, ACE_TEXT("VMware %C restore jobs are not available in this module, job id: %C\n"),
                 job_def_subtype_to_string(def->subtype).c_str(), def->uid.c_str()));
      return Job_var();
    // A subtype without a case of its own above ends up here and runs as a file restore, not as an
    // error.
    default:
      return make_job<VMware_Restore_File_Executor>(def);
    }
  default:
    return Job_var();
  }
}

namespace
{
  void _gobble_VMware_Job_Creator(void *p)
  {
    // The cast must name the type the pointer had when it became void *, which is the Job_Creator
    // * the factory returns.
    delete static_cast<Job_Creator *>(p);
  }
}

extern "C" Job_Creator *_make_VMware_Job_Creator(Job_Creator_Exterminator *gobbler)
{
  // Set before the allocation, so the caller has the deleter even when null is returned.
  if (gobbler != nullptr)
    *gobbler = _gobble_VMware_Job_Creator;
  Job_Creator *creator = new (std::nothrow) VMware_Job_Creator();
  if (creator == nullptr)
    errno = ENOMEM;
  return creator;
}
