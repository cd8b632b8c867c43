// The storage server's NFS exports as ganesha serves them: only single hosts
// are let in, a record is answered 201 only when ganesha serves it, records
// that no longer describe a directory are withdrawn, an exported filesystem
// stays, and a ganesha that died is started again.

#include "storage_server_fixture.h"

#include "json_spirit/json_spirit_writer.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace storage_server_test;

namespace
{
  // A mounted filesystem of a new pool holding one file; its directory.
  std::string exportable_dir(const std::string &tag, std::string &pool, std::string &name)
  {
    std::string const data = make_pool(tag, pool);
    std::ofstream(data + "/file") << tag;
    name = "fs-" + tag;
    EXPECT_EQ(create_filesystem(pool, name, snapshot(pool)), 201);
    EXPECT_EQ(filesystem_action(pool, name, "mount"), 200);
    return filesystem_dir(pool, name);
  }

  bool ganesha_running()
  {
    Value info;
    EXPECT_EQ(server().request("GET", "/q4/r/v2/nfs/server", nullptr, &info), 200);
    return member(info, "running").type() == json_spirit::bool_type && member(info, "running").get_bool();
  }
}

TEST(Nfs_Exports, only_single_hosts_are_let_in_and_what_is_stored_is_served)
{
  std::string pool, name;
  std::string const dir = exportable_dir("clients", pool, name);
  struct Case
  {
    const char *client;
    const char *pseudo;
  } const refused[] = {
    {"0.0.0.0", nullptr},         {"0.0.0.0/0", nullptr},   {"::/0", nullptr},        {"0/0", nullptr},
    {"::", nullptr},              {"*", nullptr},           {"127.0.0.*", nullptr},   {"host?", nullptr},
    {"10.0.0.0/8", nullptr},      {"@netgroup", nullptr},   {"0", nullptr},           {"127.1", nullptr},
    {"0x7f000001", nullptr},      {"255.255.255.255", nullptr}, {"224.0.0.1", nullptr}, {"ff02::1", nullptr},
    {"::ffff:0.0.0.0", nullptr},  {"-o", nullptr},          {"", nullptr},
    {"127.0.0.1", "/"},           {"127.0.0.1", "//"},      {"127.0.0.1", "/a/../b"}, {"127.0.0.1", "/a/"},
  };
  for (const Case &c : refused)
  {
    std::string uuid;
    EXPECT_EQ(export_dir(dir, Array{Value(c.client)}, uuid, c.pseudo != nullptr ? c.pseudo : ""), 400)
      << c.client << " " << (c.pseudo != nullptr ? c.pseudo : "");
  }
  EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty()) << "a refused export leaves no record";

  // A management request's host name goes the same way: a name is taken
  // when it resolves to host addresses.
  std::string by_name;
  ASSERT_EQ(export_dir(dir, Array{Value("localhost")}, by_name), 201);
  EXPECT_TRUE(nfs_listing_answers(dir, 10));
  EXPECT_EQ(unexport(by_name), 204);
  EXPECT_FALSE(nfs_listing_answers_once(dir));

  std::string single;
  ASSERT_EQ(export_dir(dir, Array{Value("127.0.0.1"), Value("::1")}, single, "/exports/clients"), 201);
  EXPECT_TRUE(nfs_listing_answers(dir, 10)) << "answered 201: ganesha serves it";
  Array const listed = rows("/q4/r/v2/nfs/exports");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(member(listed[0], "uuid").get_str(), single);
  EXPECT_EQ(unexport(single), 204);
  EXPECT_EQ(filesystem_action(pool, name, "umount"), 200);
  EXPECT_EQ(delete_filesystem(pool, name), 204);
}

TEST(Nfs_Exports, an_exported_filesystem_is_not_deleted_and_a_vanished_directory_withdraws_its_export)
{
  std::string pool, name;
  std::string const dir = exportable_dir("delete", pool, name);
  std::string uuid;
  ASSERT_EQ(export_dir(dir, Array{Value("127.0.0.1")}, uuid), 201);
  ASSERT_EQ(filesystem_action(pool, name, "umount"), 200);
  EXPECT_EQ(delete_filesystem(pool, name), 409) << "the filesystem is exported";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(nfs_listing_answers(dir, 10));
  EXPECT_EQ(unexport(uuid), 204);
  EXPECT_EQ(delete_filesystem(pool, name), 204);
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A directory that goes behind the server's back takes its export with
  // it: the record is withdrawn, a filesystem made again under the name is
  // not handed to the old clients, and new exports still get ids.
  std::string pool2, name2;
  std::string const gone = exportable_dir("gone", pool2, name2);
  std::string stale;
  ASSERT_EQ(export_dir(gone, Array{Value("127.0.0.2")}, stale), 201);
  std::filesystem::remove_all(gone);
  EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty());
  EXPECT_EQ(unexport(stale), 404) << "withdrawn from the store, not only from the listing";
  std::filesystem::create_directories(gone);
  std::string fresh;
  ASSERT_EQ(export_dir(gone, Array{Value("127.0.0.1")}, fresh), 201) << read_file(ganesha_dir() + "/ganesha.log");
  Array const listed = rows("/q4/r/v2/nfs/exports");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json_spirit::write_string(member(listed[0], "clients")), "[\"127.0.0.1\"]");
  EXPECT_EQ(unexport(fresh), 204);
}

TEST(Nfs_Exports, a_ganesha_that_died_is_started_again_for_the_next_export)
{
  std::string pool, name;
  std::string const dir = exportable_dir("restart", pool, name);
  std::string first;
  ASSERT_EQ(export_dir(dir, Array{Value("127.0.0.1")}, first), 201);
  ASSERT_TRUE(ganesha_running());
  pid_t ganesha = 0;
  std::ifstream(ganesha_dir() + "/ganesha.pid") >> ganesha;
  ASSERT_GT(ganesha, 0);
  ASSERT_EQ(::kill(ganesha, SIGKILL), 0);
  for (int i = 0; i < 100 && ganesha_running(); ++i)
    ::usleep(100 * 1000);
  // Asked again and again: a status request must not hide the death.
  EXPECT_FALSE(ganesha_running());
  EXPECT_FALSE(ganesha_running());

  std::string pool2, name2;
  std::string const dir2 = exportable_dir("restart2", pool2, name2);
  std::string second;
  ASSERT_EQ(export_dir(dir2, Array{Value("127.0.0.1")}, second), 201);
  EXPECT_TRUE(ganesha_running());
  EXPECT_TRUE(nfs_listing_answers(dir2, 10));
  EXPECT_TRUE(nfs_listing_answers(dir, 10)) << "the stored exports come back with it";
  EXPECT_EQ(unexport(first), 204);
  EXPECT_EQ(unexport(second), 204);
}
