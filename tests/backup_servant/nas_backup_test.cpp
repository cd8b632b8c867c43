// The "nas" transport end to end: a disk of the machine lies on an NFS
// datastore exported by ganesha; the servant asks the agent of its host,
// through the backup server, to mount the export (the mount stand-in
// bind-mounts it) and reads the disk through the mount, while the disks on
// the local datastore fall back to VDDK's "nbd".

#include "backup_servant_fixture.h"
#include "nfs_test_datastore.h"

#include "job_def/job_definition.h"
#include "vmware/common/utils.h"

#include "json_spirit/json_spirit_writer.h"
#include "support/test_files.h"

using backup_test::Backup_Run;
using backup_test::Test_Disk;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char AGENT_HOST[] = "host-1";  // the host uuid of the fixture's requests
  const char NAS_DISK_UUID[] = "6000C291-0000-0000-0000-00000000000c";
  const uint64_t NAS_DISK_SIZE = (2 << 20) + 65536;
}

class NAS_Backup_Test : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    Backup_Servant_Test::SetUpTestSuite();
    nas_ = new NFS_Test_Datastore(*server_, "nas_bk");
    nas_->set_up(sim(), AGENT_HOST);
  }

  static void TearDownTestSuite()
  {
    delete nas_;
    nas_ = nullptr;
    Backup_Servant_Test::TearDownTestSuite();
  }

  void TearDown() override
  {
    // The other cases expect the machine's two disks on the local datastore.
    if (nas_disk_.key != 0)
      ws_->remove_disk(vm_moid_, nas_disk_.key, 0, false);
    Backup_Servant_Test::TearDown();
  }

  static NFS_Test_Datastore *nas_;
  Test_Disk nas_disk_;
};

NFS_Test_Datastore *NAS_Backup_Test::nas_ = nullptr;

TEST_F(NAS_Backup_Test, a_disk_on_an_nfs_datastore_is_read_through_the_agents_mount)
{
  ASSERT_NO_FATAL_FAILURE(
    nas_->add_disk(*ws_, vm_uuid_, "bk_nas.vmdk", NAS_DISK_UUID, NAS_DISK_SIZE, 77, nas_disk_));

  Object options;
  options["transport_mode"] = "nas:nbd";
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  EXPECT_EQ(full.result.at("transport_modes").get_str(), "nas, nbd");
  EXPECT_TRUE(restore_chain({&full}, nas_disk_) == read_file(nas_disk_.flat));
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&full}, disk) == read_file(disk.flat)) << disk.name;
  // The servant gave its mount back when the copy ended.
  std::string const log = read_file(server_->root() + "/mount_commands.log");
  EXPECT_NE(log.find("mount"), std::string::npos) << log;
  EXPECT_NE(log.find("umount"), std::string::npos) << log;
}
