// Disks read through the datastore HTTP interface of the simulator, without
// the virtual-disk library.

#include "vddk_fixture.h"

#include "vmware/servant/restful_disk_handle.h"

#include "support/log_capture.h"

#include "runtime/path_conf.h"

namespace
{
// Reads the disk front to back in pieces of two sizes. A failed read gives an empty string, which
// can't equal the contents of a non-empty disk.
std::string read_all(Disk_Handle &handle, uint64_t sectors)
{
  std::string bytes;
  std::vector<uint8_t> buffer(4096 * 512);
  for (uint64_t start = 0; start < sectors;)
  {
    // With 10243 sectors, the first read takes 4096. Sector 4096 leaves remainder 1 when divided
    // by 3, and adding 129 keeps it so, which makes 47 reads of 129 follow and a last one of the
    // remaining 84.
    uint64_t const count = std::min<uint64_t>(start % 3 == 0 ? 4096 : 129, sectors - start);
    if (!handle.read(start, count, buffer.data()))
      return std::string();
    bytes.append(reinterpret_cast<const char *>(buffer.data()), count * 512);
    start += count;
  }
  return bytes;
}

// The directory where the downloaded descriptor of a machine is kept while a disk is opened; the
// tests expect it to be empty afterwards.
std::string cache_dir(const std::string &vm_uuid)
{
  return Path_Conf("/var/cache/quorvan/kestrum3/vmware", vm_uuid.c_str(), false, nullptr, 0).str();
}
}

// Adds nothing to the fixture; the type gives these cases a suite of their own, with the same
// simulator disk written anew before each one.
class RESTful_Disk_Test : public VDDK_Disk_Test
{
};

TEST_F(RESTful_Disk_Test, ReadsEqualTheFlatFileAndTheDescriptorCopyIsGone)
{
  Log_Capture log;
  auto handle = std::make_shared<RESTful_Disk_Handle>(login(), machine_.uuid, machine_.disk_name);
  ASSERT_TRUE(*handle) << log.dump();
  EXPECT_STREQ("http", handle->get_transport_mode());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch.
  EXPECT_TRUE(read_all(*handle, vddk_test::DISK_SECTORS) == flat_bytes());
  // Out of order: a read elsewhere seeks first.
  std::vector<uint8_t> buffer(3 * 512);
  // The full read has left the position at the end of the disk, so sector 77 can only be reached
  // by going back.
  ASSERT_TRUE(handle->read(77, 3, buffer.data()));
  EXPECT_TRUE(std::string(reinterpret_cast<char *>(buffer.data()), buffer.size()) == flat_bytes().substr(77 * 512, 3 * 512));
  // The HTTP handle only reads; a write returns false.
  EXPECT_FALSE(handle->write(0, 1, buffer.data()));
  // The expected path is the descriptor's directory on the datastore followed by the extent name
  // from the descriptor.
  EXPECT_TRUE(log.contains(LM_INFO, "Opening VMware flat disk '" + get_disk_path(machine_.disk_name).substr(0, get_disk_path(machine_.disk_name).rfind('/')) + "/disk1-flat.vmdk' ...\n"))
      << log.dump();
  EXPECT_TRUE(directory_names(cache_dir(machine_.uuid)).empty());
}

TEST_F(RESTful_Disk_Test, AnExtentNameThatNeedsEncodingIsReadAsNamed)
{
  // The descriptor names the extent with a directory part, which is dropped.
  std::string const extent = "disk1 #1?a=b&c%20.bin";
  std::string const dir = machine_.descriptor.substr(0, machine_.descriptor.rfind('/'));
  // The flat file is renamed, so the disk can only be read through the new name.
  ASSERT_EQ(0, std::rename(flat_path_of(machine_.descriptor).c_str(), (dir + "/" + extent).c_str()));
  write_file(machine_.descriptor, flat_disk_descriptor("/vmfs/volumes/elsewhere/" + extent, vddk_test::DISK_SECTORS));
  Log_Capture log;
  RESTful_Disk_Handle handle(login(), machine_.uuid, machine_.disk_name);
  ASSERT_TRUE(handle) << log.dump();
  EXPECT_TRUE(read_all(handle, vddk_test::DISK_SECTORS) == read_file(dir + "/" + extent));
  // The odd name is not one that flat_path_of gives, so the file is removed here.
  std::remove((dir + "/" + extent).c_str());
}

