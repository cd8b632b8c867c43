// NFS datastores mounted for the "nas" transport, end to end: servant-side
// managers in this process ask, through the backup server stand-in, the agent
// program of their host, which runs the mount command line; the mount
// stand-in checks the export against ganesha and bind-mounts it. The
// datastore is the simulator's NAS datastore over ganesha's export.

#include "vmware/servant/mount_nfs_datastore_manager.h"

#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/ganesha_process.h"
#include "support/log_capture.h"
#include "support/mount_table.h"
#include "support/servant_requests.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace
{
  // The agent process is started with this id and endpoint() uses it as the default channel, so
  // the managers' requests reach that agent. A manager built with another id finds no agent.
  const char HOST_UUID[] = "nas-agent-host";

  // Compares at the start of each line only, so the prefix "mount " does not count a line such as
  // "umount -f -- /dir". A line shorter than the prefix compares unequal and is not counted.
  size_t lines_starting(const std::string &text, const std::string &prefix)
  {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, prefix.size(), prefix) == 0)
        ++count;
    return count;
  }

  // The server, NFS server, agent and simulator are static and started once for the suite, so
  // cases share them along with the command log. Each case makes its own managers, and the mounts
  // it takes must be released before it ends.
  class NAS_Transport_Test : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      export_dir_ = server_->root() + "/nfs/nas_ds";
      command_log_ = server_->root() + "/mount_commands.log";
      ASSERT_EQ(0, std::system(("mkdir -p '" + export_dir_ + "/vm1'").c_str()));
      // Written straight into the exported directory, so a case that reads this text through a
      // mount point knows that it sees the export and not an empty directory.
      write_file(export_dir_ + "/vm1/vm1-flat.vmdk", "flat extent of vm1");

      ganesha_ = new Ganesha_Process;
      ASSERT_TRUE(ganesha_->start({{export_dir_}})) << ganesha_->last_error();
      ASSERT_TRUE(ganesha_->wait_for_export(export_dir_));
      // The agent inherits the stand-in and the server's ports.
      use_nfs_mount_standin(*ganesha_, command_log_);

      std::string const conf = server_->root() + "/agent_svc.conf";
      // The stream is a temporary that closes at the end of this statement, so the configuration
      // is complete on disk before the agent is started with it.
      std::ofstream(conf) << "dynamic vmware.mount.datastore JSON_RPC_Handler * " << VMWARE_PROTECT_LIBRARY
                          << ":_make_JSON_RPC_VMware_Mount_NFS_Handler() active\n";
      agent_ = new Agent_Process(*server_, HOST_UUID, conf);
      ASSERT_TRUE(agent_->start()) << agent_->last_error();

      Vcsim_Options options;
      options.machines = 1;
      sim_ = new Vcsim_Process(options);
      ASSERT_TRUE(sim_->start()) << sim_->last_error();
      auto ws = vcsim_test::login(*sim_);
      json_spirit::Array hosts;
      // A NAS datastore is added to a particular host, so the host list is fetched first and the
      // first entry's moid is used.
      ASSERT_TRUE(ws->get_hosts(hosts, nullptr));
      NAS_Datastore nas;
      nas.host = "127.0.0.1";
      nas.mountpoint = export_dir_;
      nas.datastore_name = "nas_ds";
      ASSERT_TRUE(ws->add_nas_datastore(hosts.at(0).get_obj().at("moid").get_str(), nas, nas_moid_));
      std::map<std::string, std::string> datastores;
      json_spirit::Array rows;
      // This datastore is not an NFS one. Its moid serves the case in which a mount has to be
      // refused before the agent is asked.
      ASSERT_TRUE(ws->get_datastore_list("", "", rows, "LocalDS_0"));
      local_moid_ = rows.at(0).get_obj().at("moid").get_str();
    }

    static void TearDownTestSuite()
    {
      // The agent goes first, then the mounts, then the servers behind them. server_ has to be
      // last because its root() names the tree to detach. Deleting a pointer that is still null,
      // after a set-up that stopped early, does nothing.
      delete agent_;
      agent_ = nullptr;
      // Whatever a failed case left mounted goes before the files under it.
      detach_mounts_under(server_->root());
      delete ganesha_;
      ganesha_ = nullptr;
      delete sim_;
      sim_ = nullptr;
      delete server_;
      server_ = nullptr;
    }

    void SetUp() override { vcsim_test::trust(*sim_); }

    static Backupd_Info endpoint(const std::string &channel = HOST_UUID)
    {
      return backupd_endpoint(*server_, channel);
    }

    // Each call makes a separate manager, which counts as a holder of its own. Destroying the
    // manager gives back the mounts it still holds, and the cases use reset() for that.
    static std::unique_ptr<Mount_NFS_Datastore_Manager> servant(const std::string &channel = HOST_UUID)
    {
      return std::make_unique<Mount_NFS_Datastore_Manager>(vcsim_test::login_for(*sim_), endpoint(channel));
    }

    static std::string commands() { return read_file(command_log_); }

    // The answer comes from opening the probe: on a read-only mount the open fails, and the stream
    // stays failed through the insertion. The unlink does no harm when no probe was made.
    static bool can_write(const std::string &dir)
    {
      std::string const probe = dir + "/written-by-servant";
      bool const written = static_cast<bool>(std::ofstream(probe) << "x");
      ::unlink(probe.c_str());
      return written;
    }

    static Backup_Server_Process *server_;
    static Ganesha_Process *ganesha_;
    static Agent_Process *agent_;
    static Vcsim_Process *sim_;
    static std::string export_dir_;
    static std::string command_log_;
    static std::string nas_moid_;
    static std::string local_moid_;
  };

  Backup_Server_Process *NAS_Transport_Test::server_ = nullptr;
  Ganesha_Process *NAS_Transport_Test::ganesha_ = nullptr;
  Agent_Process *NAS_Transport_Test::agent_ = nullptr;
  Vcsim_Process *NAS_Transport_Test::sim_ = nullptr;
  std::string NAS_Transport_Test::export_dir_;
  std::string NAS_Transport_Test::command_log_;
  std::string NAS_Transport_Test::nas_moid_;
  std::string NAS_Transport_Test::local_moid_;
}

