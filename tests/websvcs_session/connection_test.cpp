// One connection per vSphere session: every call of a session goes over the
// same TCP and TLS connection, and a connection the server closed is opened
// again (resuming the TLS session) without sending a change twice.

#include "support/log_capture.h"
#include "support/tcp_relay.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

using Access = WebService_Util_Test_Access;

namespace
{
int sum(const std::map<std::string, int> &counts)
{
  int total = 0;
  for (const auto &count : counts)
    total += count.second;
  return total;
}

struct Relay_Case
{
  const char *name;
  bool tls;
};

// A simulator behind a relay that counts the connections made to it.
class Session_Connection : public ::testing::TestWithParam<Relay_Case>
{
protected:
  void SetUp() override
  {
    Vcsim_Options options;
    options.tls = GetParam().tls;
    sim_.reset(new Vcsim_Process(options));
    ASSERT_TRUE(sim_->start()) << sim_->last_error();
    relay_.reset(new TCP_Relay(sim_->port()));
    ASSERT_TRUE(relay_->start()) << relay_->last_error();
    // The relay's port is the endpoint the session knows.
    if (options.tls)
      VMware_TLS_Trust::instance()->expect_thumbprint(sim_->host(), relay_->port(), sim_->thumbprint());
  }

  void TearDown() override { VMware_TLS_Trust::instance()->forget_thumbprints(); }

  VMware_Login login() const
  {
    return VMware_Login(sim_->host().c_str(), static_cast<uint16_t>(relay_->port()), sim_->username().c_str(),
                        sim_->password().c_str(), sim_->ssl(), 6);
  }

  // The first machine's reference, in ws's answers.
  ns1__ManagedObjectReference *first_vm(WebService_Util &ws)
  {
    ns1__ManagedObjectReference *moref = nullptr;
    json_spirit::Array vms;
    if (!ws.get_vms("", "", vms, nullptr) || vms.empty())
      return nullptr;
    std::string const uuid = vms.front().get_obj().at("instance_uuid").get_str();
    return ws.get_vm_moref(uuid.c_str(), moref) ? moref : nullptr;
  }

  bool annotate(WebService_Util &ws, ns1__ManagedObjectReference *vm, std::string text)
  {
    ns1__VirtualMachineConfigSpec spec;
    spec.annotation = &text;
    ns1__ReconfigVMRequestType req;
    req._USCOREthis = vm;
    req.spec = &spec;
    _ns1__ReconfigVM_USCORETaskResponse res;
    return Access::reconfig_vm_task(ws, &req, res);
  }

  std::unique_ptr<Vcsim_Process> sim_;
  std::unique_ptr<TCP_Relay> relay_;
};

TEST_P(Session_Connection, AllCallsOfASessionShareOneConnection)
{
  sim_->reset_call_counts();
  {
    WebService_Util ws(login());
    ASSERT_TRUE(ws.login_status());
    for (int i = 0; i < 5; ++i)
    {
      json_spirit::Array hosts;
      ASSERT_TRUE(ws.get_hosts(hosts, nullptr));
      ASSERT_FALSE(hosts.empty());
    }
  }
  // Login, the reads and Logout: many round trips, one connection.
  EXPECT_GE(sum(sim_->call_counts()), 10);
  EXPECT_EQ(1, relay_->accepted());
}

TEST_P(Session_Connection, ConnectionClosedByTheServerIsOpenedAgain)
{
  WebService_Util ws(login());
  ASSERT_TRUE(ws.login_status());
  ns1__ManagedObjectReference *vm = first_vm(ws);
  ASSERT_NE(nullptr, vm);
  ASSERT_EQ(1, relay_->accepted());

  // As a server closing an idle connection: the next read and the next
  // change each find it closed before sending, and each goes exactly once.
  Log_Capture log;
  relay_->cut_all();
  json_spirit::Array hosts;
  EXPECT_TRUE(ws.get_hosts(hosts, nullptr)) << log.dump();
  EXPECT_EQ(2, relay_->accepted());
  if (GetParam().tls)
  {
    // The new connection resumed the TLS session of the first.
    struct soap *soap = Access::soap(ws);
    ASSERT_NE(nullptr, soap->ssl);
    EXPECT_EQ(1, SSL_session_reused(soap->ssl));
  }

  relay_->cut_all();
  sim_->reset_call_counts();
  EXPECT_TRUE(annotate(ws, vm, "after a closed connection")) << log.dump();
  EXPECT_EQ(1, sim_->call_count("ReconfigVM_Task"));
  EXPECT_EQ(3, relay_->accepted());
  EXPECT_FALSE(log.contains(LM_ERROR, "Failed to call")) << log.dump();
}

TEST_P(Session_Connection, ChangeWhoseConnectionIsLostAfterSendingIsNotSentAgain)
{
  WebService_Util ws(login());
  ASSERT_TRUE(ws.login_status());
  ns1__ManagedObjectReference *vm = first_vm(ws);
  ASSERT_NE(nullptr, vm);

  // The kept connection is closed by the server after it took the request.
  ASSERT_TRUE(sim_->fail_with_close("ReconfigVM_Task", 1));
  sim_->reset_call_counts();
  Log_Capture log;
  EXPECT_FALSE(annotate(ws, vm, "at most once"));
  EXPECT_EQ(1, sim_->call_count("ReconfigVM_Task"));
  EXPECT_TRUE(log.contains(LM_ERROR, "not sending it again"));
  sim_->clear_failure("ReconfigVM_Task");

  // The session goes on over a new connection.
  json_spirit::Array hosts;
  EXPECT_TRUE(ws.get_hosts(hosts, nullptr));
  EXPECT_EQ(2, relay_->accepted());
}

TEST_P(Session_Connection, ACallToAServerGoneAwaySaysWhyOnOneLine)
{
  VMware_Login endpoint = login();
  endpoint.retry_timeout = 1;
  WebService_Util ws(endpoint);
  ASSERT_TRUE(ws.login_status());

  // The endpoint closes its connections and refuses new ones.
  relay_->cut_all();
  relay_.reset();
  Log_Capture log;
  json_spirit::Array hosts;
  EXPECT_FALSE(ws.get_hosts(hosts, nullptr));
  // The first line of a failure is what a job shows as its reason.
  int failures = 0;
  for (const Log_Capture::Line &line : log.lines())
  {
    if (line.priority != LM_ERROR || line.text.find("Failed to call") == std::string::npos)
      continue;
    ++failures;
    std::string const first_line = line.text.substr(0, line.text.find('\n'));
    EXPECT_NE(std::string::npos, first_line.find("Connection refused")) << line.text;
    EXPECT_EQ(line.text.size(), line.text.find('\n') + 1) << line.text;
  }
  EXPECT_GE(failures, 1) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Session_Connection,
                         ::testing::Values(Relay_Case{"tls", true}, Relay_Case{"plain_http", false}),
                         [](const ::testing::TestParamInfo<Relay_Case> &info) { return std::string(info.param.name); });
}
