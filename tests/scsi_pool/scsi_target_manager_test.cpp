// The pool client's filesystem calls against the backup server stand-in:
// an empty filesystem, snapshots that keep what it held, rollback to the
// last one, the record of a filesystem and the size of a snapshot; and each
// call failing when the server fails it.

#include "storage/scsi_target_manager.h"

#include "support/backup_server_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // The server process is shared by the whole suite, while each test works in a pool named after
  // itself. Several tests can therefore use a filesystem called "set" without meeting each other's
  // data.
  class Pool_Filesystem : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process(true);
      ASSERT_TRUE(server_->start()) << server_->last_error();
    }
    static void TearDownTestSuite()
    {
      delete server_;
      server_ = nullptr;
    }

    void SetUp() override
    {
      pool_ = std::string("pool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      Object body;
      body["uuid"] = Value(pool_);
      Value const value(body);
      // The pool has to exist before the manager is used, since the manager's URL, built next,
      // names it. Anything but 201 ends the setup here, before a manager exists.
      ASSERT_EQ(server_->request("POST", "/q4/r/v2/pools", &value, nullptr), 201);
      mgr_.reset(new SCSI_Target_Manager(server_->url() + "/q4/storage/" + pool_, server_->access_key(), pool_,
                                         nullptr));
    }

    // Returns the path the manager reports. The check is EXPECT because the ASSERT macros return
    // without a value and so cannot stand in a function that returns a string; a failed mount is
    // recorded and the test goes on.
    std::string mount(const std::string &name)
    {
      std::string point;
      EXPECT_TRUE(mgr_->mount_filesystem(name, point));
      return point;
    }

    static Backup_Server_Process *server_;
    std::string pool_;
    // A pointer, because the manager needs the pool's name and the server's URL, which are known
    // only in SetUp().
    std::unique_ptr<SCSI_Target_Manager> mgr_;
  };

  Backup_Server_Process *Pool_Filesystem::server_ = nullptr;
}

TEST_F(Pool_Filesystem, snapshots_keep_their_contents_and_rollback_returns_to_the_last)
{
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  // The path is kept for the whole test. The later mounts of "set" are expected at the same place,
  // and files are also read through it while the filesystem is not mounted.
  std::string const point = mount("set");
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // unmount and the snapshot that must hold the text.
  std::ofstream(point + "/2000") << "first";
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  std::string first;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", first, true));

  ASSERT_EQ(mount("set"), point);
  std::ofstream(point + "/2000") << "second";
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  std::string second;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", second, true));
  EXPECT_NE(first, second);

  mount("set");
  // Two changes after the last snapshot, one to a known file and one new file. The rollback has to
  // undo both: restoring the old content alone would leave "stray" behind.
  std::ofstream(point + "/2000") << "unfinished";
  std::ofstream(point + "/stray") << "x";
  // A mounted filesystem is not rolled back under its user.
  EXPECT_FALSE(mgr_->rollback_filesystem("set"));
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  ASSERT_TRUE(mgr_->rollback_filesystem("set"));
  // "second" and not "first": the rollback goes to the newest of the two snapshots. The file is
  // read here without a new mount.
  EXPECT_EQ(read_file(point + "/2000"), "second");
  EXPECT_FALSE(std::filesystem::exists(point + "/stray"));

  // A filesystem snapshot is one of the pool's: a filesystem made from it
  // holds the data of that run.
  ASSERT_TRUE(mgr_->create_filesystem("restore", &first));
  // The older snapshot still gives "first", although the filesystem it was taken of has since been
  // overwritten, snapshotted again and rolled back.
  EXPECT_EQ(read_file(mount("restore") + "/2000"), "first");

  Object info;
  int status = 0;
  ASSERT_TRUE(mgr_->list_filesystem_info("set", info, true, status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(info.at("snapshots").get_array().size(), 2u);
  // The list runs from oldest to newest, so the last entry is the snapshot that the rollback
  // returned to.
  EXPECT_EQ(info.at("snapshots").get_array().back().get_str(), second);
}

TEST_F(Pool_Filesystem, a_new_filesystem_rolls_back_to_empty_and_a_deleted_one_leaves_no_snapshots_to_its_successor)
{
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  std::string const point = mount("set");
  std::ofstream(point + "/1") << "old set";
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  std::string snapshot;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", snapshot, false));
  ASSERT_TRUE(mgr_->delete_filesystem("set"));

  // The same name again, now without any snapshot of its own. Were the deleted filesystem's
  // snapshots still tied to the name, the rollback below would bring back "old set" instead of an
  // empty filesystem.
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  mount("set");
  std::ofstream(point + "/1") << "new set";
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  ASSERT_TRUE(mgr_->rollback_filesystem("set"));
  // Checking that the file is absent covers both wrong outcomes, "new set" kept and "old set"
  // restored.
  EXPECT_FALSE(std::filesystem::exists(point + "/1"));
  // The snapshot of the deleted filesystem stays in the pool.
  uint64_t size = 0;
  EXPECT_TRUE(mgr_->cal_snapshot_size(snapshot, size));
}

TEST_F(Pool_Filesystem, mounted_listing_and_missing_filesystems)
{
  json_spirit::Array mounted;
  // Asking for a filesystem that does not exist yet is no failure here: the call succeeds with an
  // empty list. Asking for its record, below, does fail.
  ASSERT_TRUE(mgr_->list_mounted_filesystem(mounted, "set"));
  EXPECT_TRUE(mounted.empty());
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  ASSERT_TRUE(mgr_->create_filesystem("other", nullptr));
  std::string const point = mount("set");
  mount("other");
  ASSERT_TRUE(mgr_->list_mounted_filesystem(mounted, "set"));
  // Two filesystems are mounted and one is listed, so the second argument selects by name.
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0].get_obj().at("name").get_str(), "set");
  EXPECT_EQ(mounted[0].get_obj().at("mountpoint").get_str(), point);

  Object info;
  int status = 0;
  EXPECT_FALSE(mgr_->list_filesystem_info("none", info, true, status));
  // The HTTP status is handed out on failure as well, which lets a caller tell a missing
  // filesystem from a failing server.
  EXPECT_EQ(status, 404);
  std::string id;
  EXPECT_FALSE(mgr_->create_filesystem_snapshot("none", id, true));
  EXPECT_FALSE(mgr_->rollback_filesystem("none"));
  uint64_t size = 0;
  // A well-formed id that names no snapshot fails, and so does one that is a path leading out of
  // the pool, in the next line.
  EXPECT_FALSE(mgr_->cal_snapshot_size("0123456789abcdef0123456789abcdef", size));
  EXPECT_FALSE(mgr_->cal_snapshot_size("../../etc", size));
}

