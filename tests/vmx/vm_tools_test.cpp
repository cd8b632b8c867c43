// The VMware Tools lines of disk descriptors: read from a local copy, and put
// back into a descriptor on the simulator's datastore.

#include "vmware/common/utils.h"
#include "vmware/common/vm_tools_info_filter.h"
#include "vmware/common/websvcs_utils.h"

#include "sim_machine.h"
#include "support/log_capture.h"
#include "support/vcsim_extension_controls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace
{
const char *const MACHINE = "DC0_H0_VM1";

// Writes the text to a new, uniquely named file and returns its path; the caller unlinks it.
std::string local_temp_file(const std::string &text)
{
  std::string dir = std::string(TEST_BINARY_DIR) + "/tmp";
  ::mkdir(dir.c_str(), 0755);
  std::string pattern = dir + "/descriptor_XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer with a
  // terminating zero, not the string itself.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int const fd = ::mkstemp(name.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  write_file(name.data(), text);
  return name.data();
}

// The two Tools lines are separated by a geometry line and followed by the uuid line. A test can
// thus tell whether they were removed from the middle and whether the rest kept its order.
const char *const DESCRIPTOR =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=fffffffe\n"
    "createType=\"vmfs\"\n"
    "\n"
    "# Extent description\n"
    "RW 8388608 VMFS \"disk1-flat.vmdk\"\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.toolsInstallType = \"1\"\n"
    "ddb.geometry.cylinders = \"522\"\n"
    "ddb.toolsVersion = \"10304\"\n"
    "ddb.uuid = \"60 00 C2 9b\"\n";
}

TEST(Vm_Tools_Parse, FirstLineOfEachKindWins)
{
  struct Case
  {
    const char *text;
    const char *install_type;
    const char *version;
  };
  // The first line of a kind wins: "1" then "2" gives "1". Values with anything but digits, such
  // as "12 " or "12a", count as absent, but reading goes on to the other kind. A line with a
  // leading blank is not recognised, and the last line needs no newline.
  const Case cases[] = {
    {DESCRIPTOR, "1", "10304"},
    {"ddb.toolsVersion = \"1\"\nddb.toolsVersion = \"2\"\n", "", "1"},
    {"ddb.toolsVersion = \"12 \"\nddb.toolsInstallType = \"4\"\n", "4", ""},
    {"ddb.toolsVersion = \"12a\"\n ddb.toolsInstallType = \"4\"\n", "", ""},
    {"ddb.toolsInstallType = \"3\"\nddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"7\"", "3", "7"},
    {"", "", ""},
  };
  for (const Case &c : cases)
  {
    std::string const path = local_temp_file(c.text);
    // Neither expected value is "stale", so the call must overwrite both outputs even when it
    // finds nothing.
    std::string install_type = "stale", version = "stale";
    EXPECT_TRUE(parse_vm_tools_info(path.c_str(), install_type, version));
    EXPECT_EQ(c.install_type, install_type) << c.text;
    EXPECT_EQ(c.version, version) << c.text;
    ::unlink(path.c_str());
  }
}

TEST(Vm_Tools_Parse, MissingFileOrNoPath)
{
  Log_Capture log;
  std::string install_type = "stale", version = "stale";
  // A file that cannot be found is not an error: the call succeeds with both values empty. A null
  // or empty path, below, is a caller error and returns false.
  EXPECT_TRUE(parse_vm_tools_info("/nonexistent/dir/disk.vmdk", install_type, version));
  EXPECT_EQ("", install_type);
  EXPECT_EQ("", version);
  EXPECT_FALSE(parse_vm_tools_info(nullptr, install_type, version));
  EXPECT_FALSE(parse_vm_tools_info("", install_type, version));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "path is NULL or \"\"")) << log.dump();
}

TEST(Vm_Tools_Filter, DropsToolsLinesAndStopsAtGarbledOnes)
{
  std::istringstream in(DESCRIPTOR);
  std::ostringstream out;
  VM_Tools_Info_Filter filter;
  ASSERT_TRUE(edit_text_stream(in, out, filter, true));
  // Both keys contain "tools" and no other line does, so one search covers the two.
  EXPECT_EQ(std::string::npos, out.str().find("tools"));
  EXPECT_NE(std::string::npos, out.str().find("ddb.uuid = \"60 00 C2 9b\"\n"));

  Log_Capture log;
  // The text after the closing quote makes this a Tools line that cannot be parsed. The edit must
  // then fail and not pass the line through or drop it.
  std::istringstream garbled("a\nddb.toolsVersion = \"1\" # x\nb\n");
  std::ostringstream partial;
  EXPECT_FALSE(edit_text_stream(garbled, partial, filter, true));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse the VMware Tools line")) << log.dump();
}

