// The backup server stand-in clearing its pools: partial uploads that no
// connection writes any more (left by a killed server, or by anyone on a live
// one) and stored files that no committed backup set names, while the pieces
// of committed sets, files of a directory an upload is writing into, young
// files and everything outside the pools' data stay.

#include "support/backup_server_process.h"
#include "support/raw_http_connection.h"
#include "support/test_files.h"

#include "json_spirit/json_spirit_value.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char POOL[] = "pool-sweep";
  // Bytes of an upload that is held open: more than its first part, which
  // is sent at once.
  const size_t HELD_SIZE = 1024 * 1024;
  const size_t HELD_FIRST = 64 * 1024;

  std::string bytes_of(const std::string &name, size_t size)
  {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
      out[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
    return out;
  }

  bool exists(const std::string &path)
  {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Makes the file look written seconds ago, as time passing would.
  void age(const std::string &path, int seconds)
  {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
  }

  // The partial uploads of a directory.
  std::vector<std::string> partial_uploads(const std::string &dir)
  {
    std::vector<std::string> found;
    for (const std::string &name : directory_names(dir))
      if (name[0] == '.' && name.find(".upload-") != std::string::npos)
        found.push_back(name);
    return found;
  }

  template <typename Condition>
  bool eventually(Condition condition)
  {
    for (int i = 0; i < 600; ++i)
    {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }
}

class Pool_Sweep : public ::testing::Test
{
protected:
  // Starts the server with these sweep options and makes the pool.
  void start(const std::vector<std::string> &options)
  {
    server_.reset(new Backup_Server_Process(false));
    server_->arguments(options);
    ASSERT_TRUE(server_->start()) << server_->last_error();
    Object pool;
    pool["uuid"] = Value(POOL);
    Value const body(pool);
    ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));
  }

  std::string pool_dir() const
  {
    return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL;
  }
  std::string data(const std::string &path) const { return pool_dir() + "/data/" + path; }

  // A whole upload through the storage route; its status.
  int put(const std::string &path, const std::string &bytes)
  {
    Raw_HTTP_Connection connection;
    if (!connection.connect(server_->port()))
      return 0;
    std::string const head =
      request_head("PUT", std::string("/q4/storage/") + POOL + "/" + path, server_->access_key(), bytes.size());
    if (!connection.send(head + bytes))
      return 0;
    return connection.read_answer();
  }

  // An upload that has begun and is held open: its partial upload is in
  // the directory of path once this returns.
  std::unique_ptr<Raw_HTTP_Connection> begin_upload(const std::string &path, const std::string &dir)
  {
    std::unique_ptr<Raw_HTTP_Connection> connection(new Raw_HTTP_Connection);
    size_t const before = partial_uploads(dir).size();
    EXPECT_TRUE(connection->connect(server_->port()));
    std::string const head =
      request_head("PUT", std::string("/q4/storage/") + POOL + "/" + path, server_->access_key(), HELD_SIZE);
    EXPECT_TRUE(connection->send(head + bytes_of(path, HELD_SIZE).substr(0, HELD_FIRST)));
    EXPECT_TRUE(eventually([&] { return partial_uploads(dir).size() > before; })) << dir;
    return connection;
  }

  int finish_upload(Raw_HTTP_Connection &connection, const std::string &path)
  {
    if (!connection.send(bytes_of(path, HELD_SIZE).substr(HELD_FIRST)))
      return 0;
    return connection.read_answer();
  }

  bool commit(const std::string &set_uuid, const std::vector<std::string> &piece_paths)
  {
    Array pieces;
    for (const std::string &path : piece_paths)
      pieces.push_back(Value(Object{{"path", Value(path)}, {"size", Value(1)}, {"extended_attrs", Value(Object())}}));
    Object set{{"uuid", Value(set_uuid)},
               {"module", Value("vmware")},
               {"resource_uuid", Value("res")},
               {"backup_type", Value("FULL")},
               {"pieces", Value(pieces)},
               {"storages", Value(Array{Value(Object{{"pool_uuid", Value(POOL)}})})}};
    Value const body(set);
    return server_->request("POST", "/q4/r/catalog/sets", &body, nullptr) == 201;
  }

  // Returns once a whole sweep ran after the call: a file that is swept
  // when a pass reaches it, in a directory of its own, is gone twice.
  void wait_for_a_whole_pass()
  {
    for (int round = 0; round < 2; ++round)
    {
      std::string const sentinel = "res/sentinel-" + std::to_string(sentinels_++) + "/lost";
      ASSERT_EQ(201, put(sentinel, "lost"));
      age(data(sentinel), 2 * 3600);
      ASSERT_TRUE(eventually([&] { return !exists(data(sentinel)); })) << sentinel << " was never swept";
    }
  }

  std::unique_ptr<Backup_Server_Process> server_;
  int sentinels_ = 0;
};