TEST_F(Pool_Filesystem, a_snapshot_is_sized_by_the_data_it_holds_not_by_its_holes)
{
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  std::string const point = mount("set");
  int const fd = ::open((point + "/2000").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  std::string const data(65536, 'x');
  // 65536 bytes are written at 3 MiB + 4096, leaving a hole before them. The truncation to 8 MiB
  // then adds a hole behind, so the file is 8388608 bytes long but holds only 65536 bytes of data.
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), (3 << 20) + 4096), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
  ::close(fd);
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  std::string snapshot;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", snapshot, true));
  uint64_t size = 0;
  ASSERT_TRUE(mgr_->cal_snapshot_size(snapshot, size));
  // The lower bound is the data written. The upper bound of 1 MiB leaves room for rounding and
  // bookkeeping, yet is far below the file's length of 8 MiB, so a size counted with the holes
  // fails.
  EXPECT_GE(size, data.size());
  EXPECT_LT(size, 1u << 20);
}

namespace
{
  // A file's data areas as SEEK_DATA and SEEK_HOLE give them, [begin, end).
  std::vector<std::pair<off_t, off_t>> data_areas(const std::string &path)
  {
    std::vector<std::pair<off_t, off_t>> areas;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives the same empty list as one without data, so the result
    // means something only beside a check of the file's size or content.
    if (fd < 0)
      return areas;
    // Each round looks for the next data from the end of the area before it. The body has run by
    // the time back() is used, so the list is not empty there. The end of the file counts as a
    // hole, which closes the last area; with no data left lseek returns -1 and the loop ends.
    for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0; data = ::lseek(fd, areas.back().second, SEEK_DATA))
      areas.emplace_back(data, ::lseek(fd, data, SEEK_HOLE));
    ::close(fd);
    return areas;
  }
}

