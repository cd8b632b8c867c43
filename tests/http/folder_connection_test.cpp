// Several datastore files moved over one session go over one connection,
// and a connection the server closed between two files is opened again.

#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"

#include "support/tcp_relay.h"
#include "support/test_files.h"
#include "support/vcsim_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// The datastore each transfer names, on the vCenter endpoint as well as on the ESXi one.
const char *const DATASTORE = "LocalDS_0";

struct Endpoint_Case
{
  const char *name;
  bool esx; // the shared ESXi host speaks plain HTTP, the vCenter TLS
};

class Folder_Connection : public ::testing::TestWithParam<Endpoint_Case>
{
protected:
  void SetUp() override
  {
    // The relay stands between the client and the simulator, and its accept count is how the tests
    // see the number of connections opened.
    Vcsim_Process &sim = this->sim();
    ASSERT_TRUE(sim.running()) << sim.last_error();
    relay_.reset(new TCP_Relay(sim.port()));
    ASSERT_TRUE(relay_->start()) << relay_->last_error();
    // The client dials the relay's port but meets the simulator's certificate, so the thumbprint
    // is registered under the relay's port. The plain HTTP endpoint has none to register.
    if (sim.ssl())
      VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(relay_->port()),
                                                      sim.thumbprint());
    // The result of mkdir is not checked: the directory may exist from an earlier run, and a real
    // failure shows up in mkdtemp below.
    std::string pattern = std::string(TEST_BINARY_DIR) + "/tmp";
    ::mkdir(pattern.c_str(), 0755);
    pattern += "/folder_connection_XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(nullptr, ::mkdtemp(name.data()));
    local_dir_ = name.data();
  }

  void TearDown() override
  {
    // gtest runs TearDown even after a fatal failure in SetUp; the name is then still empty and
    // there is nothing to delete.
    if (!local_dir_.empty())
      std::system(("rm -rf '" + local_dir_ + "'").c_str());
  }

  Vcsim_Process &sim() { return GetParam().esx ? Vcsim_Process::shared_esx() : Vcsim_Process::shared_vcenter(); }
  std::string dc_path() { return GetParam().esx ? "ha-datacenter" : "DC0"; }

  VMware_Login login()
  {
    // Host and credentials are the simulator's, the port is the relay's, so relay_ must be started
    // before this is called.
    return VMware_Login(sim().host().c_str(), static_cast<uint16_t>(relay_->port()), sim().username().c_str(),
                        sim().password().c_str(), sim().ssl(), 6);
  }

  std::unique_ptr<TCP_Relay> relay_;
  std::string local_dir_;
};

TEST_P(Folder_Connection, FilesOfOneSessionShareOneConnection)
{
  VMware_Login const endpoint = login();
  // Starts empty and is handed to each transfer below; it carries the open connection from one
  // file to the next.
  HTTP_Session_var session;
  for (int i = 0; i < 3; ++i)
  {
    std::string const local = local_dir_ + "/up" + std::to_string(i);
    write_file(local, "file " + std::to_string(i) + "\n");
    ASSERT_TRUE(http_file_access(session, endpoint, "connection" + std::to_string(i) + ".txt", local, dc_path(),
                                 DATASTORE, false));
  }
  for (int i = 0; i < 3; ++i)
  {
    std::string const local = local_dir_ + "/down" + std::to_string(i);
    ASSERT_TRUE(http_file_access(session, endpoint, "connection" + std::to_string(i) + ".txt", local, dc_path(),
                                 DATASTORE, true));
    EXPECT_EQ("file " + std::to_string(i) + "\n", read_file(local));
  }
  // Three uploads and three downloads make six transfers, all over the one accepted connection.
  EXPECT_EQ(1, relay_->accepted());

  // A server that closed the idle connection gets a new one.
  relay_->cut_all();
  std::string const local = local_dir_ + "/again";
  ASSERT_TRUE(http_file_access(session, endpoint, "connection0.txt", local, dc_path(), DATASTORE, true));
  EXPECT_EQ("file 0\n", read_file(local));
  // The count runs on from the start of the test: one connection before the cut and one opened
  // after it.
  EXPECT_EQ(2, relay_->accepted());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Folder_Connection,
                         ::testing::Values(Endpoint_Case{"vcenter_tls", false}, Endpoint_Case{"esx_http", true}),
                         [](const ::testing::TestParamInfo<Endpoint_Case> &info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // which limits what Endpoint_Case::name may hold.
                           return std::string(info.param.name);
                         });
}