TEST_F(NAS_Transport_Test, Two_Servants_Share_The_Mount_Until_Both_Released)
{
  // The log runs on through the whole suite. Remembering its text here lets substr(before.size())
  // cut out just the commands that this case caused.
  std::string const before = commands();
  auto backup_a = servant();
  auto backup_b = servant();
  std::string first, second, again;
  ASSERT_TRUE(backup_a->mount(nas_moid_, first, true));
  ASSERT_TRUE(backup_b->mount(nas_moid_, second, true));
  EXPECT_EQ(first, second);
  EXPECT_TRUE(is_mount_point(first));
  // The datastore's files under their datastore-relative paths, as VDDK's
  // "file" transport opens them.
  EXPECT_EQ("flat extent of vm1", read_file(first + "/vm1/vm1-flat.vmdk"));
  EXPECT_FALSE(can_write(first));
  // A second mount of the same datastore by one servant is answered from its cache.
  ASSERT_TRUE(backup_a->mount(nas_moid_, again, true));
  EXPECT_EQ(first, again);
  std::string const issued = commands().substr(before.size());
  // Three successful mount calls, two of them by backup_a, must have led to a single mount
  // command.
  EXPECT_EQ(1u, lines_starting(issued, "mount ")) << issued;
  // The space after the export path ends the operand, so a longer path that merely begins with
  // export_dir_ would not match.
  EXPECT_NE(std::string::npos, issued.find("mount -t nfs -o nosuid,nodev,noexec,ro -- 127.0.0.1:" + export_dir_ + " "));

  // The first servant ends: its mount is given back, the second still reads.
  backup_a.reset();
  EXPECT_TRUE(is_mount_point(first));
  EXPECT_EQ("flat extent of vm1", read_file(first + "/vm1/vm1-flat.vmdk"));
  EXPECT_TRUE(backup_b->umount(nas_moid_));
  EXPECT_FALSE(is_mount_point(first));
  // Releasing what is no longer held still reports success, and the count of one umount line below
  // shows that the repeated call ran no second command.
  EXPECT_TRUE(backup_b->umount(nas_moid_)) << "nothing left to release";
  EXPECT_EQ(1u, lines_starting(commands().substr(before.size()), "umount "));
}