TEST_F(Pool_Filesystem, a_filesystem_made_from_a_snapshot_holds_its_files_whole_with_their_holes)
{
  struct Area
  {
    off_t offset;
    size_t length;
  };
  // A file is its data areas plus a final length; what the areas leave out is a hole. In
  // "dir/ends-in-data" the last area starts 77 bytes before 2 MiB and is 588 long, so it ends at 2
  // MiB + 511, exactly the file's size, with no hole behind it.
  struct File
  {
    const char *name;
    off_t size;
    std::vector<Area> data;
  } const files[] = {
    {"empty", 0, {}},
    {"only-a-hole", (5 << 20) + 3, {}},
    {"dense", (3 << 20) + 123, {{0, (3 << 20) + 123}}},
    {"holes-around", (8 << 20) + 17, {{(1 << 20) + 4096, 65536}, {(3 << 20) + 8195, 5000}, {(6 << 20) - 1, 2}}},
    {"dir/ends-in-data", (2 << 20) + 511, {{4096, 10}, {(2 << 20) - 77, 588}}},
  };
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  std::string const point = mount("set");
  std::filesystem::create_directories(point + "/dir");
  // The target is relative and does not exist yet. It is stored as text, so in the copy the link
  // leads to the copy's own "dense".
  std::filesystem::create_symlink("dense", point + "/link");
  // Each area gets its own letter: "dense" is all 'a', the three areas of "holes-around" are 'b',
  // 'c' and 'd'. Areas swapped or written to the wrong place then show in the comparison.
  char fill = 'a';
  for (const File &file : files)
  {
    int const fd = ::open((point + "/" + file.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << file.name;
    for (const Area &area : file.data)
    {
      std::string const bytes(area.length, fill++);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), area.offset), static_cast<ssize_t>(bytes.size()));
    }
    // Sets the length the areas do not reach: it makes all of "only-a-hole" and the tail of
    // "holes-around", and changes nothing for "dense".
    ASSERT_EQ(::ftruncate(fd, file.size), 0);
    ::close(fd);
  }
  ASSERT_TRUE(mgr_->umount_filesystem("set"));
  std::string snapshot;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", snapshot, true));

  ASSERT_TRUE(mgr_->create_filesystem("copy", &snapshot));
  std::string const copy = mount("copy");
  for (const File &file : files)
  {
    std::string const from = point + "/" + file.name;
    std::string const to = copy + "/" + file.name;
    EXPECT_EQ(std::filesystem::file_size(to), static_cast<uintmax_t>(file.size)) << file.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file content.
    EXPECT_TRUE(read_file(to) == read_file(from)) << file.name;
    EXPECT_EQ(data_areas(to), data_areas(from)) << file.name << ": holes stay holes";
  }
  EXPECT_EQ(std::filesystem::read_symlink(copy + "/link"), "dense");

  // What the copy's user writes stays out of the snapshot.
  std::ofstream(copy + "/dense", std::ios::binary | std::ios::in | std::ios::out) << "written";
  ASSERT_TRUE(mgr_->umount_filesystem("copy"));
  ASSERT_TRUE(mgr_->create_filesystem("again", &snapshot));
  // Opened for reading and writing, "dense" was not truncated: only its first 7 bytes changed in
  // the copy. A second filesystem from the same snapshot must still match the original.
  EXPECT_TRUE(read_file(mount("again") + "/dense") == read_file(point + "/dense"));
}

TEST_F(Pool_Filesystem, each_call_fails_when_the_server_fails_it)
{
  ASSERT_TRUE(mgr_->create_filesystem("set", nullptr));
  std::string snapshot;
  ASSERT_TRUE(mgr_->create_filesystem_snapshot("set", snapshot, true));
  std::string const base = "/q4/r/v2/pools/" + pool_;
  // The server path a fault is put on, and the client call that has to depend on it.
  struct Case
  {
    std::string path;
    std::function<bool()> call;
  };
  // Built after the snapshot is taken, because its id is part of the last path. That id is
  // captured by value, so later changes to the local variable do not reach the call.
  std::vector<Case> const cases = {
    {base + "/filesystems", [this] { json_spirit::Array list; return mgr_->list_mounted_filesystem(list, "set"); }},
    {base + "/filesystems/set/rollback", [this] { return mgr_->rollback_filesystem("set"); }},
    {base + "/filesystems/set/snapshots", [this] { std::string id; return mgr_->create_filesystem_snapshot("set", id, true); }},
    {base + "/filesystems/set", [this] { Object info; int status = 0; return mgr_->list_filesystem_info("set", info, true, status); }},
    {base + "/snapshots/" + snapshot, [this, snapshot] { uint64_t size = 0; return mgr_->cal_snapshot_size(snapshot, size); }},
  };
  for (const Case &c : cases)
  {
    // The call succeeds first, which ties the failure that follows to the fault and not to a wrong
    // argument.
    EXPECT_TRUE(c.call()) << c.path;
    ASSERT_TRUE(server_->set_fault(c.path, 503, "{\"error\":{\"message\":\"busy\"}}"));
    EXPECT_FALSE(c.call()) << c.path;
    // Status 0 ends the fault, so that one case does not disturb the next.
    ASSERT_TRUE(server_->set_fault(c.path, 0, ""));
  }
  // An answer without what the call needs is a failure too.
  ASSERT_TRUE(server_->set_fault(base + "/filesystems/set/snapshots", 201, "{}"));
  EXPECT_FALSE(mgr_->create_filesystem_snapshot("set", snapshot, true));
  ASSERT_TRUE(server_->set_fault(base + "/filesystems/set/snapshots", 0, ""));
  // The status says success but the size is negative, which has no meaning in the unsigned result,
  // so the call must refuse it.
  ASSERT_TRUE(server_->set_fault(base + "/snapshots/" + snapshot, 200, "{\"size\":-1}"));
  uint64_t size = 0;
  EXPECT_FALSE(mgr_->cal_snapshot_size(snapshot, size));
  ASSERT_TRUE(server_->set_fault(base + "/snapshots/" + snapshot, 0, ""));
}
