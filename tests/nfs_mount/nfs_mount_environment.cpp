/*
 * Sets up a directory tree and one NFS server before the first test of the program runs, and
 * removes both after the last. A global gtest environment, registered during static
 * initialization, does the work and fills the paths that the tests read through exports().
 * server() may be called only between its SetUp and TearDown, as the pointer is null outside them.
 */
#include "nfs_mount_fixture.h"

#include "identity/host_manager.h"

#include <unistd.h>

#include <cstdlib>

namespace nfs_mount_test
{
  namespace
  {
    Ganesha_Process *the_server = nullptr;

    class NFS_Environment : public ::testing::Environment
    {
    public:
      void SetUp() override
      {
        Exports &e = exports();
        e.root = std::string(TEST_BINARY_DIR) + "/nfs_mount_root/" + std::to_string(getpid());
        e.writable = e.root + "/exports/datastore";
        e.readonly = e.root + "/exports/readonly";
        e.foreign = e.root + "/exports/foreign";
        e.command_log = e.root + "/mount_commands.log";
        std::string const mk = "rm -rf '" + e.root + "' && mkdir -p '" + e.writable + "' '" + e.readonly + "' '" +
                               e.foreign + "'";
        ASSERT_EQ(0, std::system(mk.c_str()));
        write_file(e.writable + "/disk-flat.vmdk", "flat extent");
        write_file(e.readonly + "/seed.txt", "seed");
        // Set before any test runs, so the code under test puts its files below this tree.
        setenv("KESTRUM_INSTALL_ROOT", (e.root + "/install").c_str(), 1);

        the_server = new Ganesha_Process;
        Ganesha_Process::Export foreign;
        foreign.path = e.foreign;
        foreign.clients = {"127.0.0.2"};
        Ganesha_Process::Export readonly;
        readonly.path = e.readonly;
        readonly.readonly = true;
        // The three exports differ in access: read-write, read-only, and limited to a client
        // address that the tests do not mount from.
        ASSERT_TRUE(the_server->start({{e.writable}, readonly, foreign})) << the_server->last_error();
        ASSERT_TRUE(the_server->wait_for_export(e.writable)) << "export does not answer";
        use_nfs_mount_standin(*the_server, e.command_log);
        // The handler compares a request's channel with this host id, so it must match the tests'
        // OWN_CHANNEL.
        Host_Manager::instance()->set("agent-host-uuid", "agent-access-key", "", false);
      }

      void TearDown() override
      {
        // Mounts a failed case left behind go before the files under them.
        detach_mounts_under(exports().root + "/");
        delete the_server;
        the_server = nullptr;
        std::string const rm = "rm -rf '" + exports().root + "'";
        if (std::system(rm.c_str()) != 0)
          std::fprintf(stderr, "could not remove %s\n", exports().root.c_str());
      }
    };

    ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new NFS_Environment);
  }

  Exports &exports()
  {
    // Built on first use, so it is ready however early it is called.
    static Exports e;
    return e;
  }

  Ganesha_Process &server()
  {
    return *the_server;
  }
}
