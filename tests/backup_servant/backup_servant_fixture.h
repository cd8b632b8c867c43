#ifndef TESTS_BACKUP_SERVANT_BACKUP_SERVANT_FIXTURE_H
#define TESTS_BACKUP_SERVANT_BACKUP_SERVANT_FIXTURE_H

// A machine of the simulator with two thin disks of patterned data and holes
// at odd offsets, the backup server stand-in with one pool, and the backup
// servant started as the product starts it: the servant host loading the
// module, one "vmware.backup" request on its pipe.

#include "vmware/common/vmware_connect_params.h"
#include "vmware/common/websvcs_utils.h"
#include "zolm/blocks.h"

#include "json_spirit/json_spirit_value.h"

#include "support/backup_server_process.h"
#include "support/servant_requests.h"
#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace backup_test
{
  const char POOL[] = "pool-backup";

  struct Test_Disk
  {
    int key = 0;
    std::string name;       // "[LocalDS_0] DC0_H0_VM0/bk_a.vmdk"
    std::string disk_uuid;
    std::string flat;       // local path of the flat extent
    uint64_t size = 0;
  };

  // What a run answered and what the pool holds for it.
  struct Backup_Run
  {
    json_spirit::Object result;
    std::string set_uuid;
    std::string error;  // the message of an error answer
    bool succeeded() const;
    const json_spirit::Object &catalog() const;
    std::vector<uint64_t> alert_codes() const;
  };

  // The pieces of one disk in a record, in part order.
  std::vector<std::string> disk_pieces(const json_spirit::Object &catalog, int disk_key);

  // length bytes of a pattern that has no zero byte, written at offset.
  void write_pattern(const std::string &path, uint64_t offset, size_t length, unsigned seed);
  // The area reads as zeros and is no longer allocated.
  void punch_hole(const std::string &path, uint64_t offset, uint64_t length);
}

class Backup_Servant_Test : public ::testing::Test
{
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static Vcsim_Process &sim() { return Vcsim_Process::shared_vcenter(); }
  VMware_Login login() const;

  // One request; options members override the defaults of the run.
  backup_test::Backup_Run run_backup(int backup_type, const json_spirit::Object &options = json_spirit::Object(),
                              const std::string &vddk_version = "8.0", const std::string &target_pool = "");
  // Sends one request to a servant serving the configuration conf of the
  // work directory; its answer.
  backup_test::Backup_Run run_servant(const std::string &conf, const json_spirit::Object &request);
  Servant_Job_Target job_target() const;
  // The definition of a full backup job of the fixture's machine (named
  // vm_name in vSphere) into the pool, as the agent program runs it with
  // the endpoint credentials.
  json_spirit::Object agent_backup_definition(const std::string &job_name, const std::string &credentials,
                                              const std::string &vm_name) const;
  // Commits the record of a successful run, as the backup job does.
  void commit(const backup_test::Backup_Run &run, const std::string &state = "online");
  // The same with everything a VM restore reads of the record (the
  // machine's description).
  void commit_whole(const backup_test::Backup_Run &run);

  // The bytes of each of the machine's disks now, read from their files.
  std::vector<std::string> disk_bytes() const;
  // Changes every disk: data over data, data where the machine had a hole,
  // and a hole over data (seed picks the bytes).
  void change_blocks(unsigned seed);

  // The bytes of the disk as the image chain gives them: each image of the
  // records applied in order over zeros.
  std::string restore_chain(const std::vector<const backup_test::Backup_Run *> &chain, const backup_test::Test_Disk &disk);
  // Path of a stored piece in the pool's directory.
  std::string piece_path(const std::string &piece) const;

  std::vector<std::string> product_snapshots();

  // Every disk of the machine new_moid equals the expected bytes of the
  // source disk with its uuid, read from the datastores' files (output is
  // what the job printed, shown on a failure).
  void expect_disks_of(const std::string &new_moid, const std::vector<std::string> &expected,
                       const std::string &output);

  static Backup_Server_Process *server_;
  static VDDK_Stand_In *stand_in_;
  static std::string work_dir_;

  std::unique_ptr<WebService_Util> ws_;
  std::string vm_uuid_;
  std::string instance_uuid_;
  std::string vm_moid_;
  std::string resource_uuid_;
  std::string def_id_;
  std::vector<backup_test::Test_Disk> disks_;
};

#endif
