// Pool filesystems taken by several requests at once, VMDK descriptors
// written into a filesystem that NFS clients may write, and the filesystem a
// shared snapshot's exportation was made with.

#include "storage_server_fixture.h"

#include "support/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace storage_server_test;

namespace
{
  const int RACERS = 8;
  const int ROUNDS = 10;

  // Runs call on RACERS threads released together; the statuses.
  std::vector<int> race(const std::function<int(int)> &call)
  {
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed; the joins make the writes visible to the caller.
    std::vector<int> statuses(RACERS, 0);
    std::atomic<int> ready(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < RACERS; ++i)
      threads.emplace_back([&, i] {
        // Every thread counts itself in and spins until all eight have arrived, so the calls start
        // close together and not in the order of thread creation. The callback therefore runs
        // concurrently and must not change shared state without a lock.
        ++ready;
        while (ready.load() < RACERS)
          std::this_thread::yield();
        statuses[i] = call(i);
      });
    for (std::thread &t : threads)
      t.join();
    return statuses;
  }

  std::string text_of(const std::string &path)
  {
    return read_file(path);
  }

  // Gives the HTTP status alone. The tools version is a fixed marker that the descriptor test
  // looks for in the written text.
  int post_vmdk(const std::string &file, const std::string &disk_name)
  {
    Value const body(Object{{"file", file}, {"disk_name", disk_name}, {"vmdk_tools_version", "12345"}});
    return server().request("POST", "/q4/r/image/vmdk", &body, nullptr);
  }
}

// Eight simultaneous mounts must give one 200 and seven 409. The counts are taken over all
// statuses, since any of the threads may be the winner.
TEST(Filesystems, of_concurrent_mounts_of_one_filesystem_one_wins)
{
  std::string pool;
  make_pool("mounts", pool);
  ASSERT_EQ(create_filesystem(pool, "shared", ""), 201);
  // A race is lost or won in a moment: it is run a number of times.
  for (int round = 0; round < ROUNDS; ++round)
  {
    std::vector<int> const statuses =
      race([&pool](int) { return filesystem_action(pool, "shared", "mount"); });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << "round " << round;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), RACERS - 1);
    // Returns the filesystem to the unmounted state; without it the next round would have no
    // winner, as all eight requests would meet a mounted filesystem.
    EXPECT_EQ(filesystem_action(pool, "shared", "umount"), 200);
  }
  EXPECT_EQ(filesystem_action(pool, "shared", "mount"), 200) << "free again once released";
  EXPECT_EQ(filesystem_action(pool, "shared", "umount"), 200);
}

// Counting statuses is not enough here: a losing request that cleaned up after itself could remove
// files the winner has just created. Each round therefore also reads the winner's tree back and
// compares it with the snapshot's content.
TEST(Filesystems, of_concurrent_creations_of_one_name_one_wins_and_its_tree_stays_whole)
{
  std::string pool;
  std::string const data = make_pool("creates", pool);
  const int FILES = 40;
  // The letter depends on the index, so a file with another's content is noticed as well as a
  // missing or short one. The temporary stream closes at the end of the statement, so the data is
  // written out before the snapshot is taken.
  for (int i = 0; i < FILES; ++i)
    std::ofstream(data + "/file" + std::to_string(i)) << std::string(64 * 1024, static_cast<char>('a' + i % 26));
  std::string const snap = snapshot(pool);
  for (int round = 0; round < ROUNDS; ++round)
  {
    std::string const name = "raced" + std::to_string(round);
    std::vector<int> const statuses = race([&](int) { return create_filesystem(pool, name, snap); });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1) << "round " << round;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), RACERS - 1);
    std::string const dir = filesystem_dir(pool, name);
    size_t whole = 0;
    // Adds 1 for each file that matches in full, so the sum reaches 40 only for a complete tree.
    for (int i = 0; i < FILES; ++i)
      whole += text_of(dir + "/file" + std::to_string(i)) == std::string(64 * 1024, static_cast<char>('a' + i % 26));
    EXPECT_EQ(whole, static_cast<size_t>(FILES)) << "round " << round << ": the winner's tree lost files";
    EXPECT_EQ(delete_filesystem(pool, name), 204);
  }
}

