/*
 * Checks the job progress record that processes share through a memory-mapped file, and the path
 * building that decides where such files lie. The fixture points the install root at a directory
 * of its own for each test, opens records through VM_Mem_Map_Handle and compares them with the
 * file on disk. One test forks a child to prove that writes pass in both directions. The last
 * tests need no fixture and check the state names and Path_Conf.
 */
#include "vmware/common/progress_info.h"

#include "runtime/path_conf.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
  // Each test gets its own install root inside the build tree.
  class Progress : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The process id and the test name keep runs apart, and clearing the directory first means
      // that a file found later was made by this test.
      root_ = std::string(TEST_BINARY_DIR) + "/progress_root/" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::string const rm = "rm -rf '" + root_ + "'";
      ASSERT_EQ(std::system(rm.c_str()), 0);
      setenv("KESTRUM_INSTALL_ROOT", root_.c_str(), 1);
      setenv("COMPONENT", "agent", 1);
      // The path the code under test should arrive at by itself: COMPONENT gives "agent" and the
      // id gives "def-1". It is spelled out here so that a change of layout makes the tests fail.
      dir_ = root_ + "/var/opt/quorvan/kestrum3/agent/act/vmware/def-1";
    }

    void TearDown() override
    {
      unsetenv("KESTRUM_INSTALL_ROOT");
      std::string const rm = "rm -rf '" + root_ + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    std::string file(const char *name = "vm-42") const { return dir_ + "/" + name; }

    // Makes a file of arbitrary size without using the handle, so the directory, which the handle
    // would otherwise create, has to be made first.
    void write_file(const std::string &path, const std::string &bytes)
    {
      std::string const mk = "mkdir -p '" + dir_ + "'";
      ASSERT_EQ(std::system(mk.c_str()), 0);
      std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string root_;
    std::string dir_;
  };
}

TEST_F(Progress, empty_id_or_basename_is_refused_without_touching_files)
{
  Log_Capture log;
  VM_Mem_Map_Handle handle;
  EXPECT_EQ(handle.open("", "vm-42", true, true, 0755), -1);
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "id is NULL or \"\""));
  EXPECT_EQ(handle.open("def-1", nullptr, true, true, 0755), -1);
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "basename is NULL or \"\""));
  EXPECT_EQ(handle.get(), nullptr);
  struct stat st;
  // Set-up removed the root, so if it is still absent, the refused calls created not even a
  // directory.
  EXPECT_NE(::stat(root_.c_str(), &st), 0);
}

TEST_F(Progress, creating_gives_a_zeroed_file_of_one_page)
{
  VM_Mem_Map_Handle handle;
  ASSERT_EQ(handle.open("def-1", "vm-42", true, true, 0755), 0);
  ASSERT_NE(handle.get(), nullptr);
  // PENDING has the value 0, so a new file filled with zeros already reads as a valid pending
  // record and needs no initialization.
  EXPECT_EQ(handle->state, Progress_Info::PENDING);
  EXPECT_STREQ(job_state_type_to_name(handle->state), "pending");
  EXPECT_EQ(handle->total_size, 0u);
  EXPECT_EQ(handle->end_time, 0);

  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  // The 0755 passed to open() is not the mode of the file, which is created as 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream in(file(), std::ios::binary);
  std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(4096, '\0'));
}

TEST_F(Progress, missing_file_without_create_fails)
{
  Log_Capture log;
  VM_Mem_Map_Handle handle;
  EXPECT_EQ(handle.open("def-1", "vm-42", false, true, 0750), -1);
  EXPECT_EQ(handle.get(), nullptr);
  // Error 2 is ENOENT: with the create flag false, open() must report the missing file and not
  // make one.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to memory map " + file() + ", errno=2")) << log.dump();
  // Closing a handle that never opened anything has to be harmless.
  handle.close();
}

TEST_F(Progress, existing_file_keeps_its_contents_and_is_mapped_whole)
{
  {
    // The inner scope unmaps the record before it is opened again, so the values below must come
    // from the file.
    VM_Mem_Map_Handle creator;
    ASSERT_EQ(creator.open("def-1", "vm-42", true, true, 0755), 0);
    creator->total_size = 1234;
    creator->state = Progress_Info::RUNNING;
  }
  VM_Mem_Map_Handle again;
  // The create flag is set although the file exists. It must neither clear nor shorten it, or a
  // second open would wipe the progress of a running job.
  ASSERT_EQ(again.open("def-1", "vm-42", true, true, 0755), 0);
  EXPECT_EQ(again->total_size, 1234u);
  VM_Mem_Map_Handle servant;
  ASSERT_EQ(servant.open("def-1", "vm-42", false, true, 0750), 0);
  EXPECT_EQ(servant->state, Progress_Info::RUNNING);
}

// A record longer than its file would be read past the file's end; such a
// file is refused instead of mapped.
TEST_F(Progress, file_shorter_than_the_record_is_refused)
{
  // Tests the empty file, a short one and the largest size that is still too small, 55 bytes for a
  // record of 56.
  for (size_t size : {size_t(0), size_t(10), sizeof(Progress_Info) - 1})
  {
    write_file(file(), std::string(size, 'x'));
    Log_Capture log;
    VM_Mem_Map_Handle handle;
    EXPECT_EQ(handle.open("def-1", "vm-42", false, true, 0750), -1) << size;
    EXPECT_EQ(handle.get(), nullptr);
    EXPECT_TRUE(log.contains(LM_ERROR, "less than its 56-byte record")) << log.dump();
  }
  // Exactly 56 bytes is the smallest size accepted; a whole page is not required.
  write_file(file(), std::string(sizeof(Progress_Info), '\0'));
  VM_Mem_Map_Handle exact;
  EXPECT_EQ(exact.open("def-1", "vm-42", false, true, 0750), 0);
}

