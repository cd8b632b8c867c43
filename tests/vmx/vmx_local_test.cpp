// .vmx files on the local disk: reading, editing, writing back.

#include "vmware/common/vmx_manager.h"

#include "support/log_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Checks how VMX_Manager parses, edits and saves a .vmx file on the local disk. The fixture writes
// SAMPLE into a new temporary directory before every test, so a test may change or replace its
// file freely. Typically a test opens that path, edits the entries held in memory and saves, then
// looks at the file, the captured log or a second manager. SAMPLE mixes entries, a repeated key
// and lines that are no entries, and the expected values below depend on its exact text.
const char *const SAMPLE =
    "#!/usr/bin/vmware\n"
    ".encoding = \"UTF-8\"\n"
    "config.version = \"8\"\n"
    "displayName = \"web server 1\"\n"
    "\n"
    "# a comment\n"
    "memsize=\"2048\"\n"
    "displayName = \"second name\"\n"
    "broken line without quotes = yes\n"
    "annotation = \"say \"hi\"\"\n"
    "nvram = \"/vmfs/volumes/ds-a/vm1/vm1.nvram\"\n"
    "scsi0:0.fileName = \"/vmfs/volumes/ds-ab/x.vmdk\"\n";
}

class Vmx_Local : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The result is not checked: TearDown removes only the directory made inside tmp, so from the
    // second test on mkdir finds tmp already there and fails.
    std::string pattern = std::string(TEST_BINARY_DIR) + "/tmp";
    ::mkdir(pattern.c_str(), 0755);
    pattern += "/vmx_local_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(nullptr, ::mkdtemp(name.data()));
    dir_ = name.data();
    path_ = dir_ + "/vm1.vmx";
    write_file(path_, SAMPLE);
  }

  // Recursive, since one test turns vm1.vmx into a directory with a file in it. The single quotes
  // keep a path with spaces together as one argument.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string path_;
};

TEST_F(Vmx_Local, ReadsEntriesAndKeepsOtherLines)
{
  Log_Capture log;
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  EXPECT_EQ("UTF-8", vmx.get_entry(".encoding"));
  EXPECT_EQ("web server 1", vmx.get_entry("displayName")); // the first one wins
  EXPECT_EQ("2048", vmx.get_entry("memsize"));
  EXPECT_EQ("", vmx.get_entry("annotation")); // a quote inside: not an entry
  EXPECT_EQ("", vmx.get_entry("broken"));
  EXPECT_EQ("", vmx.get_redirect_snapshot_url());
  for (const char *plain : {"#!/usr/bin/vmware", "# a comment", "broken line without quotes = yes",
                            "annotation = \"say \"hi\"\""})
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to parse VMX file line: ") + plain)) << plain;
  // The four lines above and the blank one. The save test finds the same five behind the entries.
  EXPECT_EQ(5u, log.count("Failed to parse VMX file line"));
}

TEST_F(Vmx_Local, WritesEntriesInFileOrderThenTheOtherLines)
{
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  // A new key goes behind the entries read from the file, so uuid.action is the last entry in the
  // text expected below.
  ASSERT_TRUE(vmx.add_entry("uuid.action", "keep", false));
  ASSERT_TRUE(vmx.remove_entry("config.version"));
  // Removing a key that is not there counts as success.
  ASSERT_TRUE(vmx.remove_entry("no.such.key"));
  ASSERT_TRUE(vmx.save());
  // Entries come out in one form, so memsize="2048" gains its spaces. The second displayName is
  // dropped, and the lines that are no entries keep their order among themselves.
  EXPECT_EQ(".encoding = \"UTF-8\"\n"
            "displayName = \"web server 1\"\n"
            "memsize = \"2048\"\n"
            "nvram = \"/vmfs/volumes/ds-a/vm1/vm1.nvram\"\n"
            "scsi0:0.fileName = \"/vmfs/volumes/ds-ab/x.vmdk\"\n"
            "uuid.action = \"keep\"\n"
            "#!/usr/bin/vmware\n"
            "\n"
            "# a comment\n"
            "broken line without quotes = yes\n"
            "annotation = \"say \"hi\"\"\n",
            read_file(path_));
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"vm1.vmx"}, directory_names(dir_));

  // What was written reads back the same.
  VMX_Manager again;
  // A new manager must take its answers from the file, whereas vmx would still answer from memory.
  ASSERT_TRUE(again.open(path_));
  EXPECT_EQ("keep", again.get_entry("uuid.action"));
  EXPECT_EQ("", again.get_entry("config.version"));
}