// Gives each test a fresh descriptor on the simulator's datastore, a .vmx file for the same
// machine and a logged-in session. Tests change the descriptor through append() and look at the
// outcome in the local file.
class Vm_Tools_Append : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::string why;
    ASSERT_TRUE(find_machine(MACHINE, machine_, why)) << why;
    std::string const dir = get_disk_path(machine_.config_path);
    // Puts the disk next to the .vmx: the directory is cut after its last slash and the file name
    // added, as in "[LocalDS_0] DC0_H0_VM1/disk 1.vmdk". The blank in the name also sends a path
    // with a space through the transfers.
    disk_name_ = "[" + get_datastore_name(machine_.config_path) + "] " +
                 dir.substr(0, dir.rfind('/') + 1) + "disk 1.vmdk";
    descriptor_file_ = machine_.local(disk_name_);
    write_file(descriptor_file_, DESCRIPTOR);
    // vSphere re-reads the machine afterwards: its .vmx must be there.
    write_file(machine_.local(machine_.config_path), "displayName = \"" + machine_.name + "\"\n");
    // Created here and not as a plain member because the login is known only after find_machine()
    // has run.
    ws_.reset(new WebService_Util(machine_.login));
    ASSERT_TRUE(ws_->login_status());
  }

  void TearDown() override
  {
    // The simulator outlives the test, so a planned failure that was not used up, for example
    // after an early exit, would hit the next one.
    vcsim_controls::folder_fail(vcenter(), "GET", 0, "");
    vcsim_controls::folder_fail(vcenter(), "PUT", 0, "");
    // Holds after success and failure alike: append works on local copies and has to remove them
    // on every path.
    EXPECT_TRUE(directory_names(machine_.cache_dir()).empty()) << "local copies left behind";
  }

  bool append(const std::string &install_type, const std::string &version)
  {
    return append_vm_tools_info(*ws_, machine_.login, machine_.moid, machine_.instance_uuid, install_type,
                                version, disk_name_);
  }

  Sim_Machine machine_;
  std::string disk_name_;
  std::string descriptor_file_;
  std::unique_ptr<WebService_Util> ws_;
};

TEST_F(Vm_Tools_Append, ReplacesTheToolsLinesAtTheEnd)
{
  ASSERT_TRUE(append("4", "12352"));
  std::string const written = read_file(descriptor_file_);
  std::string const tail = "ddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"12352\"\n";
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(tail, written.substr(written.size() - tail.size()));
  // The first and last position agree, so the key occurs once; the check of the tail has already
  // ruled out that it is missing.
  EXPECT_EQ(written.find("toolsInstallType"), written.rfind("toolsInstallType"));
  EXPECT_EQ(written.find("toolsVersion"), written.rfind("toolsVersion"));
  // Every other line, in its order.
  EXPECT_EQ("# Disk DescriptorFile\nversion=1\nCID=fffffffe\ncreateType=\"vmfs\"\n\n# Extent description\n"
            "RW 8388608 VMFS \"disk1-flat.vmdk\"\n\n# The Disk Data Base\n#DDB\n"
            "ddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"522\"\nddb.uuid = \"60 00 C2 9b\"\n" +
                tail,
            written);

  std::string install_type, version;
  // Reads the result back with the parser, to show that the written form is one it accepts.
  std::string const copy = local_temp_file(written);
  ASSERT_TRUE(parse_vm_tools_info(copy.c_str(), install_type, version));
  EXPECT_EQ("4", install_type);
  EXPECT_EQ("12352", version);
  ::unlink(copy.c_str());
}

