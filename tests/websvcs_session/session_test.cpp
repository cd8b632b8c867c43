// The vSphere session and call layer against the simulator: login over plain
// HTTP and verified TLS, the retry and re-login policy, task waiting.

#include "support/log_capture.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vmware_connect_params.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

using Access = WebService_Util_Test_Access;

namespace
{
// The password is a parameter of its own so a test can offer a wrong one while the host, port,
// user and TLS choice still follow the simulator. The overload below fills in the simulator's real
// password.
VMware_Login login_for(const Vcsim_Process &sim, const std::string &password)
{
  return VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()),
                      sim.username().c_str(), password.c_str(), sim.ssl(), 6);
}

VMware_Login login_for(const Vcsim_Process &sim)
{
  return login_for(sim, sim.password());
}

// Pins the simulator's certificate, as an installation pins its vCenter's.
void trust(const Vcsim_Process &sim)
{
  // A pin holds for one host and port, and it lives in the process-wide trust object, so it
  // outlasts the calling test until forget_thumbprints() removes it.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());
}

// Pins the certificate again on each call, because Session_Tls and the settings test forget the
// pins when they end. A test that took the shared simulator without this step could fail to verify
// it, depending on which tests ran before.
Vcsim_Process &vcenter()
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A
  // simulator that did not start is reported here, and the caller still gets its reference.
  EXPECT_TRUE(sim.running()) << sim.last_error();
  trust(sim);
  return sim;
}

// A view of every machine of the inventory; needs a session.
bool make_vm_view(WebService_Util &ws, _ns1__CreateContainerViewResponse &res)
{
  ns1__ServiceContent *content = Access::service_content(ws);
  ns1__CreateContainerViewRequestType req;
  req._USCOREthis = content->viewManager;
  req.container = content->rootFolder;
  req.type.push_back("VirtualMachine");
  // The machines sit below datacenters and folders, not directly in the root folder, so the view
  // has to descend to find them.
  req.recursive = true;
  return Access::create_container_view(ws, &req, res);
}

// Gets the machines in two calls: it creates a container view, then reads that view's "view"
// property. A failure of either gives an empty vector, so callers assert that it is not empty
// before they use front(). The vector copies pointers, not the references they point to.
std::vector<ns1__ManagedObjectReference *> all_vms(WebService_Util &ws)
{
  _ns1__CreateContainerViewResponse view;
  if (!make_vm_view(ws, view))
    return {};
  ns1__DynamicProperty property;
  if (!Access::get_dynamic_property(ws, view.returnval, "view", property))
    return {};
  // The property value arrives as a base type. The cast gives null for a missing value or one of
  // another type, and that too becomes an empty list.
  auto *morefs = dynamic_cast<ns1__ArrayOfManagedObjectReference *>(property.val);
  return morefs != nullptr ? morefs->ManagedObjectReference
                           : std::vector<ns1__ManagedObjectReference *>();
}

// A loopback port on which nothing listens.
int closed_port()
{
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the kernel to pick a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  // getsockname() reads this as the size of the buffer and writes back the size used, so it must
  // be set before the call.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without the conversion.
  return ntohs(address.sin_port);
}
}

// One endpoint to log in to and what the session should report about it.
struct Endpoint_Case
{
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores and
  // must be unique within the suite.
  const char *name;
  bool esx;
  bool expect_vcenter;
};

class Session_Login : public ::testing::TestWithParam<Endpoint_Case>
{
};

// Runs once for each endpoint case: logs in through the constructor, then checks the endpoint's
// kind and its version.
TEST_P(Session_Login, LogsInAndReadsTheEndpoint)
{
  Vcsim_Process &sim = GetParam().esx ? Vcsim_Process::shared_esx() : vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  EXPECT_EQ(GetParam().expect_vcenter, ws.is_vcenter());

  // 9.9 differs from the expected 6.5 in both numbers, so the checks below pass only if the call
  // really wrote the version.
  VM_Version version(9, 9);
  ASSERT_TRUE(ws.get_vsphere_version(version));
  EXPECT_EQ(6u, version.major_);
  EXPECT_EQ(5u, version.minor_);
  EXPECT_FALSE(version.build_.empty());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Session_Login,
                         ::testing::Values(Endpoint_Case{"vcenter_over_tls", false, true},
                                           Endpoint_Case{"esx_over_http", true, false}),
                         [](const ::testing::TestParamInfo<Endpoint_Case> &info) {
                           return std::string(info.param.name);
                         });

