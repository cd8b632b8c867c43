/*
 * Runs one backup server process for the whole test executable and wraps its HTTP interface in
 * free functions that tests call. A global gtest environment starts the server before the first
 * test and deletes it after the last, and the functions here reach it through server(). Creating
 * calls hand back the identifiers that later calls take: a pool name leads to snapshots and
 * filesystems, and a directory leads to an export and its uuid. The NFS checks go past the HTTP
 * interface and list the export with an outside client.
 */
#include "storage_server_fixture.h"

#include "runtime/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Null outside the environment's SetUp and TearDown, and server() dereferences it unchecked, so
  // the helpers belong in test bodies, not in static initialisers.
  Backup_Server_Process *process = nullptr;

  // Registered by a namespace-scope initialiser, so linking this source in is enough to get the
  // server. gtest owns the registered object, which is why nothing here deletes it.
  class Server_Environment : public ::testing::Environment
  {
  public:
    void SetUp() override
    {
      process = new Backup_Server_Process();
      ASSERT_TRUE(process->start()) << process->last_error();
    }
    void TearDown() override
    {
      delete process;
      process = nullptr;
    }
  };

  ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Server_Environment());

  std::string pools_path(const std::string &pool)
  {
    return "/q4/r/v2/pools/" + pool;
  }
}

namespace storage_server_test
{
  Backup_Server_Process &server()
  {
    return *process;
  }

  std::string make_pool(const std::string &tag, std::string &pool)
  {
    // current_test_info() is null outside a running test. Test "Mounts" with tag "a" gives
    // "pool-Mounts-a", so two pools in one test need different tags.
    pool = std::string("pool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + tag;
    Value answer;
    Value const body(Object{{"uuid", pool}});
    EXPECT_EQ(server().request("POST", "/q4/r/v2/pools", &body, &answer), 201);
    const Value &dir = member(answer, "data_dir");
    // An answer without a string here becomes an empty result; the EXPECT above records a wrong
    // status but lets the test go on.
    return dir.type() == json_spirit::str_type ? dir.get_str() : std::string();
  }

  std::string snapshot(const std::string &pool)
  {
    Value answer;
    EXPECT_EQ(server().request("POST", pools_path(pool) + "/snapshots", nullptr, &answer), 201);
    const Value &id = member(answer, "id");
    return id.type() == json_spirit::str_type ? id.get_str() : std::string();
  }

  int create_filesystem(const std::string &pool, const std::string &name, const std::string &snapshot_id)
  {
    // The snapshot_id member is left out altogether for an empty id, rather than sent as an empty
    // string.
    Object body{{"name", name}};
    if (!snapshot_id.empty())
      body["snapshot_id"] = Value(snapshot_id);
    Value const value(body);
    return server().request("POST", pools_path(pool) + "/filesystems", &value, nullptr);
  }

  std::string filesystem_dir(const std::string &pool, const std::string &name)
  {
    return server().root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + pool + "/filesystems/" + name;
  }

  int filesystem_action(const std::string &pool, const std::string &name, const std::string &action)
  {
    return server().request("POST", pools_path(pool) + "/filesystems/" + name + "/" + action, nullptr, nullptr);
  }

  int delete_filesystem(const std::string &pool, const std::string &name)
  {
    return server().request("DELETE", pools_path(pool) + "/filesystems/" + name, nullptr, nullptr);
  }

  int export_dir(const std::string &dir, const Array &clients, std::string &uuid, const std::string &pseudo)
  {
    Object body{{"path", dir}, {"clients", clients}};
    if (!pseudo.empty())
      body["pseudo"] = Value(pseudo);
    Value const value(body);
    Value answer;
    int const status = server().request("POST", "/q4/r/v2/nfs/exports", &value, &answer);
    const Value &made = member(answer, "uuid");
    // Overwritten on refusal too, so a uuid from an earlier export can't be mistaken for this
    // one's.
    uuid = made.type() == json_spirit::str_type ? made.get_str() : std::string();
    return status;
  }

  int unexport(const std::string &uuid)
  {
    return server().request("DELETE", "/q4/r/v2/nfs/exports/" + uuid, nullptr, nullptr);
  }

  Array rows(const std::string &path)
  {
    Value answer;
    EXPECT_EQ(server().request("GET", path, nullptr, &answer), 200) << path;
    const Value &list = member(answer, "rows");
    return list.type() == json_spirit::array_type ? list.get_array() : Array();
  }

  // The last try stands outside the loop so that no sleep follows it: 3 attempts sleep twice, one
  // second in all. An attempts value of 1 or less still asks once.
  bool nfs_listing_answers(const std::string &dir, int attempts)
  {
    for (int attempt = 1; attempt < attempts; ++attempt)
    {
      if (nfs_listing_answers_once(dir))
        return true;
      ::usleep(500 * 1000);
    }
    return nfs_listing_answers_once(dir);
  }

  bool nfs_listing_answers_once(const std::string &dir)
  {
    Value info;
    server().request("GET", "/q4/r/v2/nfs/server", nullptr, &info);
    std::string const url = "nfs://127.0.0.1" + dir + "?nfsport=" + std::to_string(member(info, "nfs_port").get_int()) +
                            "&mountport=" + std::to_string(member(info, "mount_port").get_int());
    int status = 0;
    std::string output;
    // The exit code is looked at only when subprocess() succeeded; the collected output is kept
    // for the message below.
    bool const listed = subprocess({"nfs-ls", url}, status, [&output](const std::string &line) { output += line + "\n"; }) &&
                        subprocess_exit_code(status) == 0;
    if (!listed)
      std::fprintf(stderr, "nfs-ls %s: %s", url.c_str(), output.c_str());
    return listed;
  }

  std::string ganesha_dir()
  {
    return server().root() + "/var/opt/quorvan/kestrum3/backupd/nfs/" + std::to_string(server().pid());
  }
}
