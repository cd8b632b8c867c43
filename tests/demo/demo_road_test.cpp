// The demo's main road (scripts/demo_run.sh) on the built tree: the
// simulator, the backup server stand-in and the agent's backup and restore
// jobs and the instant recovery with its unmount through the agent, as a
// person watching the demo sees them. Keeps the demo from rotting
// as the processes it drives change.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <stdlib.h>
#include <filesystem>
#include <string>

namespace
{
  size_t count(const std::string &text, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
      ++n;
    return n;
  }

  // A parent for this run's work directory alone, so that another demo
  // running on the same build tree is never taken for this one's leftovers.
  std::string make_work_parent()
  {
    std::string pattern = std::string(TEST_BINARY_DIR) + "/demo-test.XXXXXX";
    return ::mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
  }
}

TEST(Demo_Road, BacksUpListsTheSetsRestoresAndRecoversInstantlyEveryDiskByteForByte)
{
  std::string const parent = make_work_parent();
  ASSERT_FALSE(parent.empty());
  std::string const command =
    "KESTRUM_DEMO_WORK_PARENT='" + parent + "' bash '" DEMO_RUN_SCRIPT "' '" TEST_BINARY_DIR "' 2>&1";
  std::string output;
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  int const status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // Full, incremental, restore, merge and mount jobs.
  EXPECT_EQ(count(output, "1/1 VMs succeeded; job success"), 5u) << output;
  EXPECT_NE(output.find("== INCREMENTAL backup job"), std::string::npos) << output;
  // Both sets, each with a piece per disk.
  EXPECT_EQ(count(output, " FULL\n"), 1u) << output;
  EXPECT_EQ(count(output, " INCREMENTAL on "), 1u) << output;
  EXPECT_EQ(count(output, "_0_full_"), 2u) << output;
  EXPECT_EQ(count(output, "_0_incremental_"), 2u) << output;
  EXPECT_EQ(count(output, ": identical, "), 2u) << output;
  // The instant recovery: the merge set mounted as a running machine whose
  // disks read through the NFS datastore equal the backup, then unmounted.
  EXPECT_EQ(count(output, " MERGE\n"), 1u) << output;
  EXPECT_NE(output.find("mounted and powered on in "), std::string::npos) << output;
  EXPECT_NE(output.find("machine DC0_H0_VM0_instant, powered on\n"), std::string::npos) << output;
  EXPECT_EQ(count(output, ": identical through the export, "), 2u) << output;
  EXPECT_NE(output.find("unmounted: no record, export, datastore or machine DC0_H0_VM0_instant left"),
            std::string::npos)
    << output;
  EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_empty(parent)) << "the demo's temporary files stay behind";
  std::filesystem::remove_all(parent);
}