TEST_F(Progress, names_from_requests_cannot_leave_the_progress_directory)
{
  Log_Capture log;
  VM_Mem_Map_Handle handle;
  // Both parts of the name are checked: a basename with slashes, an id that is just "..", and an
  // id with ".." in the middle. The create flag is set, so a missing check could make files
  // elsewhere.
  EXPECT_EQ(handle.open("def-1", "../../../../../../etc/passwd", true, true, 0755), -1);
  EXPECT_EQ(handle.open("..", "vm-42", true, true, 0755), -1);
  EXPECT_EQ(handle.open("def-1/../x", "vm-42", true, true, 0755), -1);
  EXPECT_TRUE(log.contains(LM_ERROR, "not a plain name")) << log.dump();
}

// The job creates the file, a servant process opens it without creating and
// writes; each sees the other's writes through the shared mapping.
TEST_F(Progress, two_processes_share_the_record)
{
  VM_Mem_Map_Handle job;
  ASSERT_EQ(job.open("def-1", "vm-42", true, true, 0755), 0);
  job->total_size = 1000;

  // The pipes make the two processes take turns. The child writes its fields and sends a byte, the
  // parent checks them, sets end_time and sends a byte back, and the child then checks that value.
  // Without this order the reads would race with the writes.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t const pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    // The child opens the file by name and does not use the mapping it inherited from the fork,
    // since a servant process would have to do the same.
    VM_Mem_Map_Handle servant;
    // An expectation that fails in the child would not reach the parent's test result, so the
    // child reports the failed step by its exit code.
    int code = 0;
    if (servant.open("def-1", "vm-42", false, true, 0750) != 0)
      code = 1;
    else if (servant->total_size != 1000)
      code = 2;
    else
    {
      servant->state = Progress_Info::RUNNING;
      servant->total_disk_num = 2;
      servant->processed_size = 600;
      servant->processed_disk_num = 1;
      servant->start_time = 1700000000;
    }
    char c = 'w';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1)
      code = 3;
    else if (servant->end_time != 1700000100)
      code = 4;
    else
      servant->state = Progress_Info::COMPLETED;
    // Ends the child without running destructors or exit handlers, which would otherwise do the
    // parent's cleaning up, and without going on into the remaining tests.
    _exit(code);
  }
  char c;
  // Blocks until the child has written its fields; only then are they compared.
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(job->state, Progress_Info::RUNNING);
  EXPECT_EQ(job->total_disk_num, 2u);
  EXPECT_EQ(job->processed_size, 600u);
  EXPECT_EQ(job->processed_disk_num, 1u);
  EXPECT_EQ(job->start_time, 1700000000);
  job->end_time = 1700000100;
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  int status = 0;
  // The child sets COMPLETED just before it exits, so the state is read only after the wait.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(job_state_type_to_name(job->state), "completed");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
    close(fd);
}

TEST_F(Progress, descriptor_is_not_inherited_by_programs_started_later)
{
  VM_Mem_Map_Handle job;
  ASSERT_EQ(job.open("def-1", "vm-42", true, true, 0755), 0);
  // A shell lists its own open descriptors; the mapped file must not be one.
  std::string const cmd = "ls -l /proc/self/fd/ 2>/dev/null | grep -c '" + file() + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16] = {0};
  // grep -c prints a count even when nothing matches, so a line always arrives, and 0 is the
  // result wanted.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::atoi(buf), 0);
}

TEST(Progress_State, names)
{
  EXPECT_STREQ(job_state_type_to_name(0), "pending");
  EXPECT_STREQ(job_state_type_to_name(1), "running");
  EXPECT_STREQ(job_state_type_to_name(2), "completed");
  EXPECT_STREQ(job_state_type_to_name(3), "failed");
  // The values on either side of the valid range 0 to 3 give a null pointer, so callers must check
  // before printing the name.
  EXPECT_EQ(job_state_type_to_name(4), nullptr);
  EXPECT_EQ(job_state_type_to_name(-1), nullptr);
}

TEST(Path_Conf_Paths, component_prefix_id_and_name)
{
  setenv("KESTRUM_INSTALL_ROOT", "/r", 1);
  setenv("COMPONENT", "backupd", 1);
  Path_Conf conf("/etc/opt/quorvan/kestrum3/$COMPONENT/servant", "vmware", false, "svc.conf", 0750);
  EXPECT_EQ(conf.str(), "/r/etc/opt/quorvan/kestrum3/backupd/servant/vmware/svc.conf");
  unsetenv("COMPONENT");
  // With COMPONENT unset the path falls back to "agent", and the form with braces is expanded like
  // the one without.
  EXPECT_EQ(Path_Conf("/var/opt/quorvan/kestrum3/${COMPONENT}/vmware").str(), "/r/var/opt/quorvan/kestrum3/agent/vmware");
  // The variable's value becomes part of a path, so one that would climb out of its directory
  // makes the whole path invalid.
  setenv("COMPONENT", "../etc", 1);
  {
    Log_Capture log;
    EXPECT_FALSE(Path_Conf("/var/opt/quorvan/kestrum3/$COMPONENT/vmware").valid());
  }
  unsetenv("COMPONENT");
  // A temporary hands its text over.
  std::string moved = Path_Conf("/a", "b", false, "c", 0750).str();
  EXPECT_EQ(moved, "/r/a/b/c");
  unsetenv("KESTRUM_INSTALL_ROOT");
}