// The server is killed while a file comes in: its partial upload is gone
// as soon as the server is back, before any sweep time has passed, in the
// data directory and in a filesystem alike; finished files stay.
TEST_F(Pool_Sweep, a_partial_upload_left_by_a_killed_server_is_gone_after_a_restart)
{
  start({"--sweep-seconds", "3600", "--stale-upload-seconds", "3600", "--orphan-seconds", "3600"});
  Object filesystem{{"name", Value("merge-set-1")}};
  Value const body(filesystem);
  ASSERT_EQ(201, server_->request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems", &body, nullptr));
  ASSERT_EQ(201, put("res/inst-a/whole", "stored before"));
  std::string const fs_dir = pool_dir() + "/filesystems/merge-set-1";
  auto in_data = begin_upload("res/inst-a/cut", data("res/inst-a"));
  auto in_filesystem = begin_upload("merge-set-1/vm.nvram", fs_dir);
  ASSERT_EQ(1u, partial_uploads(data("res/inst-a")).size());
  ASSERT_EQ(1u, partial_uploads(fs_dir).size());

  ASSERT_EQ(0, ::kill(server_->pid(), SIGKILL));
  in_data.reset();
  in_filesystem.reset();
  ASSERT_EQ(1u, partial_uploads(data("res/inst-a")).size());

  ASSERT_TRUE(server_->restart()) << server_->last_error();
  EXPECT_TRUE(partial_uploads(data("res/inst-a")).empty());
  EXPECT_TRUE(partial_uploads(fs_dir).empty());
  EXPECT_EQ("stored before", read_file(data("res/inst-a/whole")));
  EXPECT_FALSE(exists(data("res/inst-a/cut")));
  // The server takes uploads as before.
  ASSERT_EQ(201, put("res/inst-a/cut", "again"));
  EXPECT_EQ("again", read_file(data("res/inst-a/cut")));
}

// On a live server a partial upload that nobody writes (another server's,
// killed) goes after the stale time; one a connection is still writing
// stays however old it looks, and ends as its whole file.
TEST_F(Pool_Sweep, a_partial_upload_nobody_writes_goes_after_the_stale_time_and_a_written_one_stays)
{
  start({"--sweep-seconds", "1", "--stale-upload-seconds", "1", "--orphan-seconds", "3600"});
  ASSERT_EQ(201, put("res/inst-a/first", "first"));
  auto held = begin_upload("res/inst-a/held", data("res/inst-a"));
  std::vector<std::string> const live = partial_uploads(data("res/inst-a"));
  ASSERT_EQ(1u, live.size());
  age(data("res/inst-a/" + live[0]), 2 * 3600);
  std::string const dead = data("res/inst-a/.gone.upload-0123456789abcdef");
  write_file(dead, "cut short");

  EXPECT_TRUE(eventually([&] { return !exists(dead); })) << "the dead partial upload stays";
  wait_for_a_whole_pass();
  EXPECT_EQ(live, partial_uploads(data("res/inst-a")));
  ASSERT_EQ(201, finish_upload(*held, "res/inst-a/held"));
  EXPECT_TRUE(read_file(data("res/inst-a/held")) == bytes_of("res/inst-a/held", HELD_SIZE));
  EXPECT_TRUE(partial_uploads(data("res/inst-a")).empty());
  EXPECT_EQ("first", read_file(data("res/inst-a/first")));
}

// Stored files no set names are swept; what a set names, what a run may
// still commit and what is not a stored piece stay.
TEST_F(Pool_Sweep, only_files_no_set_names_in_directories_nobody_writes_into_are_swept)
{
  start({"--sweep-seconds", "1", "--stale-upload-seconds", "3600", "--orphan-seconds", "3600"});
  std::string const outside = server_->root() + "/outside";
  write_file(outside, "not the pool's");
  Object filesystem{{"name", Value("merge-set-1")}};
  Value const body(filesystem);
  ASSERT_EQ(201, server_->request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems", &body, nullptr));

  struct Case
  {
    const char *path;  // in the pool's storage route
    bool kept;
    const char *why;
  } const cases[] = {
    {"res/inst-a/committed", true, "a committed set names it (without the resource folder)"},
    {"res/inst-a/committed-again", true, "a set names it in another form"},
    {"res/inst-a/lost", false, "nobody names it"},
    {"res/inst-a/.mark", true, "hidden files are no pieces"},
    {"res/inst-b/part-1", true, "an upload into its directory is in progress"},
    {"res/inst-c/young", true, "its directory was written lately"},
    {"merge-set-1/2000", true, "filesystems are not swept"},
  };
  for (const Case &c : cases)
    ASSERT_EQ(201, put(c.path, c.path)) << c.path;
  ASSERT_TRUE(commit("set-1", {"inst-a/committed"}));
  // Sets name their pieces as their runs wrote them, not always in the
  // form the server would give.
  ASSERT_TRUE(commit("set-2", {"/inst-a//committed-again"}));
  auto running = begin_upload("res/inst-b/part-2", data("res/inst-b"));
  ASSERT_EQ(0, ::symlink(outside.c_str(), data("res/inst-a/link").c_str()));

  std::string const fs_file = pool_dir() + "/filesystems/merge-set-1/2000";
  for (const std::string &path : {data("res/inst-a/committed"), data("res/inst-a/committed-again"),
                                  data("res/inst-a/.mark"), data("res/inst-a/link"), data("res/inst-b/part-1"),
                                  data("res/inst-b/" + partial_uploads(data("res/inst-b"))[0]), fs_file,
                                  data("res/inst-a/lost")})
    age(path, 2 * 3600);

  EXPECT_TRUE(eventually([&] { return !exists(data("res/inst-a/lost")); })) << "the lost file stays";
  wait_for_a_whole_pass();
  for (const Case &c : cases)
  {
    std::string const stored = std::string(c.path).compare(0, 12, "merge-set-1/") == 0
                                 ? pool_dir() + "/filesystems/" + c.path
                                 : data(c.path);
    EXPECT_EQ(c.kept, exists(stored)) << c.path << ": " << c.why;
    if (c.kept)
    {
      EXPECT_EQ(c.path, read_file(stored)) << c.path;
    }
  }
  EXPECT_TRUE(exists(data("res/inst-a/link"))) << "links are no pieces";
  EXPECT_EQ("not the pool's", read_file(outside));

  // The run that was writing ends: its pieces are whole, and once it has
  // committed them they stay whatever their age.
  ASSERT_EQ(201, finish_upload(*running, "res/inst-b/part-2"));
  EXPECT_TRUE(read_file(data("res/inst-b/part-2")) == bytes_of("res/inst-b/part-2", HELD_SIZE));
  ASSERT_TRUE(commit("set-3", {"inst-b/part-1", "inst-b/part-2"}));
  age(data("res/inst-b/part-1"), 2 * 3600);
  age(data("res/inst-b/part-2"), 2 * 3600);
  wait_for_a_whole_pass();
  EXPECT_EQ("res/inst-b/part-1", read_file(data("res/inst-b/part-1")));
  EXPECT_TRUE(exists(data("res/inst-b/part-2")));
}