TEST(Session, NotLoggedInKnowsNothing)
{
  WebService_Util ws;
  VM_Version version(9, 9);
  EXPECT_FALSE(ws.login_status());
  EXPECT_FALSE(ws.is_vcenter());
  EXPECT_FALSE(ws.get_vsphere_version(version));
  // A failed query must leave the caller's version as it was: still the 9 set above.
  EXPECT_EQ(9u, version.major_);
}

// A host that would end or split the URL's authority is refused before
// anything is sent or any trust setting is looked up.
TEST(Session, HostsThatWouldChangeTheUrlAreRefused)
{
  const char *const bad_hosts[] = {
    "vc.example/evil",  "user@vc.example", "vc.example?x=1", "vc.example#frag", "vc example",
    "vc.example\t",     "vc.example\n",    " vc.example",    "vc.example\r\nHost: other",
    "attacker.example/@vc.example",
  };
  for (const char *host : bad_hosts)
  {
    // The capture has to exist before the session object, whose constructor already tries to log
    // in. A new one for each host keeps an earlier host's message from satisfying this check.
    Log_Capture log;
    WebService_Util ws(VMware_Login(host, 443, "user", "pass", true, 1));
    EXPECT_FALSE(ws.login_status()) << host;
    // The host is expected in the message exactly as given, control characters included. The
    // wording is the same for all entries, so "vc example" gets it too although it has no slash.
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to login: the host \"") + host + "\" holds a '/'"))
        << host << "\n" << log.dump();
    // An empty endpoint shows that the refusal came before a URL was built.
    EXPECT_EQ("", Access::endpoint(ws)) << host;
  }
}

// A long host is kept whole in the endpoint, never cut to a buffer's size.
TEST(Session, LongHostIsKeptWhole)
{
  std::string host;
  // Each label is 63 characters, the longest DNS allows, plus a dot: 40 * 64 = 2560, and 2567 with
  // the ending. The modulo brings label 26 back to 'a', so the characters stay lowercase letters.
  for (int label = 0; label < 40; ++label)
    host += std::string(63, static_cast<char>('a' + label % 26)) + ".";
  // The top-level name "invalid" is reserved and never resolves, so the login fails without
  // reaching a real host. The endpoint can still be examined afterwards.
  host += "invalid";
  ASSERT_GT(host.size(), 2048u);
  Log_Capture log;
  WebService_Util ws(VMware_Login(host.c_str(), 8443, "user", "pass", false, 1));
  EXPECT_FALSE(ws.login_status());
  EXPECT_EQ("http://" + host + ":8443/sdk", Access::endpoint(ws));
  EXPECT_FALSE(log.contains("holds a '/'"));
}

// login() on an object that is already logged in stores the new record and returns true without
// contacting the server. FailedReloginEndsTheCallAndTheSession builds on this to plant a bad
// password.
TEST(Session, SecondLoginSendsNothingAndOnlyReplacesTheRecord)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  // Reset after the first login, so the zero counts below speak of the second one only.
  sim.reset_call_counts();

  // The simulator would not know this password, so the true result also shows that it was not
  // checked against the server.
  VMware_Login other = login_for(sim, "another-password");
  EXPECT_TRUE(ws.login(other));
  EXPECT_EQ(0, sim.call_count("Login"));
  EXPECT_EQ(0, sim.call_count("RetrieveServiceContent"));
  EXPECT_EQ("another-password", Access::login_info(ws).password);
}

// A login record with exactly one empty field, and the log message that must name that field.
struct Precondition_Case
{
  const char *name;
  const char *host;
  const char *username;
  const char *password;
  const char *message;
};

class Session_Preconditions : public ::testing::TestWithParam<Precondition_Case>
{
};

