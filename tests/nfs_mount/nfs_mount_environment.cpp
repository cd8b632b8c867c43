#include "nfs_mount_fixture.h"

#include "identity/host_manager.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdlib>

namespace nfs_mount_test
{
  namespace
  {
    Ganesha_Process *the_server = nullptr;

    // Deepest first, so that stacked mounts come off one by one.
    std::vector<std::string> mount_points_under(const std::string &root)
    {
      std::vector<std::string> found;
      std::ifstream table("/proc/self/mountinfo");
      std::string line;
      while (std::getline(table, line))
      {
        std::istringstream fields(line);
        std::string id, parent, device, mounted_root, mount_point;
        if (fields >> id >> parent >> device >> mounted_root >> mount_point &&
            mount_point.compare(0, root.size() + 1, root + "/") == 0)
          found.push_back(mount_point);
      }
      std::reverse(found.begin(), found.end());
      return found;
    }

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
        setenv("KESTRUM_INSTALL_ROOT", (e.root + "/install").c_str(), 1);

        the_server = new Ganesha_Process;
        Ganesha_Process::Export foreign;
        foreign.path = e.foreign;
        foreign.clients = {"127.0.0.2"};
        Ganesha_Process::Export readonly;
        readonly.path = e.readonly;
        readonly.readonly = true;
        ASSERT_TRUE(the_server->start({{e.writable}, readonly, foreign})) << the_server->last_error();
        ASSERT_TRUE(the_server->wait_for_export(e.writable)) << "export does not answer";
        use_nfs_mount_standin(*the_server, e.command_log);
        Host_Manager::instance()->set("agent-host-uuid", "agent-access-key", "", false);
      }

      void TearDown() override
      {
        // Mounts a failed case left behind go before the files under them.
        for (const std::string &dir : mount_points_under(exports().root))
          ::umount2(dir.c_str(), MNT_DETACH);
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
    static Exports e;
    return e;
  }

  Ganesha_Process &server()
  {
    return *the_server;
  }
}
