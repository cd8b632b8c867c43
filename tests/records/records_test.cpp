/*
 * Checks the plain record types before any JSON is involved: what their constructors store, what a
 * default record holds, and that copies share nothing with their source. Defaults matter because a
 * field that nobody fills in keeps them.
 */
#include "vmware/common/defs.h"
#include "vmware/common/websvcs_records.h"

#include <gtest/gtest.h>

TEST(VMware_Login, constructor_takes_all_six_values)
{
  // The brackets around the IPv6 address are part of the stored host; the constructor does not
  // strip them.
  VMware_Login login("[fe80::1]", 443, "administrator@vsphere.local", "s3cret", true, 30);
  EXPECT_EQ(login.host, "[fe80::1]");
  EXPECT_EQ(login.port, 443);
  EXPECT_EQ(login.username, "administrator@vsphere.local");
  EXPECT_EQ(login.password, "s3cret");
  EXPECT_TRUE(login.ssl);
  EXPECT_EQ(login.retry_timeout, 30u);
}

TEST(VMware_Login, empty_record_and_null_texts)
{
  VMware_Login empty("", 0, "", "", false, 6);
  // Null texts become empty strings, so this record must equal the one built from "" and the
  // default one, including the retry timeout of 6.
  VMware_Login from_nulls(nullptr, 0, nullptr, nullptr, false, 6);
  VMware_Login by_default;
  for (const VMware_Login *login : {&empty, &from_nulls, &by_default})
  {
    EXPECT_EQ(login->host, "");
    EXPECT_EQ(login->port, 0);
    EXPECT_EQ(login->username, "");
    EXPECT_EQ(login->password, "");
    EXPECT_FALSE(login->ssl);
    EXPECT_EQ(login->retry_timeout, 6u);
  }
}

TEST(VMware_Login, copy_assignment_copies_every_field)
{
  VMware_Login source("vc.example", 8443, "user", "pw", true, 120);
  // The target starts with a different value in each field, so a field the assignment missed would
  // show.
  VMware_Login target("", 0, "", "", false, 6);
  target = source;
  EXPECT_EQ(target.host, "vc.example");
  EXPECT_EQ(target.port, 8443);
  EXPECT_EQ(target.username, "user");
  EXPECT_EQ(target.password, "pw");
  EXPECT_TRUE(target.ssl);
  EXPECT_EQ(target.retry_timeout, 120u);
}

TEST(Records, defaults)
{
  EXPECT_TRUE(VM_Datastore().accessible);
  EXPECT_EQ(VM_Datastore().free_space, 0u);
  EXPECT_TRUE(NAS_Datastore().nfsv3);
  EXPECT_FALSE(NAS_Datastore().readonly);

  VM_Info info;
  EXPECT_EQ(info.power_state, VM_STATE_UNKNOWN);
  EXPECT_EQ(info.host_version, VDDK_FREE);

  VM_Disk_Info disk;
  EXPECT_EQ(disk.mode, DISK_MODE_UNKNOWN);
  EXPECT_EQ(disk.rdm, RDM_UNKNOWN);
  EXPECT_EQ(disk.disk_delta_flag, 0);
  EXPECT_TRUE(disk.cbt_info.empty());
  EXPECT_TRUE(disk.partitions.empty());

  EXPECT_EQ(VM_CDROM().type, VM_CDROM_UNKNOW);
  EXPECT_EQ(VM_Network().type, VM_NIC_UNKNOW);
  EXPECT_EQ(VM_Network().backing_type, VM_NIC_BACKING_UNKNOW);
  EXPECT_EQ(VM_Snapshot_Info().moref, nullptr);
  EXPECT_FALSE(VM_History().succeed);
}

TEST(Records, disk_info_copies_are_independent)
{
  VM_Disk_Info disk;
  disk.disk_name = "[ds1] vm/vm.vmdk";
  disk.cbt_info.emplace_back(0, 4096);
  disk.partitions.push_back(VM_Disk_Info::Partition{1, 512, "pool/part1"});

  VM_Disk_Info copy = disk;
  // Both containers of the copy are changed after copying: one grows, the other has an element
  // edited. The source must still hold one block and the old path.
  copy.cbt_info.emplace_back(8192, 512);
  copy.partitions[0].remote_path = "elsewhere";
  EXPECT_EQ(disk.cbt_info.size(), 1u);
  EXPECT_EQ(disk.partitions[0].remote_path, "pool/part1");
  EXPECT_EQ(copy.disk_name, "[ds1] vm/vm.vmdk");

  // The copy is not read after this, as a moved-from record has no promised contents.
  VM_Disk_Info moved = std::move(copy);
  EXPECT_EQ(moved.cbt_info.size(), 2u);
}

TEST(Records, custom_field_takes_its_value)
{
  Custom_Field field(201, std::string(100, 'v'));
  EXPECT_EQ(field.id, 201);
  EXPECT_EQ(field.value, std::string(100, 'v'));
}
