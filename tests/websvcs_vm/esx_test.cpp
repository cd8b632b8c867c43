// The same members against a simulated stand-alone ESXi host (plain HTTP,
// no vCenter): the road of one incremental backup snapshot.

#include "vm_test_env.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{
// The order matters: change tracking must be on before the first snapshot, whose change id marks
// the starting point, and the write has to fall between the two snapshots to be reported.
TEST(Standalone_Host, BackupSnapshotRoad)
{
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running()) << esx.last_error();
  Log_Capture log;
  WebService_Util ws(login_for(esx));
  ASSERT_TRUE(ws.login_status());
  ASSERT_FALSE(ws.is_vcenter());

  json_spirit::Array rows;
  ASSERT_TRUE(ws.get_vms("", "", rows, nullptr));
  ASSERT_FALSE(rows.empty());
  std::string uuid = *json_spirit::object_get_str(rows.back().get_obj(), "uuid");
  std::string moid = *json_spirit::object_get_str(rows.back().get_obj(), "moid");

  VM_Info info;
  ASSERT_TRUE(ws.get_vm_info(uuid.c_str(), info)) << log.dump();
  EXPECT_EQ(moid, info.vm_moid);
  EXPECT_FALSE(info.host_uuid.empty());
  EXPECT_FALSE(info.folder_moid.empty());
  std::vector<VM_Network> adapters;
  ASSERT_TRUE(ws.get_network_adapters(uuid.c_str(), adapters));
  ASSERT_FALSE(adapters.empty());
  EXPECT_EQ(VM_NIC_BACKING_NETWORK, adapters[0].backing_type);
  EXPECT_EQ("VM Network", adapters[0].name);

  ASSERT_TRUE(ws.enable_cbt(uuid.c_str())) << log.dump();
  int first = 0, second = 0;
  std::string snap_moid;
  ASSERT_TRUE(ws.create_snapshot(uuid.c_str(), "Kestrum3_esx_1", first, snap_moid, false));
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws.get_disk_info(uuid.c_str(), first, disks));
  ASSERT_EQ(1u, disks.size());
  const VM_Disk_Info disk = disks[0];
  // Without a change id there would be nothing to compare the second snapshot with.
  ASSERT_FALSE(disk.change_id.empty());
  ASSERT_TRUE(ws.delete_snapshot(uuid.c_str(), first));

  const std::string &name = disk.disk_name;
  // For "[LocalDS_0] vm/disk1.vmdk" the bracket is at 10: nine characters from 1 give LocalDS_0,
  // and the path begins at 12, after the space. The data is in the -flat file beside the
  // descriptor.
  size_t close = name.find(']');
  std::string path = esx.datastore_dir(name.substr(1, close - 1)) + "/" + name.substr(close + 2);
  path.replace(path.rfind(".vmdk"), 5, "-flat.vmdk");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_LE(0, fd) << path;
  std::string data(CBT_BLOCK, 'e');
  // One whole block at the start of block 4, so the changed area must have exactly this offset and
  // length.
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::pwrite(fd, data.data(), data.size(), 4 * CBT_BLOCK));
  ::close(fd);

  ASSERT_TRUE(ws.create_snapshot(uuid.c_str(), "Kestrum3_esx_2", second, snap_moid, false));
  Blocks blocks;
  ASSERT_TRUE(ws.query_disk_change_area(uuid.c_str(), second, disk.change_id.c_str(), disk.disk_size, disk.disk_key,
                                        blocks))
      << log.dump();
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(4 * CBT_BLOCK, blocks[0].offset);
  EXPECT_EQ(CBT_BLOCK, blocks[0].length);

  EXPECT_TRUE(ws.delete_snapshot(uuid.c_str(), second));
  // The first snapshot was deleted before the write, so none may be left.
  EXPECT_EQ(0, ws.get_number_of_snapshot(uuid.c_str()));
  EXPECT_TRUE(ws.disable_cbt(uuid.c_str()));
}
}