TEST_P(Session_Preconditions, EmptyFieldFailsWithoutSending)
{
  // The cases use the port of a running simulator, so a request sent by mistake would be counted
  // there instead of going unseen.
  Vcsim_Process &sim = vcenter();
  sim.reset_call_counts();
  Log_Capture log;
  const Precondition_Case &c = GetParam();
  WebService_Util ws;
  EXPECT_FALSE(ws.login(VMware_Login(c.host, static_cast<uint16_t>(sim.port()), c.username,
                                     c.password, true, 6)));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, c.message)) << log.dump();
  EXPECT_FALSE(ws.login_status());
  // An empty map means that no operation of any name arrived, which is stricter than checking
  // Login alone.
  EXPECT_TRUE(sim.call_counts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Session_Preconditions,
    ::testing::Values(
        Precondition_Case{"host", "", "user", "pass", "login_info_.host is empty:\n"},
        Precondition_Case{"username", "127.0.0.1", "", "pass", "login_info_.username is empty:\n"},
        Precondition_Case{"password", "127.0.0.1", "user", "", "login_info_.password is empty:\n"}),
    [](const ::testing::TestParamInfo<Precondition_Case> &info) {
      return std::string(info.param.name);
    });

TEST(Session, WrongPasswordFailsAtOnceWithoutRetries)
{
  Vcsim_Process &sim = vcenter();
  sim.reset_call_counts();
  Log_Capture log;
  WebService_Util ws(login_for(sim, "wrong-password"));
  EXPECT_FALSE(ws.login_status());
  // Exactly one attempt: a refused password is not treated as a passing trouble, unlike the busy
  // fault in Session_Faults.
  EXPECT_EQ(1, sim.call_count("Login"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call Login, code=12"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to login 127.0.0.1:"));
  // No priority is given here, so the password may not appear in a line of any level.
  EXPECT_FALSE(log.contains("wrong-password")) << "the password reached a log line";
}

TEST(Session, DestructorLogsOut)
{
  Vcsim_Process &sim = vcenter();
  // Other objects may hold sessions on the shared simulator, so the test compares with the count
  // found here and not with zero.
  int before = sim.session_count();
  {
    // The inner block ends this object's life, so its destructor has run before the last count is
    // taken.
    WebService_Util ws(login_for(sim));
    ASSERT_TRUE(ws.login_status());
    EXPECT_EQ(before + 1, sim.session_count());
  }
  EXPECT_EQ(before, sim.session_count());
}

// --- TLS -------------------------------------------------------------------

struct Tls_Case
{
  const char *name;
  // Chooses what the client is told to trust before it connects: the simulator's own thumbprint, a
  // different one, its certificate as the authority file, or nothing beyond the default
  // authorities.
  enum { PIN_RIGHT, PIN_WRONG, CA_IS_SIM_CERT, SYSTEM_CA } trust;
  bool succeeds;
};

class Session_Tls : public ::testing::TestWithParam<Tls_Case>
{
protected:
  // The trust object is shared by the whole process. Without this, a wrong pin or a changed
  // authority file would carry over into the tests that follow.
  void TearDown() override
  {
    VMware_TLS_Trust::instance()->ca_file(VMware_TLS_Trust::DEFAULT_CA_FILE);
    VMware_TLS_Trust::instance()->forget_thumbprints();
  }
};

