// A machine's .vmx on the simulator's datastore: downloaded, edited, written
// back, and left alone when a step fails.

#include "vmware/common/vmx_manager.h"
#include "vmware/common/websvcs_utils.h"

#include "sim_machine.h"
#include "support/log_capture.h"
#include "support/vcsim_extension_controls.h"

#include <gtest/gtest.h>

namespace
{
// Runs VMX_Manager against the .vmx of a simulated machine, where open downloads the file with a
// login and save uploads it again. SetUp finds the machine and overwrites its file with known text
// on the local disk, so the tests can read the outcome there without going through the manager. A
// test that needs a broken transfer asks the simulator for it before the call. TearDown takes such
// requests back and checks that no local copy was left in the cache directory.
const char *const MACHINE = "DC0_H0_VM0";
}

class Vmx_Remote : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::string why;
    ASSERT_TRUE(find_machine(MACHINE, machine_, why)) << why;
    vmx_file_ = machine_.local(machine_.config_path);
    // The paths are chosen for the datastore move: one disk on ds-a, one on ds-ab, whose name
    // merely starts the same, and one with a bare file name.
    original_ = ".encoding = \"UTF-8\"\n"
                "displayName = \"" + machine_.name + "\"\n"
                "memsize = \"32\"\n"
                "# kept comment\n"
                "nvram = \"/vmfs/volumes/ds-a/vm1/vm1.nvram\"\n"
                "scsi0:0.fileName = \"/vmfs/volumes/ds-a/vm1/disk.vmdk\"\n"
                "scsi0:1.fileName = \"/vmfs/volumes/ds-ab/other.vmdk\"\n"
                "scsi0:2.fileName = \"disk2.vmdk\"\n";
    write_file(vmx_file_, original_);
  }

  void TearDown() override
  {
    // The failure settings live in the simulator and not in the fixture, so one that a test armed
    // but did not use up could hit the next test.
    vcsim_controls::folder_fail(vcenter(), "GET", 0, "");
    vcsim_controls::folder_fail(vcenter(), "PUT", 0, "");
    EXPECT_TRUE(directory_names(machine_.cache_dir()).empty()) << "local copies left behind";
  }

  // Asks the server for the url, so the expected paths follow whatever the simulator reports.
  std::string datastore_url()
  {
    WebService_Util ws(machine_.login);
    json_spirit::Value info = ws.dump_datastore_info(machine_.datastore_moid);
    return json_spirit::object_get_str_or_throw(info.get_obj(), "url");
  }

  Sim_Machine machine_;
  std::string vmx_file_;
  std::string original_;
};

TEST_F(Vmx_Remote, EditedAndWrittenBack)
{
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(machine_.login, machine_.instance_uuid));
  EXPECT_EQ(machine_.name, vmx.get_entry("displayName"));
  EXPECT_EQ("32", vmx.get_entry("memsize"));
  EXPECT_TRUE(directory_names(machine_.cache_dir()).empty()); // the copy is gone already

  ASSERT_TRUE(vmx.add_entry("memsize", "64", true));
  ASSERT_TRUE(vmx.redirect_snapshot(machine_.login, machine_.datastore_moid));
  std::string url = datastore_url();
  if (url.compare(0, 5, "ds://") == 0)
    url.erase(0, 5);
  EXPECT_EQ(url, vmx.get_redirect_snapshot_url());
  // Not in the original text: redirecting the snapshots sets this entry along with the directory.
  EXPECT_EQ("true", vmx.get_entry("snapshot.redoNotWithParent"));

  ASSERT_TRUE(vmx.replace_datastore_path(machine_.login, machine_.datastore_moid, "/vmfs/volumes/ds-a"));
  // Moved paths need exactly one slash between datastore and file, whether or not the url ends in
  // one. The redirect entry has no slash added.
  std::string const base = url.back() == '/' ? url : url + "/";
  EXPECT_EQ(base + "vm1/vm1.nvram", vmx.get_entry("nvram"));
  EXPECT_EQ(base + "vm1/disk.vmdk", vmx.get_entry("scsi0:0.fileName"));
  // Only whole path components may match. A plain prefix test for /vmfs/volumes/ds-a would also
  // catch this disk and break its path.
  EXPECT_EQ("/vmfs/volumes/ds-ab/other.vmdk", vmx.get_entry("scsi0:1.fileName"));
  EXPECT_EQ("disk2.vmdk", vmx.get_entry("scsi0:2.fileName"));

  ASSERT_TRUE(vmx.save());
  std::string const written = read_file(vmx_file_);
  EXPECT_EQ(0u, written.find(".encoding = \"UTF-8\"\n"));
  EXPECT_NE(std::string::npos, written.find("memsize = \"64\"\n"));
  // The redirect is stored under workingDir, with the same value that get_redirect_snapshot_url
  // returned.
  EXPECT_NE(std::string::npos, written.find("workingDir = \"" + url + "\"\n"));
  EXPECT_NE(std::string::npos, written.find("nvram = \"" + base + "vm1/vm1.nvram\"\n"));
  EXPECT_NE(std::string::npos, written.find("\n# kept comment\n"));

  // vSphere reads the new file.
  WebService_Util ws(machine_.login);
  EXPECT_TRUE(ws.reload(machine_.moid));
}