TEST_F(Vm_Tools_Append, ValuesOtherThanDigitsAreRefusedBeforeAnyTransfer)
{
  // The values end up between quotes in the descriptor. The first one would close its quote and
  // add a second adapterType line; the others hold a newline, a sign, eleven digits and a hex
  // prefix.
  const char *const values[][2] = {
    {"4\"\nddb.adapterType = \"ide", "1"},
    {"4", "1\n"},
    {"-4", "1"},
    {"4", "12345678901"},
    {"0x4", "1"},
  };
  for (const auto &v : values)
  {
    Log_Capture log;
    // Counts of the transfers by method. Comparing them as a whole shows that neither a download
    // nor an upload took place.
    auto const before = vcsim_controls::folder_calls(vcenter());
    EXPECT_FALSE(append(v[0], v[1])) << v[0] << " " << v[1];
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused VMware Tools values")) << log.dump();
    EXPECT_EQ(before, vcsim_controls::folder_calls(vcenter()));
    EXPECT_EQ(DESCRIPTOR, read_file(descriptor_file_));
  }
}

TEST_F(Vm_Tools_Append, AGarbledToolsLineStopsBeforeTheUpload)
{
  // The value has no quotes, so the line is known by its key but cannot be parsed.
  std::string const garbled = std::string(DESCRIPTOR) + "ddb.toolsVersion = 10304\n";
  write_file(descriptor_file_, garbled);
  Log_Capture log;
  // Just the uploads are compared, because the descriptor has to be downloaded before the bad line
  // can be found.
  int const puts = vcsim_controls::folder_calls(vcenter())["PUT"];
  EXPECT_FALSE(append("4", "12352"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse the VMware Tools line of the disk descriptor: ddb.toolsVersion = 10304"))
      << log.dump();
  EXPECT_EQ(puts, vcsim_controls::folder_calls(vcenter())["PUT"]);
  EXPECT_EQ(garbled, read_file(descriptor_file_));
}

TEST_F(Vm_Tools_Append, FailedTransfersLeaveTheDescriptor)
{
  struct Case
  {
    const char *method;
    const char *kind;
    const char *logged;
  };
  const Case cases[] = {
    {"GET", "cut", "Failed to download file("},
    {"GET", "status", "Failed to download file("},
    {"PUT", "cut", "Failed to upload file("},
    {"PUT", "status", "Failed to upload file("},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.method) + " " + c.kind);
    Log_Capture log;
    // Plans one failure for the next request of this method. In the GET rows the work ends at the
    // download; in the PUT rows the download succeeds and the upload fails.
    ASSERT_TRUE(vcsim_controls::folder_fail(vcenter(), c.method, 1, c.kind, 500));
    EXPECT_FALSE(append("4", "12352"));
    EXPECT_TRUE(log.contains(LM_ERROR, std::string(c.logged) + disk_name_ + ")")) << log.dump();
    // Even an upload that is cut off must leave the stored descriptor whole.
    EXPECT_EQ(DESCRIPTOR, read_file(descriptor_file_));
    // Checked within the loop as well, since TearDown would not tell which case left a copy
    // behind.
    EXPECT_TRUE(directory_names(machine_.cache_dir()).empty());
  }
}

TEST_F(Vm_Tools_Append, PreconditionsAndBadNames)
{
  // One capture serves the whole test; each refusal has its own text, so an earlier message cannot
  // satisfy a later check.
  Log_Capture log;
  EXPECT_FALSE(append_vm_tools_info(*ws_, machine_.login, "", machine_.instance_uuid, "4", "1", disk_name_));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_moid is empty"));
  EXPECT_FALSE(append_vm_tools_info(*ws_, machine_.login, machine_.moid, machine_.instance_uuid, "", "1", disk_name_));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vmdk_tools_install_type is empty"));
  EXPECT_FALSE(append_vm_tools_info(*ws_, machine_.login, machine_.moid, machine_.instance_uuid, "4", "1", ""));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "disk_name is empty"));
  // Without a bracketed datastore name there is nothing to tell where the disk lies, so the name
  // is refused.
  EXPECT_FALSE(append_vm_tools_info(*ws_, machine_.login, machine_.moid, machine_.instance_uuid, "4", "1",
                                    "disk-without-datastore.vmdk"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to parse disk name disk-without-datastore.vmdk.")) << log.dump();
  // The moid is valid but the instance UUID is not, so the call gets past its argument checks and
  // fails when it looks up the datacenter.
  EXPECT_FALSE(append_vm_tools_info(*ws_, machine_.login, machine_.moid, "no-such-uuid", "4", "1", disk_name_));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get inventory path of datacenter.")) << log.dump();
  EXPECT_EQ(DESCRIPTOR, read_file(descriptor_file_));
}