TEST_P(Session_Tls, VerifiesTheServerBeforeSendingAnything)
{
  // Takes the shared simulator directly, because vcenter() would pin the right thumbprint and
  // spoil the cases that must fail.
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  VMware_TLS_Trust *trust = VMware_TLS_Trust::instance();
  // Pins left by earlier tests name the same host and port. One of them would make the self-signed
  // case succeed.
  trust->forget_thumbprints();
  switch (GetParam().trust)
  {
  case Tls_Case::PIN_RIGHT:
    trust->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());
    break;
  case Tls_Case::PIN_WRONG:
    // Has the full form of 20 bytes, so it is turned down for not matching and not for being
    // malformed.
    trust->expect_thumbprint(sim.host(), sim.port(),
                             "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
    break;
  case Tls_Case::CA_IS_SIM_CERT:
    // The certificate is self-signed and therefore its own issuer, so naming it as the authority
    // is enough to verify it without a pin.
    trust->ca_file(sim.cert_path());
    break;
  case Tls_Case::SYSTEM_CA:
    break;
  }
  sim.reset_call_counts();
  Log_Capture log;
  WebService_Util ws(login_for(sim));
  EXPECT_EQ(GetParam().succeeds, ws.login_status()) << log.dump();
  if (!GetParam().succeeds)
  {
    // Neither the first request nor the one carrying the password may reach a server that was not
    // verified.
    EXPECT_EQ(0, sim.call_count("RetrieveServiceContent"));
    EXPECT_EQ(0, sim.call_count("Login"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to login 127.0.0.1:"));
  }
  if (GetParam().trust == Tls_Case::PIN_WRONG)
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to verify the certificate of 127.0.0.1:"))
        << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Trust, Session_Tls,
    ::testing::Values(Tls_Case{"pinned_thumbprint", Tls_Case::PIN_RIGHT, true},
                      Tls_Case{"other_thumbprint", Tls_Case::PIN_WRONG, false},
                      Tls_Case{"certificate_as_authority", Tls_Case::CA_IS_SIM_CERT, true},
                      Tls_Case{"self_signed_not_trusted", Tls_Case::SYSTEM_CA, false}),
    [](const ::testing::TestParamInfo<Tls_Case> &info) { return std::string(info.param.name); });

// Accepts 40 hex digits in either case, with or without colons, and returns them as uppercase
// pairs joined by colons. Other input gives an empty string: "AB:CD" has too few digits, and "ZZ"
// is not hex.
TEST(Tls_Trust, NormalisesThumbprints)
{
  struct
  {
    const char *text;
    const char *expected;
  } cases[] = {
      {"ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01",
       "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"},
      {"ABCDEF0123456789ABCDEF0123456789ABCDEF01",
       "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"},
      {"AB:CD", ""},
      {"ZZ:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.expected, VMware_TLS_Trust::normalize_thumbprint(c.text)) << c.text;
}

TEST(Tls_Trust, ReadsTheInstallationSettings)
{
  std::string path = std::string(TEST_BINARY_DIR) + "/tls_trust_test.conf";
  {
    // The block closes the stream, so the whole text is on disk before load() reads it.
    std::ofstream out(path);
    out << "# trusted vCenters\n"
        << "ca_file /tmp/some-bundle.pem\n"
        << "thumbprint vc.example:443 abcdef0123456789abcdef0123456789abcdef01\n"
        << "thumbprint [fe80::1] ABCDEF0123456789ABCDEF0123456789ABCDEF02\n";
  }
  VMware_TLS_Trust *trust = VMware_TLS_Trust::instance();
  trust->forget_thumbprints();
  ASSERT_TRUE(trust->load(path));
  EXPECT_EQ("/tmp/some-bundle.pem", trust->ca_file());
  // The file says "vc.example" and the question "VC.example": host names are compared without
  // regard to case.
  EXPECT_EQ("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01",
            trust->expected_thumbprint("VC.example", 443));
  // An entry with a port answers for that port alone, so 444 finds nothing.
  EXPECT_EQ("", trust->expected_thumbprint("vc.example", 444));
  // This entry has no port and still answers for 8443. The brackets around the IPv6 address belong
  // to the file's syntax and are absent from the lookup.
  EXPECT_EQ("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:02",
            trust->expected_thumbprint("fe80::1", 8443));

  std::ofstream(path) << "thumbprint vc.example not-a-thumbprint\n";
  Log_Capture log;
  EXPECT_FALSE(trust->load(path));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read line 1 of the TLS trust settings"));
  // The settings were loaded into the shared trust object, so the authority file and the pins are
  // both put back for later tests.
  trust->ca_file(VMware_TLS_Trust::DEFAULT_CA_FILE);
  trust->forget_thumbprints();
  ::unlink(path.c_str());
}

// --- retry and re-login ------------------------------------------------------

TEST(Session_Retry, ExpiredSessionIsRenewedByOneRelogin)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  // Makes sure that a session was really there to be dropped; otherwise the test would prove
  // nothing.
  ASSERT_GT(sim.drop_sessions(), 0);
  sim.reset_call_counts();
  Log_Capture log;

  _ns1__CreateContainerViewResponse view;
  EXPECT_TRUE(make_vm_view(ws, view)) << log.dump();
  EXPECT_TRUE(ws.login_status());
  EXPECT_EQ(1, log.count("gSoap session may be expired, reconnecting ...\n"));
  EXPECT_EQ(1, sim.call_count("Login"));
  // One call was refused for the lost session and one was repeated after the login, and the caller
  // sees a single success.
  EXPECT_EQ(2, sim.call_count("CreateContainerView"));
  // The re-login first logs out of the old session, which the server no longer knows. That failure
  // is only a warning and must not stop the renewal.
  EXPECT_TRUE(log.contains(LM_WARNING, "Failed to Logout, code="));
}

TEST(Session_Retry, RestartedServerIsLoggedInAgain)
{
  // A simulator of its own, because restarting the shared one would end the sessions and state of
  // other tests.
  Vcsim_Options options;
  options.tls = false;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  ASSERT_TRUE(sim.restart()) << sim.last_error();

  _ns1__CreateContainerViewResponse view;
  EXPECT_TRUE(make_vm_view(ws, view));
  // The login made before the restart is not part of this count; the one counted is the renewal.
  EXPECT_EQ(1, sim.call_count("Login"));
}

TEST(Session_Retry, FailedReloginEndsTheCallAndTheSession)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  // A logged-in object only stores a new record: the next re-login uses it.
  ASSERT_TRUE(ws.login(login_for(sim, "no-longer-valid")));
  ASSERT_GT(sim.drop_sessions(), 0);
  sim.reset_call_counts();
  Log_Capture log;

  _ns1__CreateContainerViewResponse view;
  EXPECT_FALSE(make_vm_view(ws, view));
  EXPECT_FALSE(ws.login_status());
  EXPECT_EQ(1, sim.call_count("Login")) << "the re-login must not be repeated";
  // Only the refused attempt: with no new session there is nothing to repeat the call in.
  EXPECT_EQ(1, sim.call_count("CreateContainerView"));

  ns1__DynamicProperty property;
  // The service content is still read here after the session failed, to build the argument. The
  // call itself then stops at its precondition.
  EXPECT_FALSE(Access::get_dynamic_property(ws, Access::service_content(ws)->rootFolder, "name",
                                            property));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false:\n"));
}

// A fault the simulator gives to the next call, and how the session must react to it.
struct Fault_Case
{
  const char *name;
  const char *text;
  // "busy" and "system_error" share the type SystemError and differ only in their text, so the
  // pair shows that the type alone does not decide on a retry.
  const char *type;
  // Counts the first attempt too: 2 means that the call was sent again once, 1 that it was given
  // up.
  int calls_expected;
  bool succeeds;
};

class Session_Faults : public ::testing::TestWithParam<Fault_Case>
{
};

TEST_P(Session_Faults, OnlyBusyIsSentAgain)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  const Fault_Case &c = GetParam();
  // Set after the login, and for one call only, so the second attempt of the busy case gets a real
  // answer.
  ASSERT_TRUE(sim.fail_with_fault("CreateContainerView", 1, c.text, c.type));
  sim.reset_call_counts();
  Log_Capture log;

  _ns1__CreateContainerViewResponse view;
  EXPECT_EQ(c.succeeds, make_vm_view(ws, view));
  EXPECT_EQ(c.calls_expected, sim.call_count("CreateContainerView"));
  // One line in the busy case too, since its second attempt succeeds and logs no failure.
  EXPECT_EQ(1, log.count("Failed to call CreateContainerView, code=12"));
  // The simulator is shared, so a failure left in place could hit another test.
  sim.clear_failure("CreateContainerView");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Session_Faults,
    ::testing::Values(Fault_Case{"busy", "The server is Busy", "SystemError", 2, true},
                      Fault_Case{"system_error", "Something broke", "SystemError", 1, false},
                      Fault_Case{"invalid_argument", "bad", "InvalidArgument", 1, false}),
    [](const ::testing::TestParamInfo<Fault_Case> &info) { return std::string(info.param.name); });

TEST(Session_Retry, LostAnswerResendsAReadButNeverAChange)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  // Read before the failure is set up, because all_vms() itself calls CreateContainerView and
  // would use it up.
  std::vector<ns1__ManagedObjectReference *> vms = all_vms(ws);
  ASSERT_FALSE(vms.empty());

  // A read whose answer is lost is simply asked again.
  ASSERT_TRUE(sim.fail_with_close("CreateContainerView", 1));
  sim.reset_call_counts();
  _ns1__CreateContainerViewResponse view;
  EXPECT_TRUE(make_vm_view(ws, view));
  EXPECT_EQ(2, sim.call_count("CreateContainerView"));

  // A reconfiguration that reached the server may have been carried out.
  ASSERT_TRUE(sim.fail_with_close("ReconfigVM_Task", 1));
  sim.reset_call_counts();
  Log_Capture log;
  ns1__VirtualMachineConfigSpec spec;
  // The spec keeps only a pointer to this string, so it has to live until the call returns.
  std::string annotation = "changed once";
  spec.annotation = &annotation;
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = vms.front();
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  EXPECT_FALSE(Access::reconfig_vm_task(ws, &req, res));
  // The request arrived once and its answer was lost. Sending it again could apply the change
  // twice, so the caller gets a failure instead.
  EXPECT_EQ(1, sim.call_count("ReconfigVM_Task"));
  EXPECT_TRUE(log.contains(LM_ERROR, "not sending it again"));
  sim.clear_failure("ReconfigVM_Task");
}

