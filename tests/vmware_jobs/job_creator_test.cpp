// The job creator's choice of job by definition type and subtype, and the
// factory and destroyer protocol the host relies on.

#include "vmware/job/backup_executor.h"
#include "vmware/job/job_creator.h"
#include "vmware/job/mount_executor.h"
#include "vmware/job/restore_executor.h"
#include "vmware/job/restore_file_executor.h"

#include "job/controllable_job_t.h"
#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{
  // The subtype is a plain int so that a row can pass 0 without naming an enumerator. Each call
  // makes a definition with its own uid.
  Job_Definition_var definition(Job_Definition_Type type, int subtype)
  {
    Job_Definition_var def(new Job_Definition());
    def->uid = uuid_string();
    def->type = type;
    def->subtype = static_cast<Job_Definition_Subtype>(subtype);
    return def;
  }
}

TEST(VMware_Job_Creator, makes_the_job_of_each_backup_and_restore_definition_and_no_job_of_the_rest)
{
  // The executor class expected inside the job; NONE stands for a null job.
  enum Kind
  {
    NONE,
    BACKUP,
    RESTORE,
    MOUNT,
    FILE_RESTORE
  };
  struct Row
  {
    Job_Definition_Type type;
    int subtype;
    Kind kind;
  };
  // The type is decisive before the subtype: FULL gives a backup job, a file restore or no job,
  // depending on the type beside it. Among restores, VM, DISK and VM_ROLLBACK share one executor,
  // while VM_FILE and FULL share another.
  const Row rows[] = {
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_FULL, BACKUP},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_INCREMENTAL, BACKUP},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_CUMULATIVE, BACKUP},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_MERGE, BACKUP},
    // Any subtype: the executor judges it when it runs.
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_VM, BACKUP},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM, RESTORE},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_DISK, RESTORE},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, RESTORE},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_MOUNT, MOUNT},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM_FILE, FILE_RESTORE},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_FULL, FILE_RESTORE},
    {JOB_DEFINITION_TYPE_NONE, 0, NONE},
    {JOB_DEFINITION_TYPE_STANDBY, JOB_DEFINITION_SUBTYPE_FULL, NONE},
    {JOB_DEFINITION_TYPE_STORAGE, JOB_DEFINITION_SUBTYPE_FULL, NONE},
  };
  VMware_Job_Creator creator;
  for (const Row &row : rows)
  {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " subtype " << row.subtype);
    // Library calls do not set errno back to 0, so it is cleared for each row. The rows without a
    // job then show that declining a definition is not reported as an error.
    errno = 0;
    Job_var const job = creator.create(definition(row.type, row.subtype));
    // Checks both directions: a missing job where one is due, and a job where none is.
    EXPECT_EQ(row.kind != NONE, job.get() != nullptr);
    if (row.kind == BACKUP)
      EXPECT_NE(nullptr, dynamic_cast<Controllable_Job_T<VMware_Backup_Executor> *>(job.get()));
    else if (row.kind == RESTORE)
      EXPECT_NE(nullptr, dynamic_cast<Controllable_Job_T<VMware_Restore_Executor> *>(job.get()));
    else if (row.kind == MOUNT)
      EXPECT_NE(nullptr, dynamic_cast<Controllable_Job_T<VMware_Mount_Executor> *>(job.get()));
    else if (row.kind == FILE_RESTORE)
      EXPECT_NE(nullptr, dynamic_cast<Controllable_Job_T<VMware_Restore_File_Executor> *>(job.get()));
    else
      EXPECT_EQ(0, errno);
  }
  // An empty definition handle must give an empty job handle, not a crash.
  EXPECT_EQ(nullptr, creator.create(Job_Definition_var()).get());
}

TEST(VMware_Job_Creator, the_job_holds_the_only_reference_it_was_made_with)
{
  VMware_Job_Creator creator;
  Job_Definition_var const def = definition(JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_FULL);
  Job_var job = creator.create(def);
  ASSERT_NE(nullptr, job.get());
  // The same pointer, so the job shares the caller's definition and does not copy it.
  EXPECT_EQ(def.get(), job->definition().get());
  // One reference, the caller's: adding one and dropping two frees it.
  EXPECT_EQ(2, job->add_reference());
  job->remove_reference();
}

TEST(VMware_Job_Creator, the_factory_leaves_its_destroyer_and_the_destroyer_takes_null)
{
  // Slot in which the factory leaves the function that destroys what it made; it starts null so
  // that the check below proves it was filled.
  ACE_Service_Object_Exterminator gobbler = nullptr;
  Job_Creator *creator = _make_VMware_Job_Creator(&gobbler);
  ASSERT_NE(nullptr, creator);
  ASSERT_NE(nullptr, gobbler);
  EXPECT_EQ(0, creator->init(0, nullptr));
  EXPECT_EQ(0, creator->fini());
  // The creator is gone after this call and must not be used again, so init and fini come first.
  gobbler(creator);
  gobbler(nullptr);

  // The slot is optional. Without it the caller gets no destroyer, and the test deletes the
  // creator itself.
  Job_Creator *without_slot = _make_VMware_Job_Creator(nullptr);
  ASSERT_NE(nullptr, without_slot);
  delete without_slot;
}
