// The job creator's choice of job by definition type and subtype, and the
// factory and destroyer protocol the host relies on.

#include "vmware/job/backup_executor.h"
#include "vmware/job/job_creator.h"

#include "job/controllable_job_t.h"
#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{
  Job_Definition_var definition(Job_Definition_Type type, int subtype)
  {
    Job_Definition_var def(new Job_Definition());
    def->uid = uuid_string();
    def->type = type;
    def->subtype = static_cast<Job_Definition_Subtype>(subtype);
    return def;
  }
}

TEST(VMware_Job_Creator, makes_a_backup_job_of_every_backup_definition_and_no_job_of_the_rest)
{
  struct Row
  {
    Job_Definition_Type type;
    int subtype;
    bool backup_job;
  };
  const Row rows[] = {
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_FULL, true},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_INCREMENTAL, true},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_CUMULATIVE, true},
    {JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_MERGE, true},
    // Any subtype: the executor judges it when it runs.
    {JOB_DEFINITION_TYPE_BACKUP, 99, true},
    // Restores, mounts and file restores have executors of their own, not
    // in this module yet.
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM, false},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_DISK, false},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, false},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_MOUNT, false},
    {JOB_DEFINITION_TYPE_RESTORE, JOB_DEFINITION_SUBTYPE_VM_FILE, false},
    {JOB_DEFINITION_TYPE_NONE, 0, false},
    {JOB_DEFINITION_TYPE_STANDBY, JOB_DEFINITION_SUBTYPE_FULL, false},
    {JOB_DEFINITION_TYPE_STORAGE, JOB_DEFINITION_SUBTYPE_FULL, false},
  };
  VMware_Job_Creator creator;
  for (const Row &row : rows)
  {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " subtype " << row.subtype);
    errno = 0;
    Job_var const job = creator.create(definition(row.type, row.subtype));
    EXPECT_EQ(row.backup_job, job.get() != nullptr);
    if (row.backup_job)
      EXPECT_NE(nullptr, dynamic_cast<Controllable_Job_T<VMware_Backup_Executor> *>(job.get()));
    else
      EXPECT_EQ(0, errno);
  }
  EXPECT_EQ(nullptr, creator.create(Job_Definition_var()).get());
}

TEST(VMware_Job_Creator, the_job_holds_the_only_reference_it_was_made_with)
{
  VMware_Job_Creator creator;
  Job_Definition_var const def = definition(JOB_DEFINITION_TYPE_BACKUP, JOB_DEFINITION_SUBTYPE_FULL);
  Job_var job = creator.create(def);
  ASSERT_NE(nullptr, job.get());
  EXPECT_EQ(def.get(), job->definition().get());
  // One reference, the caller's: adding one and dropping two frees it.
  EXPECT_EQ(2, job->add_reference());
  job->remove_reference();
}

TEST(VMware_Job_Creator, the_factory_leaves_its_destroyer_and_the_destroyer_takes_null)
{
  ACE_Service_Object_Exterminator gobbler = nullptr;
  Job_Creator *creator = _make_VMware_Job_Creator(&gobbler);
  ASSERT_NE(nullptr, creator);
  ASSERT_NE(nullptr, gobbler);
  EXPECT_EQ(0, creator->init(0, nullptr));
  EXPECT_EQ(0, creator->fini());
  gobbler(creator);
  gobbler(nullptr);

  Job_Creator *without_slot = _make_VMware_Job_Creator(nullptr);
  ASSERT_NE(nullptr, without_slot);
  delete without_slot;
}
