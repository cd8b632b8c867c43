// What the module trusts is what the installation configures, nothing of the
// system's store: a server whose certificate an authority of the system store
// signed is refused while the installation's "ca_file" names another, by the
// SOAP session, the tagging client and datastore transfers alike. The trust
// follows the installation's settings file when it changes.

#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/vcsim_process.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include "runtime/install_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char *const DATASTORE = "LocalDS_0";

bool run(const std::string &command)
{
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Throwaway authorities and a server certificate for 127.0.0.1, made with
// the openssl program in a directory of their own.
struct Test_Pki
{
  std::string dir;
  std::string system_ca;       // stands in for an authority of the system store
  std::string installation_ca; // the authority the installation names
  std::string server_cert;     // signed by system_ca only
  std::string server_key;

  bool make()
  {
    std::string pattern = std::string(TEST_BINARY_DIR) + "/tmp";
    ::mkdir(pattern.c_str(), 0755);
    pattern += "/system_store_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
      return false;
    dir = name.data();
    system_ca = dir + "/system-ca.pem";
    installation_ca = dir + "/installation-ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    std::string const ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_file(dir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    return run("openssl req -x509 -days 2" + ec + " -subj /CN=System-Test-CA -keyout " + dir +
               "/system-ca.key -out " + system_ca) &&
           run("openssl req -x509 -days 2" + ec + " -subj /CN=Installation-Test-CA -keyout " + dir +
               "/installation-ca.key -out " + installation_ca) &&
           run("openssl req -new" + ec + " -subj /CN=127.0.0.1 -keyout " + server_key + " -out " + dir +
               "/server.csr") &&
           run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + system_ca + " -CAkey " + dir +
               "/system-ca.key -CAcreateserial -extfile " + dir + "/server.ext -out " + server_cert);
  }

  ~Test_Pki()
  {
    if (!dir.empty())
      run("rm -rf '" + dir + "'");
  }
};

enum Configured_Trust
{
  INSTALLATION_CA, // ca_file names the installation's authority
  SYSTEM_CA_NAMED, // ca_file names the authority that signed the server
  PINNED           // the server's thumbprint, ca_file as INSTALLATION_CA
};

struct Trust_Case
{
  const char *name;
  Configured_Trust trust;
  bool accepted;
};

class System_Store : public ::testing::TestWithParam<Trust_Case>
{
protected:
  static void SetUpTestSuite()
  {
    pki_ = new Test_Pki;
    ASSERT_TRUE(pki_->make()) << "the openssl program could not make the test certificates";
    // OpenSSL's default paths: what gSOAP and a default context load.
    ::setenv("SSL_CERT_FILE", pki_->system_ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", pki_->dir.c_str(), 1);
    Vcsim_Options options;
    options.extra_args = {"-cert", pki_->server_cert, "-key", pki_->server_key};
    sim_ = new Vcsim_Process(options);
    ASSERT_TRUE(sim_->start()) << sim_->last_error();
  }

  static void TearDownTestSuite()
  {
    delete sim_;
    sim_ = nullptr;
    delete pki_;
    pki_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  void TearDown() override
  {
    VMware_TLS_Trust::instance()->ca_file(VMware_TLS_Trust::DEFAULT_CA_FILE);
    VMware_TLS_Trust::instance()->forget_thumbprints();
  }

  static VMware_Login login()
  {
    return VMware_Login(sim_->host().c_str(), static_cast<uint16_t>(sim_->port()), sim_->username().c_str(),
                        sim_->password().c_str(), true, 6);
  }

  static void configure(Configured_Trust trust)
  {
    VMware_TLS_Trust *settings = VMware_TLS_Trust::instance();
    settings->forget_thumbprints();
    settings->ca_file(trust == SYSTEM_CA_NAMED ? pki_->system_ca : pki_->installation_ca);
    if (trust == PINNED)
      settings->expect_thumbprint(sim_->host(), sim_->port(), sim_->thumbprint());
  }

  static Test_Pki *pki_;
  static Vcsim_Process *sim_;
};

Test_Pki *System_Store::pki_ = nullptr;
Vcsim_Process *System_Store::sim_ = nullptr;

bool datastore_download(const Vcsim_Process &sim, const VMware_Login &login, const std::string &local)
{
  write_file(sim.datastore_dir(DATASTORE) + "/trust.txt", "trusted\n");
  return http_file_access(login, "trust.txt", local, "DC0", DATASTORE, true) && read_file(local) == "trusted\n";
}
}

TEST_P(System_Store, OnlyTheConfiguredTrustIsAccepted)
{
  configure(GetParam().trust);
  Log_Capture log;
  sim_->reset_call_counts();
  {
    WebService_Util ws(login());
    EXPECT_EQ(GetParam().accepted, ws.login_status()) << log.dump();
  }
  if (!GetParam().accepted)
    EXPECT_EQ(0, sim_->call_count("Login"));

  Automation_RESTful_Client tagging(login(), VM_Version(6, 5));
  EXPECT_EQ(GetParam().accepted, tagging.connected()) << log.dump();

  std::string const local = pki_->dir + "/downloaded.txt";
  ::unlink(local.c_str());
  EXPECT_EQ(GetParam().accepted, datastore_download(*sim_, login(), local)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Trust, System_Store,
    ::testing::Values(Trust_Case{"system_authority_not_configured", INSTALLATION_CA, false},
                      Trust_Case{"system_authority_named_by_ca_file", SYSTEM_CA_NAMED, true},
                      Trust_Case{"pinned_thumbprint", PINNED, true}),
    [](const ::testing::TestParamInfo<Trust_Case> &info) { return std::string(info.param.name); });

// The installation's settings file is read again when it changes: a running
// process trusts what the file says now.
class System_Store_Settings : public System_Store
{
};

TEST_F(System_Store_Settings, FileChangesAreFollowed)
{
  std::string const root = pki_->dir + "/root";
  std::string const settings = root + VMware_TLS_Trust::SETTINGS_FILE;
  ASSERT_TRUE(run("mkdir -p '" + settings.substr(0, settings.rfind('/')) + "'"));
  const char *const saved_root = std::getenv("KESTRUM_INSTALL_ROOT");
  std::string const saved = saved_root != nullptr ? saved_root : "";
  ::setenv("KESTRUM_INSTALL_ROOT", root.c_str(), 1);

  auto write_settings = [&](const std::string &text) {
    // A new file each time, as an installation tool replaces it.
    write_file(settings + ".new", text);
    ::rename((settings + ".new").c_str(), settings.c_str());
  };
  auto logs_in = [] {
    WebService_Util ws(login());
    return ws.login_status();
  };

  write_settings("ca_file " + pki_->installation_ca + "\n");
  EXPECT_FALSE(logs_in());
  write_settings("ca_file " + pki_->system_ca + "\n");
  EXPECT_TRUE(logs_in());
  write_settings("ca_file " + pki_->installation_ca + "\nthumbprint 127.0.0.1:" + std::to_string(sim_->port()) +
                 " " + sim_->thumbprint() + "\n");
  EXPECT_TRUE(logs_in());
  // A file that cannot be read keeps the trust in force.
  write_settings("ca_file\n");
  EXPECT_TRUE(logs_in());
  // Without the file, the defaults: the system's bundle, which does not hold
  // the test authority.
  ::unlink(settings.c_str());
  EXPECT_FALSE(logs_in());

  if (saved_root != nullptr)
    ::setenv("KESTRUM_INSTALL_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("KESTRUM_INSTALL_ROOT");
  VMware_TLS_Trust::instance(); // back to the build's settings
}