TEST(Session_Retry, UnreachableServerIsRetriedWithinTheBudget)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  // The machines are needed for the request and have to be read while the endpoint still points to
  // the simulator.
  std::vector<ns1__ManagedObjectReference *> vms = all_vms(ws);
  ASSERT_FALSE(vms.empty());
  Access::set_endpoint(ws, "http://127.0.0.1:" + std::to_string(closed_port()) + "/sdk");
  // Waits 1, then 2 shortened to the budget of 3 seconds: three attempts.
  Access::set_retry_timeout(ws, 3);
  Log_Capture log;

  // Nothing reached the server, so even a change may go again.
  ns1__VirtualMachineConfigSpec spec;
  // The spec can stay empty because the request never reaches a server that would examine it.
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = vms.front();
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  EXPECT_FALSE(Access::reconfig_vm_task(ws, &req, res));
  // One line for each attempt. The log uses the gSOAP spelling of the name, with _USCORE for an
  // underscore, while the simulator counts the same operation as ReconfigVM_Task.
  EXPECT_EQ(3, log.count("Failed to call ReconfigVM_USCORETask, code=28"));
}

TEST(Session_Retry, NullRequestSendsNothing)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  // The constructor has already logged in, so its calls are cleared before the check that nothing
  // is sent.
  sim.reset_call_counts();
  Log_Capture log;
  _ns1__CreateContainerViewResponse res;
  EXPECT_FALSE(Access::create_container_view(ws, nullptr, res));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "req is NULL:\n"));
  EXPECT_TRUE(sim.call_counts().empty());
}

