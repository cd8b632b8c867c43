// A backup job run by the agent program with the real backup servant, looked
// at from outside as another user of the machine would: the access keys and
// the installation's password key appear on
// no command line and in no environment of the agent or of any process it
// starts, in no line it prints and in no file the run leaves; the files the
// run makes are its user's, and others cannot change them or read them.

#include "backup_servant_fixture.h"

#include "runtime/password_cipher.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/test_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;

namespace fs = std::filesystem;

namespace
{
  // The parent of each process of the machine.
  std::map<pid_t, pid_t> parents()
  {
    std::map<pid_t, pid_t> of;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec))
    {
      std::string const stat = read_file(it->path().string() + "/stat");
      size_t const name_end = stat.rfind(')');
      if (name_end == std::string::npos || name_end + 4 >= stat.size())
        continue;
      pid_t const pid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
      // ") S PPID ..."
      pid_t const parent = static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', name_end + 2) + 1));
      of[pid] = parent;
    }
    return of;
  }

  // root and every process below it.
  std::vector<pid_t> process_tree(pid_t root)
  {
    std::map<pid_t, pid_t> const of = parents();
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
      for (const auto &entry : of)
        if (entry.second == tree[i])
          tree.push_back(entry.first);
    return tree;
  }

  struct Secret
  {
    const char *what;
    std::string value;
  };
}

class Job_Secrets : public Backup_Servant_Test
{
protected:
  static std::string next_component()
  {
    static int runs = 0;
    return "secrets" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
  }
};

TEST_F(Job_Secrets, no_secret_shows_on_a_command_line_an_environment_a_log_or_a_file_others_may_read)
{
  VMware_Login const endpoint = login();
  std::string const credentials =
    server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username, endpoint.password,
                          endpoint.ssl);
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::string const host_uuid = uuid_string();
  std::string password_key;
  ASSERT_TRUE(read_password_key(password_key));
  // The shared simulator's password is a short word found in ordinary
  // text: the keys, long and random, are what is looked for.
  std::vector<Secret> const secrets = {
    {"the server's access key", server_->access_key()},
    {"the agent's access key", server_->host_key(host_uuid)},
    {"the installation's password key", password_key},
  };
  for (const Secret &secret : secrets)
    ASSERT_GE(secret.value.size(), 16u) << secret.what << " is too short to be told from other text";

  Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, next_component(), Agent_Job_Run::BACKUP_JOB);
  agent.host_uuid(host_uuid);
  agent.serve_restores(SERVANT_HOST_PROGRAM);
  agent.servant_service("dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
                        ":_make_VMware_Backup_Servant_Handler() active");
  Object const definition = agent_backup_definition("backup seen from outside", credentials, source.vm_name);

  // What each process of the run showed, by pid: its command line and
  // environment as any user reads them from /proc.
  std::map<pid_t, std::string> shown;
  std::set<pid_t> servants;
  std::string output;
  int const code = agent.run(definition, output, [&](pid_t agent_pid) {
    for (pid_t pid : process_tree(agent_pid))
    {
      std::string const base = "/proc/" + std::to_string(pid);
      std::string const cmdline = read_file(base + "/cmdline");
      if (cmdline.empty())
        continue;
      shown[pid] = cmdline + "\n" + read_file(base + "/environ");
      if (pid != agent_pid)
        servants.insert(pid);
    }
  });
  ASSERT_FALSE(agent.timed_out());
  EXPECT_EQ(code, 0) << output;
  EXPECT_FALSE(servants.empty()) << "no process the agent started was seen";
  for (const auto &process : shown)
    for (const Secret &secret : secrets)
      EXPECT_EQ(process.second.find(secret.value), std::string::npos)
          << "process " << process.first << " shows " << secret.what << ":\n" << process.second;
  for (const Secret &secret : secrets)
    EXPECT_EQ(output.find(secret.value), std::string::npos) << "the agent's output shows " << secret.what;

  // What the run left under the agent's component: progress and activity
  // records, settings for VDDK, its cache; and the pool's new files.
  std::string const root = server_->root();
  std::vector<std::string> const tops = {root + "/var/opt/quorvan/kestrum3/" + agent.component(),
                                         root + "/var/cache/quorvan/kestrum3",
                                         root + "/var/opt/quorvan/kestrum3/backupd"};
  size_t files = 0;
  for (const std::string &top : tops)
  {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0)
        continue; // gone meanwhile
      std::string const path = it->path().string();
      EXPECT_EQ(st.st_uid, ::geteuid()) << path;
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path << " may be changed by others";
      if (!S_ISREG(st.st_mode))
        continue;
      ++files;
      EXPECT_EQ(st.st_mode & S_IROTH, 0u) << path << " may be read by others";
      // A pool's files hold the guest's own bytes, where any short text
      // may turn up.
      if (path.find("/pools/") != std::string::npos)
        continue;
      std::string const text = read_file(path);
      for (const Secret &secret : secrets)
        EXPECT_EQ(text.find(secret.value), std::string::npos) << path << " holds " << secret.what;
    }
  }
  EXPECT_GT(files, 0u);
}
