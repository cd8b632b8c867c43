// The "nas" transport end to end: a disk of the machine lies on an NFS
// datastore exported by ganesha; the servant asks the agent of its host,
// through the backup server, to mount the export (the mount stand-in
// bind-mounts it) and reads the disk through the mount, while the disks on
// the local datastore fall back to VDDK's "nbd".

#include "backup_servant_fixture.h"

#include "job_def/job_definition.h"
#include "vmware/common/utils.h"

#include "json_spirit/json_spirit_writer.h"
#include "support/agent_process.h"
#include "support/ganesha_process.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    export_dir_ = server_->root() + "/nfs/nas_bk";
    std::filesystem::create_directories(export_dir_ + "/vm");
    ganesha_ = new Ganesha_Process;
    ASSERT_TRUE(ganesha_->start({{export_dir_}})) << ganesha_->last_error();
    ASSERT_TRUE(ganesha_->wait_for_export(export_dir_));
    use_nfs_mount_standin(*ganesha_, server_->root() + "/mount_commands.log");
    std::string const conf = server_->root() + "/agent_svc.conf";
    std::ofstream(conf) << "dynamic vmware.mount.datastore JSON_RPC_Handler * " << VMWARE_PROTECT_LIBRARY
                        << ":_make_JSON_RPC_VMware_Mount_NFS_Handler() active\n";
    agent_ = new Agent_Process(*server_, AGENT_HOST, conf);
    ASSERT_TRUE(agent_->start()) << agent_->last_error();

    auto ws = vcsim_test::login(sim());
    json_spirit::Array hosts;
    ASSERT_TRUE(ws->get_hosts(hosts, nullptr));
    NAS_Datastore nas;
    nas.host = "127.0.0.1";
    nas.mountpoint = export_dir_;
    nas.datastore_name = "nas_bk";
    ASSERT_TRUE(ws->add_nas_datastore(hosts.at(0).get_obj().at("moid").get_str(), nas, nas_moid_));
  }

  static void TearDownTestSuite()
  {
    delete agent_;
    agent_ = nullptr;
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> left;
    std::string line;
    while (std::getline(table, line))
    {
      std::istringstream fields(line);
      std::string id, parent, device, root, mount_point;
      if (fields >> id >> parent >> device >> root >> mount_point &&
          mount_point.compare(0, server_->root().size(), server_->root()) == 0)
        left.push_back(mount_point);
    }
    std::reverse(left.begin(), left.end());
    for (const std::string &dir : left)
      ::umount2(dir.c_str(), MNT_DETACH);
    delete ganesha_;
    ganesha_ = nullptr;
    Backup_Servant_Test::TearDownTestSuite();
  }

  void TearDown() override
  {
    // The other cases expect the machine's two disks on the local datastore.
    if (nas_disk_.key != 0)
      ws_->remove_disk(vm_moid_, nas_disk_.key, 0, false);
    Backup_Servant_Test::TearDown();
  }

  static Ganesha_Process *ganesha_;
  static Agent_Process *agent_;
  static std::string export_dir_;
  static std::string nas_moid_;
  Test_Disk nas_disk_;
};

Ganesha_Process *NAS_Backup_Test::ganesha_ = nullptr;
Agent_Process *NAS_Backup_Test::agent_ = nullptr;
std::string NAS_Backup_Test::export_dir_;
std::string NAS_Backup_Test::nas_moid_;

TEST_F(NAS_Backup_Test, a_disk_on_an_nfs_datastore_is_read_through_the_agents_mount)
{
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  ASSERT_FALSE(current.empty());
  std::string const name = "[nas_bk] vm/bk_nas.vmdk";
  ASSERT_TRUE(ws_->add_disk(vm_uuid_.c_str(), nas_moid_.c_str(), name.c_str(), NAS_DISK_UUID,
                            current[0].disk_ctrl_key, 3, NAS_DISK_SIZE, DISK_THIN_PROVISION));
  current.clear();
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  for (const VM_Disk_Info &info : current)
    if (info.disk_name == name)
      nas_disk_.key = info.disk_key;
  ASSERT_NE(nas_disk_.key, 0);
  nas_disk_.name = name;
  nas_disk_.size = NAS_DISK_SIZE;
  std::string const descriptor = export_dir_ + "/vm/bk_nas.vmdk";
  nas_disk_.flat = flat_path_of(descriptor);
  ASSERT_TRUE(write_sparse_disk(descriptor, NAS_DISK_SIZE / 512, {{4097, 3000}, {(1 << 20) + 5, 70000}}, 77));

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