TEST_F(Vmx_Local, AddEntryRespectsOverwrite)
{
  Log_Capture log;
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  EXPECT_FALSE(vmx.add_entry("memsize", "4096", false));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to add VMX entry, key memsize already exists."));
  EXPECT_EQ("2048", vmx.get_entry("memsize"));
  EXPECT_TRUE(vmx.add_entry("memsize", "4096", true));
  EXPECT_EQ("4096", vmx.get_entry("memsize"));
  // An empty value is accepted. get_entry returns "" for an absent key as well, so the result of
  // add_entry is what counts here.
  EXPECT_TRUE(vmx.add_entry("empty.value", "", false));
}

TEST_F(Vmx_Local, EntriesThatCannotBeWrittenAreRefused)
{
  struct Case
  {
    const char *key;
    // Not a C string, because one value holds a NUL: of its 8 bytes only the first 3 would be
    // seen.
    std::string value;
  };
  // Values with a quote, line break or NUL, then keys with a space, equals sign or tab, or no key
  // at all. Written out, the second value would start a new line and so add a sched.mem.min entry
  // of its own.
  const Case cases[] = {
    {"annotation", "say \"hi\""},
    {"annotation", "line\nsched.mem.min = \"0\""},
    {"annotation", "carriage\rreturn"},
    {"annotation", std::string("nul\0byte", 8)},
    {"two words", "x"},
    {"a=b", "x"},
    {"", "x"},
    {"tab\tkey", "x"},
  };
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  for (const Case &c : cases)
  {
    Log_Capture log;
    // Overwrite is true, so a refusal cannot be blamed on a key that already exists.
    EXPECT_FALSE(vmx.add_entry(c.key, c.value, true)) << c.key;
    EXPECT_TRUE(log.contains(LM_ERROR, "cannot be written")) << c.key;
  }
  ASSERT_TRUE(vmx.save());
  EXPECT_EQ(std::string::npos, read_file(path_).find("sched.mem.min"));
}

TEST_F(Vmx_Local, SaveBeforeOpenFailsQuietly)
{
  Log_Capture log;
  VMX_Manager vmx;
  EXPECT_TRUE(vmx.add_entry("a", "b", false));
  // Entries can be added without a file, but save has nowhere to write them.
  EXPECT_FALSE(vmx.save());
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Vmx_Local, AFileThatCannotBeReadAddsNothing)
{
  Log_Capture log;
  VMX_Manager vmx;
  EXPECT_FALSE(vmx.open(dir_ + "/missing.vmx"));
  EXPECT_FALSE(vmx.open(dir_)); // a directory: the read fails
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read")) << log.dump();
  // The failed opens must not leave their paths behind as a target for save.
  EXPECT_FALSE(vmx.save());
  EXPECT_EQ("", vmx.get_entry(".encoding"));
}

TEST_F(Vmx_Local, LinesOfASecondFileAreAdded)
{
  std::string const second = dir_ + "/extra.vmx";
  write_file(second, "memsize = \"1\"\nextra.key = \"x\"\n");
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  ASSERT_TRUE(vmx.open(second));
  // The first value of a key wins across files too: 2048 stays and the later 1 is ignored.
  EXPECT_EQ("2048", vmx.get_entry("memsize"));
  EXPECT_EQ("x", vmx.get_entry("extra.key"));
}

TEST_F(Vmx_Local, AFailedSaveLeavesTheFile)
{
  VMX_Manager vmx;
  ASSERT_TRUE(vmx.open(path_));
  ASSERT_TRUE(vmx.add_entry("memsize", "1", true));
  // The file's place is taken by a directory: the rename must fail.
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  // A rename cannot put a regular file over a directory. The file written inside shows whether the
  // directory was left as it was.
  ASSERT_EQ(0, ::mkdir(path_.c_str(), 0755));
  write_file(path_ + "/inside", "kept");
  Log_Capture log;
  EXPECT_FALSE(vmx.save());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to rename temp VMX file")) << log.dump();
  EXPECT_EQ("kept", read_file(path_ + "/inside"));
  EXPECT_EQ(std::vector<std::string>{"vm1.vmx"}, directory_names(dir_)); // no temporary left
}