// --- task waiting ------------------------------------------------------------

TEST(Task_Waiting, SuccessAndFailureOfARealTask)
{
  // A private simulator, because the test switches a machine off and also relies on call counts
  // that start with this process.
  Vcsim_Options options;
  options.tls = false;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  std::vector<ns1__ManagedObjectReference *> vms = all_vms(ws);
  ASSERT_FALSE(vms.empty());

  ns1__PowerOffVMRequestType off;
  off._USCOREthis = vms.front();
  _ns1__PowerOffVM_USCORETaskResponse first;
  // True means only that the server accepted the request and returned a task. How the work ended
  // is known from wait_for_task().
  ASSERT_TRUE(Access::poweroff_vm_task(ws, &off, first));
  EXPECT_TRUE(Access::wait_for_task(ws, first.returnval));

  // Powering off a machine that is off fails on the server.
  Log_Capture log;
  _ns1__PowerOffVM_USCORETaskResponse second;
  // This request is accepted as well; the failure belongs to the task and shows up in the wait.
  ASSERT_TRUE(Access::poweroff_vm_task(ws, &off, second));
  EXPECT_FALSE(Access::wait_for_task(ws, second.returnval));
  // The reason in vCenter's words.
  EXPECT_TRUE(log.contains(LM_ERROR, "Task is failed\n"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Task name is: PowerOff\nError message: The attempted operation cannot be "
                                     "performed in the current state (Powered off).\n"))
      << log.dump();

  // Every filter made for a wait is destroyed again.
  EXPECT_EQ(2, sim.call_count("CreateFilter"));
  EXPECT_EQ(2, sim.call_count("DestroyPropertyFilter"));
  // The server holds each wait: a handful of requests, not a loop.
  EXPECT_LE(sim.call_count("WaitForUpdatesEx"), 6);
}

