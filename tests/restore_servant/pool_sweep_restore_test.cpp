// The backup server's sweep of files no backup set names, against real
// backups: the images of a run whose commit was lost go, and the committed
// set beside them still restores byte for byte through the restore servant.

#include "backup_servant_fixture.h"

#include "job_def/job_definition.h"

#include "json_spirit/json_spirit_writer.h"

#include "support/servant_requests.h"
#include "support/servant_root.h"
#include "support/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using backup_test::Backup_Run;
using backup_test::Test_Disk;
using backup_test::write_pattern;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Uses lstat, so a symbolic link counts as itself, even when its target is gone. Any error
  // counts as not existing.
  bool exists(const std::string &path)
  {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Every file under dir looks written two hours ago, as if the runs were
  // that old.
  void age_tree(const std::string &dir)
  {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Two hours are 7200 seconds, well beyond the 3600 the test passes as --orphan-seconds.
    times[0].tv_sec -= 2 * 3600;
    // The first entry is the access time and the second the modification time; both are set alike.
    times[1] = times[0];
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
    {
      // Directories keep their own times.
      if (entry.is_regular_file())
      {
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW));
      }
    }
  }

  // The paths as the catalogue gives them. They go through piece_path() before they are looked up
  // on disk.
  std::vector<std::string> piece_paths(const Object &catalog)
  {
    std::vector<std::string> paths;
    for (const Value &piece : catalog.at("pieces").get_array())
      paths.push_back(piece.get_obj().at("path").get_str());
    return paths;
  }
}

class Pool_Sweep_Restore_Test : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    // This function hides the one of the base class, so GoogleTest would not run the base's setup
    // unless it is called here.
    Backup_Servant_Test::SetUpTestSuite();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any servant reads it.
    std::ofstream(work_dir_ + "/restore.conf") << servant_service_line("vmware.restore", VMWARE_PROTECT_LIBRARY,
                                                                       "_make_VMware_Restore_Servant_Handler");
  }

  // Restores every disk of the set over the existing one: with create false and the disk's own
  // name as source, the result can be read back through disk_bytes().
  Backup_Run run_restore(const std::string &set_uuid)
  {
    Object entry;
    entry["catalog_uuid"] = set_uuid;
    Array list;
    for (const Test_Disk &disk : disks_)
      list.push_back(Object{{"uuid", Value(disk.disk_uuid)},
                            {"rdm", Value(false)},
                            {"create", Value(false)},
                            {"source_disk_name", Value(disk.name)}});
    entry["disks"] = list;
    Object params = restore_servant_params(*server_, backup_test::POOL, login(), job_target(),
                                           JOB_DEFINITION_SUBTYPE_DISK, Array{entry});
    params["options"].get_obj()["write_buffer_size"] = 65536;
    params["host_uuid"] = "host-1";
    ::setenv("VDDK_VERSION", "8.0", 1);
    // The environment variable is set before this call because the servant inherits the
    // environment when it starts.
    return run_servant("restore.conf", json_rpc_request("vmware.restore", params, 2));
  }
};

TEST_F(Pool_Sweep_Restore_Test, the_images_of_a_lost_commit_are_swept_and_the_committed_set_still_restores)
{
  Backup_Run const committed = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(committed.succeeded()) << json_spirit::write_string(Value(committed.result));
  commit(committed);
  // Taken before the disks change again, so this is the content the committed set has to bring
  // back.
  std::vector<std::string> const expected = disk_bytes();

  // A second run of the machine whose commit never comes; its file names
  // carry the second it started in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_pattern(disks_[0].flat, 5 * 65536 + 3, 4000, 77);
  // This run is deliberately not committed, so its images lie in the pool without a backup set
  // that names them.
  Backup_Run const lost = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(lost.succeeded()) << json_spirit::write_string(Value(lost.result));
  std::vector<std::string> const kept = piece_paths(committed.catalog());
  std::vector<std::string> const orphans = piece_paths(lost.catalog());
  // With no orphans, the loops below would pass without having tested anything.
  ASSERT_FALSE(orphans.empty());
  for (const std::string &piece : orphans)
    ASSERT_TRUE(exists(piece_path(piece))) << piece;

  // Both runs are aged, the committed one too, so its images are old enough to be swept and only
  // being named by a set can spare them. This comes before the restart, so that the first sweep
  // already sees the old times.
  age_tree(server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + backup_test::POOL + "/data");
  server_->arguments({"--sweep-seconds", "1", "--orphan-seconds", "3600"});
  ASSERT_TRUE(server_->restart()) << server_->last_error();
  for (const std::string &piece : orphans)
  {
    bool gone = false;
    // Up to 600 waits of 50 ms, so about 30 seconds for each piece; the loop ends as soon as the
    // file is gone.
    for (int i = 0; i < 600 && !gone; ++i)
    {
      gone = !exists(piece_path(piece));
      if (!gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << piece << " was never swept";
  }
  // Checked only after the wait for the orphans, when a sweep has had its chance to remove these
  // as well.
  for (const std::string &piece : kept)
    EXPECT_TRUE(exists(piece_path(piece))) << piece;

  for (size_t i = 0; i < disks_.size(); ++i)
    write_pattern(disks_[i].flat, 0x1234 + 100, 3000, 200 + static_cast<unsigned>(i));
  // Proves that the disks really differ from the backup; otherwise a restore that wrote nothing
  // would pass.
  ASSERT_NE(disk_bytes(), expected);
  Backup_Run const restore = run_restore(committed.set_uuid);
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
}