TEST_F(Vmx_Remote, TheSameOldDatastoreWithOrWithoutItsSlash)
{
  for (const char *old_datastore : {"/vmfs/volumes/ds-a", "/vmfs/volumes/ds-a/"})
  {
    VMX_Manager vmx;
    ASSERT_TRUE(vmx.open(machine_.login, machine_.instance_uuid));
    // Nothing is saved in this loop, so the second pass downloads the same original text as the
    // first.
    ASSERT_TRUE(vmx.replace_datastore_path(machine_.login, machine_.datastore_moid, old_datastore));
    EXPECT_NE("/vmfs/volumes/ds-a/vm1/vm1.nvram", vmx.get_entry("nvram")) << old_datastore;
    EXPECT_EQ("/vmfs/volumes/ds-ab/other.vmdk", vmx.get_entry("scsi0:1.fileName")) << old_datastore;
  }
}

TEST_F(Vmx_Remote, AFailedUploadLeavesTheDatastoreFile)
{
  // Two ways to fail: the server answers with an error status, or the transfer is cut. In both the
  // old file must survive whole.
  for (const char *kind : {"status", "cut"})
  {
    VMX_Manager vmx;
    ASSERT_TRUE(vmx.open(machine_.login, machine_.instance_uuid));
    ASSERT_TRUE(vmx.add_entry("memsize", "4096", true));
    // The count of 1 makes just the next PUT fail, so the second save below gets through without
    // resetting anything.
    ASSERT_TRUE(vcsim_controls::folder_fail(vcenter(), "PUT", 1, kind, 500));
    Log_Capture log;
    EXPECT_FALSE(vmx.save()) << kind;
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to upload temp VMX file")) << log.dump();
    EXPECT_EQ(original_, read_file(vmx_file_)) << kind;
    // The edit is still there: a second save sends it.
    ASSERT_TRUE(vmx.save());
    EXPECT_NE(std::string::npos, read_file(vmx_file_).find("memsize = \"4096\""));
    // The second save did change the file, and the next pass compares against the original text
    // again.
    write_file(vmx_file_, original_);
  }
}

TEST_F(Vmx_Remote, AFailedDownloadLoadsNothing)
{
  // A cut download may already have delivered some lines. None of them may turn up as entries, and
  // save must not send a partial file back.
  ASSERT_TRUE(vcsim_controls::folder_fail(vcenter(), "GET", 1, "cut"));
  Log_Capture log;
  VMX_Manager vmx;
  EXPECT_FALSE(vmx.open(machine_.login, machine_.instance_uuid));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to download VMX file from VM " + machine_.instance_uuid)) << log.dump();
  EXPECT_EQ("", vmx.get_entry("displayName"));
  EXPECT_FALSE(vmx.save());
  EXPECT_EQ(original_, read_file(vmx_file_));
}

TEST_F(Vmx_Remote, AnUnknownMachineHasNoTransfer)
{
  Log_Capture log;
  VMX_Manager vmx;
  EXPECT_FALSE(vmx.open(machine_.login, "00000000-0000-0000-0000-000000000000"));
  // Two messages are expected for the one failure: the lookup of the config path names the uuid,
  // and the transfer that depends on it reports that it could not start.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get VM config file path, uuid: 00000000-0000-0000-0000-000000000000"))
      << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init VMX file transfer.")) << log.dump();
}

TEST_F(Vmx_Remote, AWrongPasswordStopsEarly)
{
  Log_Capture log;
  // Changes a copy, because the fixture's login is still needed with its right password.
  VMware_Login wrong = machine_.login;
  wrong.password = "wrong";
  VMX_Manager vmx;
  EXPECT_FALSE(vmx.open(wrong, machine_.instance_uuid));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to login vSphere server.")) << log.dump();
  // Each of these calls takes a login of its own, so each has to refuse a wrong one by itself.
  EXPECT_FALSE(vmx.redirect_snapshot(wrong, machine_.datastore_moid));
  EXPECT_FALSE(vmx.replace_datastore_path(wrong, machine_.datastore_moid, "/vmfs/volumes/ds-a"));
}

TEST_F(Vmx_Remote, PreconditionsOfThePathMove)
{
  Log_Capture log;
  VMX_Manager vmx;
  // No file is opened in this test. An empty argument is a caller's mistake and is logged as an
  // emergency, while a datastore the server does not know is an ordinary error.
  EXPECT_FALSE(vmx.replace_datastore_path(machine_.login, "", "/vmfs/volumes/ds-a"));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "datastore_moid is empty")) << log.dump();
  EXPECT_FALSE(vmx.replace_datastore_path(machine_.login, machine_.datastore_moid, ""));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "old_datastore is empty")) << log.dump();
  EXPECT_FALSE(vmx.redirect_snapshot(machine_.login, "datastore-404"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get datastore url, moid: datastore-404.")) << log.dump();
}