TEST_F(RESTful_Disk_Test, BadDisksAreRefusedWithTheirReason)
{
  {
    Log_Capture log;
    // Without a bracketed datastore the name is refused before any download.
    RESTful_Disk_Handle handle(login(), machine_.uuid, "no-brackets/disk1.vmdk");
    EXPECT_FALSE(handle);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get datastore name from 'no-brackets/disk1.vmdk'\n"));
  }
  {
    // The descriptor can be downloaded, but its only extent line is RDONLY, which is not taken as
    // a flat disk. The message quotes the whole content.
    write_file(machine_.descriptor, "# Disk DescriptorFile\nRDONLY 10 VMFS \"x-flat.vmdk\"\n");
    Log_Capture log;
    RESTful_Disk_Handle handle(login(), machine_.uuid, machine_.disk_name);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get flat disk name from vmdk desc file '" + machine_.disk_name +
                                           "', content: '# Disk DescriptorFile\nRDONLY 10 VMFS \"x-flat.vmdk\"\n'\n"))
        << log.dump();
    // The local copy is removed on the failing path as well.
    EXPECT_TRUE(directory_names(cache_dir(machine_.uuid)).empty());
  }
  {
    Log_Capture log;
    RESTful_Disk_Handle handle(login(), machine_.uuid, "[LocalDS_0] nowhere/disk.vmdk");
    EXPECT_FALSE(handle);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to download vmdk desc file: '[LocalDS_0] nowhere/disk.vmdk'.\n"));
  }
  {
    // An extent that is not there.
    write_file(machine_.descriptor, flat_disk_descriptor("gone-flat.vmdk", 8));
    // The descriptor parses, so this failure comes from the later step, opening the extent.
    Log_Capture log;
    RESTful_Disk_Handle handle(login(), machine_.uuid, machine_.disk_name);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open VMware flat disk '")) << log.dump();
  }
}

TEST_F(RESTful_Disk_Test, AReadPastTheEndFails)
{
  RESTful_Disk_Handle handle(login(), machine_.uuid, machine_.disk_name);
  ASSERT_TRUE(handle);
  std::vector<uint8_t> buffer(8 * 512);
  Log_Capture log;
  // Only 4 of the 8 sectors exist, so 2048 of the 4096 bytes arrive. A short read counts as a
  // failure.
  EXPECT_FALSE(handle.read(vddk_test::DISK_SECTORS - 4, 8, buffer.data()));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read 4096 bytes, returned 2048, ")) << log.dump();
  // The failed read leaves the handle usable for a read within the disk.
  EXPECT_TRUE(handle.read(0, 8, buffer.data()));
}

TEST_F(RESTful_Disk_Test, CredentialsAreNotSentWithoutTls)
{
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running());
  vddk_test::Machine machine;
  // A null name sets no filter by machine name; the first machine listed is taken.
  ASSERT_TRUE(vddk_test::find_machine(esx, nullptr, machine));
  Log_Capture log;
  RESTful_Disk_Handle handle(vcsim_test::login_for(esx), machine.uuid, machine.disk_name);
  EXPECT_FALSE(handle);
  EXPECT_TRUE(log.contains(LM_ERROR, "it is not reached over TLS")) << log.dump();
}