// First come the requests that must be refused, then a check that they changed nothing, and last
// the one that succeeds. The order matters, because disk.vmdk must not exist before the successful
// request.
TEST(Vmdk_Descriptor, is_written_only_as_a_new_file_beside_a_raw_image_of_a_mounted_filesystem)
{
  std::string pool;
  std::string const data = make_pool("vmdk", pool);
  std::filesystem::create_directories(data + "/vm");
  // 1,572,864 bytes, which is 3072 sectors of 512 bytes: the number expected in the descriptor's
  // RW line.
  std::string const image(3 * 512 * 1024, 'x');
  std::ofstream(data + "/vm/disk-flat.raw") << image;
  std::string const snap = snapshot(pool);
  ASSERT_EQ(create_filesystem(pool, "ir", snap), 201);
  std::string const dir = filesystem_dir(pool, "ir");
  std::string const raw = dir + "/vm/disk-flat.raw";
  EXPECT_EQ(post_vmdk(raw, "disk.vmdk"), 400) << "the filesystem is not mounted";
  ASSERT_EQ(filesystem_action(pool, "ir", "mount"), 200);

  // What an NFS client with write access could have planted.
  std::string const outside = std::string(TEST_BINARY_DIR) + "/vmdk_outside_" + std::to_string(::getpid());
  std::ofstream(outside) << "outside";
  std::filesystem::create_symlink(outside, dir + "/vm/planted.vmdk");
  std::filesystem::create_symlink(dir + "/vm", dir + "/linked");
  std::filesystem::create_symlink(raw, dir + "/vm/link-flat.raw");
  std::ofstream(dir + "/vm/taken.vmdk") << "taken";

  // An existing file or link under the requested name gives 409, except the image's own name,
  // which gives 400. Only the directory reached through a link gives 403.
  struct Case
  {
    const char *what;
    std::string file;
    std::string disk_name;
    int status;
  } const cases[] = {
    {"a link planted under the descriptor's name", raw, "planted.vmdk", 409},
    {"the name of the disk image itself", raw, "disk-flat.raw", 400},
    {"a name another file has", raw, "taken.vmdk", 409},
    {"a directory reached through a link", dir + "/linked/disk-flat.raw", "d.vmdk", 403},
    {"an image that is a link", dir + "/vm/link-flat.raw", "d.vmdk", 400},
    {"a file of a pool snapshot", data.substr(0, data.rfind('/')) + "/snapshots/" + snap + "/vm/disk-flat.raw",
     "d.vmdk", 400},
    {"a file of the pool's data", data + "/vm/disk-flat.raw", "d.vmdk", 400},
    {"a path with '..'", dir + "/vm/../vm/disk-flat.raw", "d.vmdk", 400},
    {"a file outside the pools", outside, "d.vmdk", 400},
  };
  for (const Case &c : cases)
    EXPECT_EQ(post_vmdk(c.file, c.disk_name), c.status) << c.what;
  // A write that followed planted.vmdk would have landed in this file.
  EXPECT_EQ(text_of(outside), "outside");
  EXPECT_EQ(text_of(raw), image);
  EXPECT_EQ(text_of(dir + "/vm/taken.vmdk"), "taken");
  // is_symlink() looks at the link itself, so this also fails if the link was replaced by a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/vm/planted.vmdk"));
  // Dropping the last component of the data path gives the directory that holds both the data and
  // the snapshots.
  EXPECT_FALSE(std::filesystem::exists(data.substr(0, data.rfind('/')) + "/snapshots/" + snap + "/vm/d.vmdk"));

  ASSERT_EQ(post_vmdk(raw, "disk.vmdk"), 201);
  std::string const descriptor = text_of(dir + "/vm/disk.vmdk");
  EXPECT_NE(descriptor.find("RW 3072 VMFS \"disk-flat.raw\""), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("ddb.toolsVersion = \"12345\""), std::string::npos);
  EXPECT_EQ(post_vmdk(raw, "disk.vmdk"), 409) << "a descriptor is never replaced";
  // A leftover temporary file would show up as a name starting with a dot, whether a refused
  // request or the successful one left it.
  for (const auto &entry : std::filesystem::directory_iterator(dir + "/vm"))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file is left: " << entry.path();
  std::remove(outside.c_str());
  EXPECT_EQ(filesystem_action(pool, "ir", "umount"), 200);
  EXPECT_EQ(delete_filesystem(pool, "ir"), 204);
}