// The session ends while the task runs: the wait renews it, watches the task
// again in the new session and ends with what the task really did.
TEST(Task_Waiting, SessionRenewedInsideTheWaitEndsWithTheRealOutcome)
{
  Vcsim_Options options;
  options.tls = false;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  std::vector<ns1__ManagedObjectReference *> vms = all_vms(ws);
  ASSERT_FALSE(vms.empty());
  ns1__PowerOffVMRequestType off;
  off._USCOREthis = vms.front();

  // Powering off succeeds; powering off again fails on the server.
  for (bool const succeeds : {true, false})
  {
    SCOPED_TRACE(succeeds ? "success" : "failure");
    // The task has to be still running when the session is lost, so both controls are set before
    // it is started. They are set again in each pass.
    ASSERT_TRUE(vcsim_controls::hold_tasks(sim, "PowerOffVM_Task", 1, 2000));
    ASSERT_TRUE(vcsim_controls::drop_sessions_after(sim, "WaitForUpdatesEx", 1));
    sim.reset_call_counts();
    Log_Capture log;
    _ns1__PowerOffVM_USCORETaskResponse task;
    ASSERT_TRUE(Access::poweroff_vm_task(ws, &off, task));
    EXPECT_EQ(succeeds, Access::wait_for_task(ws, task.returnval)) << log.dump();
    // The first login came before the reset, so this one is the renewal inside the wait.
    EXPECT_EQ(1, sim.call_count("Login"));
    // A filter belongs to the session that made it, so the wait needs a second one after the
    // renewal.
    EXPECT_EQ(2, sim.call_count("CreateFilter"));
    EXPECT_TRUE(log.contains(LM_WARNING, "The session was renewed while waiting for task " + task.returnval->__item +
                                             ", watching it again\n"));
    // The failure line must be there in the second pass and absent in the first, so a lost session
    // is never taken for a failed task.
    EXPECT_EQ(!succeeds, log.contains(LM_ERROR, "Task is failed\n"));
    // Only the filter of the live session is destroyed.
    EXPECT_EQ(1, sim.call_count("DestroyPropertyFilter"));
  }
}

// A task that does not end within the bound fails the wait with a line naming it.
TEST(Task_Waiting, WaitEndsAtItsBound)
{
  Vcsim_Options options;
  options.tls = false;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  WebService_Util ws(login_for(sim));
  ASSERT_TRUE(ws.login_status());
  std::vector<ns1__ManagedObjectReference *> vms = all_vms(ws);
  ASSERT_FALSE(vms.empty());

  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  // The bound is a process-wide setting, so the old value is kept and put back after the wait.
  int const saved = params->task_wait_timeout();
  params->task_wait_timeout(2);
  // Held for far longer than the bound of 2 seconds, so the wait cannot end because the task did.
  ASSERT_TRUE(vcsim_controls::hold_tasks(sim, "PowerOffVM_Task", 1, 60000));
  ns1__PowerOffVMRequestType off;
  off._USCOREthis = vms.front();
  _ns1__PowerOffVM_USCORETaskResponse task;
  ASSERT_TRUE(Access::poweroff_vm_task(ws, &off, task));
  Log_Capture log;
  EXPECT_FALSE(Access::wait_for_task(ws, task.returnval));
  params->task_wait_timeout(saved);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to wait for task " + task.returnval->__item +
                                         ": it has not ended within 2 seconds\n"))
      << log.dump();
  // The filter is destroyed on this way out too, although the task is still running.
  EXPECT_EQ(1, sim.call_count("DestroyPropertyFilter"));
}

// A null reference is refused with a log line and a false result, even on an object that is logged
// in.
TEST(Task_Waiting, NullTaskIsRefused)
{
  Vcsim_Process &sim = vcenter();
  WebService_Util ws(login_for(sim));
  Log_Capture log;
  EXPECT_FALSE(Access::wait_for_task(ws, nullptr));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "task_moref is NULL:\n"));
}
