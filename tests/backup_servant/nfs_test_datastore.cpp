/*
 * Sets up an export directory, ganesha, the agent and the simulator's datastore entry, in that
 * order. set_up() has to run before add_disk(), because it fills moid_, by which the simulator
 * knows the datastore. add_disk() then works in two places: the simulator gets the disk's record
 * and the export directory gets its bytes. Failures are reported by fatal assertions, which only
 * return from the method, so a caller that must not go on has to check for them.
 */
#include "nfs_test_datastore.h"

#include "vmware/common/utils.h"

#include "support/mount_table.h"
#include "support/vcsim_login.h"
#include "support/vddk_stand_in.h"

#include <filesystem>
#include <fstream>

NFS_Test_Datastore::NFS_Test_Datastore(Backup_Server_Process &server, std::string name)
  : server_(server), name_(std::move(name)), export_dir_(server_.root() + "/nfs/" + name_)
{
}

NFS_Test_Datastore::~NFS_Test_Datastore()
{
  // The agent goes first so that it mounts nothing more, and ganesha last so that the mounts are
  // detached while their export is still served.
  agent_.reset();
  detach_mounts_under(server_.root());
  ganesha_.reset();
}

void NFS_Test_Datastore::set_up(Vcsim_Process &sim, const std::string &agent_host)
{
  std::filesystem::create_directories(export_dir_ + "/vm");
  ganesha_ = std::make_unique<Ganesha_Process>();
  ASSERT_TRUE(ganesha_->start({{export_dir_}})) << ganesha_->last_error();
  ASSERT_TRUE(ganesha_->wait_for_export(export_dir_));
  use_nfs_mount_standin(*ganesha_, server_.root() + "/mount_commands.log");
  std::string const conf = server_.root() + "/agent_svc.conf";
  std::ofstream(conf) << "dynamic vmware.mount.datastore JSON_RPC_Handler * " << VMWARE_PROTECT_LIBRARY
                      << ":_make_JSON_RPC_VMware_Mount_NFS_Handler() active\n";
  agent_ = std::make_unique<Agent_Process>(server_, agent_host, conf);
  ASSERT_TRUE(agent_->start()) << agent_->last_error();

  auto ws = vcsim_test::login(sim);
  json_spirit::Array hosts;
  ASSERT_TRUE(ws->get_hosts(hosts, nullptr));
  NAS_Datastore nas;
  nas.host = "127.0.0.1";
  nas.mountpoint = export_dir_;
  nas.datastore_name = name_;
  ASSERT_TRUE(ws->add_nas_datastore(hosts.at(0).get_obj().at("moid").get_str(), nas, moid_));
}

void NFS_Test_Datastore::add_disk(WebService_Util &ws, const std::string &vm_uuid, const std::string &file,
                             const std::string &disk_uuid, uint64_t size, unsigned seed,
                             backup_test::Test_Disk &disk) const
{
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws.get_disk_info(vm_uuid.c_str(), 0, current));
  ASSERT_FALSE(current.empty());
  std::string const name = "[" + name_ + "] vm/" + file;
  ASSERT_TRUE(ws.add_disk(vm_uuid.c_str(), moid_.c_str(), name.c_str(), disk_uuid, current[0].disk_ctrl_key, 3, size,
                          DISK_THIN_PROVISION));
  // The disk's key is learnt by listing the disks again and matching the full name.
  current.clear();
  ASSERT_TRUE(ws.get_disk_info(vm_uuid.c_str(), 0, current));
  for (const VM_Disk_Info &info : current)
    if (info.disk_name == name)
      disk.key = info.disk_key;
  ASSERT_NE(disk.key, 0);
  disk.name = name;
  disk.size = size;
  std::string const descriptor = export_dir_ + "/vm/" + file;
  disk.flat = flat_path_of(descriptor);
  // The size goes in as 512-byte sectors: 2162688 bytes make 4224. The second extent ends at byte
  // 1118581, so the disk has to be larger than that.
  ASSERT_TRUE(write_sparse_disk(descriptor, size / 512, {{4097, 3000}, {(1 << 20) + 5, 70000}}, seed));
}
