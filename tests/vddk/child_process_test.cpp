// A process of its own, as a servant is started: it takes the release from
// VDDK_VERSION and the library's settings from the parameter file named by
// VDDK_CONNECT_PARAMS, then reads the disk through VDDK_Handle.

#include "vddk_fixture.h"

#include "vmware/servant/vddk_connection.h"
#include "vmware/servant/vddk_handle.h"
#include "vmware/servant/vddk_session.h"
#include "vmware/common/vmware_tls_trust.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// POSIX leaves the declaration of environ to the program.
extern char **environ;

namespace
{
const char *const CHILD_FLAG = "KESTRUM_VDDK_CHILD_TEST";

// An unset variable and an empty one give the same result, which is why the child flag needs a
// non-empty value.
std::string env(const char *name)
{
  const char *value = ::getenv(name);
  return value != nullptr ? value : "";
}

// Runs this test executable again with only the child's case and the given
// environment added; its exit status.
int run_child(const std::vector<std::string> &variables)
{
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry)
  {
    // The two variables are dropped so that the child can't inherit the datastore map or knobs of
    // the parent and must get its map from the parameter file. 27 and 19 are the lengths of the
    // two prefixes, including the equals sign.
    std::string const text = *entry;
    if (text.compare(0, 27, "KESTRUM_VDDK_DATASTORE_MAP=") != 0 && text.compare(0, 19, "KESTRUM_VDDK_KNOBS=") != 0)
      environment.push_back(text);
  }
  environment.insert(environment.end(), variables.begin(), variables.end());
  // These pointers lead into the strings of environment, which must not change until the spawn is
  // done.
  std::vector<char *> envp;
  for (std::string &text : environment)
    envp.push_back(&text[0]);
  envp.push_back(nullptr);
  // /proc/self/exe names the running test binary whatever the working directory is, and the filter
  // limits the child to one case.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=VDDK_Servant_Process.ReadsInTheChild";
  char *argv[] = {&self[0], &filter[0], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0)
    return -1;
  int status = 0;
  // A child killed by a signal has no exit status, so it counts as -1 and can't pass for a clean
  // exit.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}
}

// In the child both steps are skipped: the disk and the simulator belong to the parent, and SetUp
// would write the disk again while the parent's test is using it.
class VDDK_Servant_Process : public VDDK_Disk_Test
{
protected:
  void SetUp() override
  {
    if (env(CHILD_FLAG).empty())
      VDDK_Disk_Test::SetUp();
  }
  void TearDown() override
  {
    if (env(CHILD_FLAG).empty())
      VDDK_Disk_Test::TearDown();
  }
};

TEST_F(VDDK_Servant_Process, AChildLoadsTheReleaseAndItsParameterFile)
{
  if (!env(CHILD_FLAG).empty())
    GTEST_SKIP();
  ASSERT_TRUE(stand_in_->map_datastores(sim()));
  std::string const params = vddk_test::test_dir("vddk-connect-params");
  ASSERT_TRUE(prepare_vddk_params(params.c_str(), 0, 0));
  // Append mode keeps the settings that prepare_vddk_params has just written.
  std::ofstream(params, std::ios::app) << "kestrum.datastoreMap = " << stand_in_->map_path() << "\n";
  EXPECT_EQ(0, run_child({std::string(CHILD_FLAG) + "=1", "VDDK_VERSION=8.0", "VDDK_CONNECT_PARAMS=" + params,
                          "CHILD_HOST=" + sim().host(), "CHILD_PORT=" + std::to_string(sim().port()),
                          "CHILD_THUMBPRINT=" + sim().thumbprint(), "CHILD_USER=" + sim().username(),
                          "CHILD_PASSWORD=" + sim().password(), "CHILD_VM=" + machine_.uuid,
                          "CHILD_DISK=" + machine_.disk_name, "CHILD_FLAT=" + flat_path_of(machine_.descriptor)}));
}

TEST_F(VDDK_Servant_Process, ReadsInTheChild)
{
  if (env(CHILD_FLAG).empty())
    GTEST_SKIP() << "runs only in the child process";
  VM_Version version;
  ASSERT_TRUE(version.parse(nullptr));
  ASSERT_TRUE(api_wrapper_init(version));
  VMware_Login const login(env("CHILD_HOST").c_str(), static_cast<uint16_t>(std::stoi(env("CHILD_PORT"))),
                           env("CHILD_USER").c_str(), env("CHILD_PASSWORD").c_str(), true, 6);
  // Set before the session is made, because the VDDK_Session constructor already verifies the
  // certificate.
  VMware_TLS_Trust::instance()->expect_thumbprint(login.host, login.port, env("CHILD_THUMBPRINT"));
  {
    // The inner scope releases handle, connection and session before api_wrapper_fini unloads the
    // library they use.
    auto session = std::make_shared<VDDK_Session>(login, version);
    VDDK_Connection_var connection = session->open(env("CHILD_VM").c_str(), true, 0, "hotadd:nbd");
    ASSERT_TRUE(connection);
    VDDK_Handle_var handle = connection->open(env("CHILD_DISK").c_str(), 4);
    ASSERT_TRUE(handle);
    // The parent passes the flat file's path, so the child compares with the bytes on disk and
    // takes the sector count from the file size.
    std::string const expected = read_file(env("CHILD_FLAT"));
    std::vector<uint8_t> buffer(expected.size());
    ASSERT_TRUE(handle->read(0, expected.size() / 512, buffer.data()));
    // char may be signed, so the file's bytes are cast before they are compared with uint8_t
    // values.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  }
  EXPECT_TRUE(api_wrapper_fini());
}