TEST_F(RESTful_Disk_Test, ADatastoreNameThatNeedsEncodingIsAskedForAsNamed)
{
  // The simulator mounts a local directory as an NFS datastore of that name.
  std::string const dir = vddk_test::test_dir("nas export");
  // The directory outlives the test run, so leftovers are cleared before the machine directory is
  // made.
  ASSERT_EQ(0, std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/vm 1'").c_str()));
  // Here too a wrong encoding would change the name: %41 decodes to the letter A.
  std::string const name = "nas ds#1&x=y %41";
  ASSERT_TRUE(write_sparse_disk(dir + "/vm 1/disk.vmdk", vddk_test::DISK_SECTORS, vddk_test::disk_ranges(), 3));
  auto ws = vcsim_test::login(sim());
  json_spirit::Array hosts;
  ASSERT_TRUE(ws->get_hosts(hosts, "DC0_H0"));
  ASSERT_FALSE(hosts.empty());
  // The datastore is mounted on a host, which the call below identifies by its managed-object id.
  std::string const host = *json_spirit::object_get_str(hosts[0].get_obj(), "moid");
  NAS_Datastore conf;
  conf.host = "127.0.0.1";
  conf.mountpoint = dir;
  conf.datastore_name = name;
  std::string moid;
  ASSERT_TRUE(ws->add_nas_datastore(host, conf, moid));

  Log_Capture log;
  {
    // The handle is closed at the end of this scope, before the datastore under it is removed.
    RESTful_Disk_Handle handle(login(), machine_.uuid, "[" + name + "] vm 1/disk.vmdk");
    EXPECT_TRUE(handle) << log.dump();
    // A plain if, not an ASSERT, so that a failed open still reaches remove_datastore; the
    // simulator is shared with other tests.
    if (handle)
      EXPECT_TRUE(read_all(handle, vddk_test::DISK_SECTORS) == read_file(dir + "/vm 1/disk-flat.vmdk"));
  }
  EXPECT_TRUE(ws->remove_datastore(host, moid));
}

TEST_F(RESTful_Disk_Test, LongDescriptorLinesAreReadOrRefusedWithoutEndingTheProcess)
{
  std::string const flat = flat_path_of(machine_.descriptor);
  std::string const flat_name = flat.substr(flat.rfind('/') + 1);
  // Much longer than a file name may be, so the case that uses it as an extent name gets through
  // parsing and fails only when the extent is opened.
  std::string const long_text(200000, 'x');
  struct Case
  {
    const char *what;
    std::string descriptor;
    const char *error; // null: the disk opens and reads as the flat file
  };
  const Case cases[] = {
    {"a short extent line", flat_disk_descriptor(flat_name, vddk_test::DISK_SECTORS), nullptr},
    {"a long comment before the extent line",
     "# " + long_text + "\n" + flat_disk_descriptor(flat_name, vddk_test::DISK_SECTORS), nullptr},
    {"a long extent name", flat_disk_descriptor(long_text, vddk_test::DISK_SECTORS),
     "Failed to open VMware flat disk '"},
    {"a long extent line without its closing quote", "RW 8 VMFS \"" + long_text + "\n",
     "Failed to get flat disk name from vmdk desc file '"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    write_file(machine_.descriptor, c.descriptor);
    Log_Capture log;
    RESTful_Disk_Handle handle(login(), machine_.uuid, machine_.disk_name);
    // The descriptor text can end up in the log, so the dump is cut to 2000 characters instead of
    // printing 200000.
    EXPECT_EQ(c.error == nullptr, static_cast<bool>(handle)) << log.dump().substr(0, 2000);
    if (c.error == nullptr && handle)
    {
      EXPECT_TRUE(read_all(handle, vddk_test::DISK_SECTORS) == flat_bytes());
    }
    if (c.error != nullptr)
    {
      EXPECT_TRUE(log.contains(LM_ERROR, c.error)) << log.dump().substr(0, 2000);
    }
    // Holds for the disks that open and for those that are refused.
    EXPECT_TRUE(directory_names(cache_dir(machine_.uuid)).empty());
  }
}