TEST_F(NAS_Transport_Test, A_Restore_Gets_A_Writable_Mount_Beside_A_Backup_Read_Only_One)
{
  // A mount is shared only between requests of the same access mode. If the restore were handed
  // the backup's mount it could not write, and the reverse would let a backup change the
  // datastore.
  auto backup = servant();
  auto restore = servant();
  std::string readonly, writable;
  ASSERT_TRUE(backup->mount(nas_moid_, readonly, true));
  ASSERT_TRUE(restore->mount(nas_moid_, writable, false));
  EXPECT_NE(readonly, writable);
  EXPECT_FALSE(can_write(readonly));
  write_file(writable + "/vm1/restored.txt", "restored");
  // Read from the exported directory and not through the mount, which proves that the write
  // reached the export.
  EXPECT_EQ("restored", read_file(export_dir_ + "/vm1/restored.txt")) << "written to the datastore itself";
  ::unlink((export_dir_ + "/vm1/restored.txt").c_str());
  // Releasing one mode must leave the mount of the other in place, so the two are given back one
  // at a time and both mount points are checked in between.
  restore.reset();
  EXPECT_FALSE(is_mount_point(writable));
  EXPECT_TRUE(is_mount_point(readonly));
  backup.reset();
  EXPECT_FALSE(is_mount_point(readonly));
}

TEST_F(NAS_Transport_Test, A_Datastore_That_Is_Not_NFS_Sends_No_Request)
{
  std::string const before = commands();
  auto backup = servant();
  std::string dir;
  Log_Capture log;
  // Two different refusals are told apart by their log lines: a datastore that exists but is of
  // another kind, and a moid that the simulator does not know. Neither may add a line to the
  // command log.
  EXPECT_FALSE(backup->mount(local_moid_, dir, true));
  EXPECT_TRUE(log.contains(LM_ERROR, "Datastore " + local_moid_ + " is not NFS Datastore."));
  EXPECT_FALSE(backup->mount("datastore-404", dir, true));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get datastore info, moid: datastore-404"));
  EXPECT_EQ(before, commands());
  EXPECT_TRUE(backup->umount(local_moid_)) << "a datastore never mounted";
}

TEST_F(NAS_Transport_Test, Another_Hosts_Channel_Has_No_Agent)
{
  // The simulator login is good, so the datastore lookup succeeds and the failure comes from
  // notifying the agent. The log line shows this by naming the export that was looked up.
  auto backup = servant("some-other-host");
  std::string dir;
  Log_Capture log;
  EXPECT_FALSE(backup->mount(nas_moid_, dir, true));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to notify agent to mount 127.0.0.1:" + export_dir_));
}

TEST_F(NAS_Transport_Test, A_Manager_Without_A_vSphere_Session_Refuses)
{
  Log_Capture log;
  VMware_Login wrong = vcsim_test::login_for(*sim_);
  wrong.password = "wrong";
  wrong.retry_timeout = 0;
  // A failed login does not stop construction. The manager exists but has no session, so both
  // calls below return false, even umount, which returns true for a datastore never mounted when
  // there is a session.
  Mount_NFS_Datastore_Manager backup(wrong, endpoint());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init mount nfs manager, login vSphere error."));
  std::string dir;
  EXPECT_FALSE(backup.mount(nas_moid_, dir, true));
  EXPECT_FALSE(backup.umount(nas_moid_));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "Unexpected error in"));
}