TEST(Cdm_Exportation, of_a_shared_snapshot_takes_its_filesystem_with_it_once_unmounted)
{
  std::string pool;
  std::string const data = make_pool("cdm", pool);
  std::ofstream(data + "/disk") << "disk";
  std::string const snap = snapshot(pool);
  // Creates an exportation of the first snapshot for the named filesystem, whichever snapshot that
  // filesystem was made from; the last part of the test relies on this. The type is checked before
  // get_str(), which would throw on anything but a string.
  auto share = [&](const std::string &filesystem) {
    Value const body(Object{{"pool_uuid", pool}, {"snapshot_uuid", snap}, {"filesystem", filesystem}});
    Value answer;
    EXPECT_EQ(server().request("POST", "/q4/r/v2/cdm/exportations", &body, &answer), 201);
    return member(answer, "uuid").type() == json_spirit::str_type ? member(answer, "uuid").get_str() : std::string();
  };
  auto unshare = [](const std::string &uuid) {
    return server().request("DELETE", "/q4/r/v2/cdm/exportations/" + uuid, nullptr, nullptr);
  };
  // Asks the server anew on each call, so it shows the filesystems left after the preceding
  // request.
  auto names = [&pool] {
    std::vector<std::string> out;
    for (const Value &row : rows("/q4/r/v2/pools/" + pool + "/filesystems"))
      out.push_back(member(row, "name").get_str());
    return out;
  };

  // As the mount job's unmount goes: the filesystem is unmounted before
  // the exportation is removed, and nothing stays.
  ASSERT_EQ(create_filesystem(pool, "copy1", snap), 201);
  ASSERT_EQ(filesystem_action(pool, "copy1", "mount"), 200);
  std::string const first = share("copy1");
  // Being unmounted at the time of unshare() is what lets the filesystem go with its exportation;
  // the copy2 part leaves this step out and keeps its filesystem.
  ASSERT_EQ(filesystem_action(pool, "copy1", "umount"), 200);
  EXPECT_EQ(unshare(first), 204);
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(std::filesystem::exists(filesystem_dir(pool, "copy1")));

  // Still mounted (a failed mount's undo removes the exportation first):
  // its user deletes it.
  ASSERT_EQ(create_filesystem(pool, "copy2", snap), 201);
  ASSERT_EQ(filesystem_action(pool, "copy2", "mount"), 200);
  EXPECT_EQ(unshare(share("copy2")), 204);
  EXPECT_EQ(names(), std::vector<std::string>{"copy2"});
  ASSERT_EQ(filesystem_action(pool, "copy2", "umount"), 200);
  EXPECT_EQ(delete_filesystem(pool, "copy2"), 204);

  // A filesystem of another snapshot is never the exportation's to take.
  std::ofstream(data + "/disk") << "other";
  // A second snapshot is taken here, while share() still sends the first one. The filesystem is
  // never mounted, so only the differing snapshot can be what keeps it from being removed.
  ASSERT_EQ(create_filesystem(pool, "other", snapshot(pool)), 201);
  EXPECT_EQ(unshare(share("other")), 204);
  EXPECT_EQ(names(), std::vector<std::string>{"other"});
  EXPECT_EQ(delete_filesystem(pool, "other"), 204);
}
