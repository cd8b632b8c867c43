// The vSphere Client plug-in registered, found and unregistered through the
// handler, and read back from vCenter's extension manager.

#include "mgmt_fixture.h"

#include "support/log_capture.h"
#include "support/vcsim_login.h"
#include "support/websvcs_test_access.h"

#include "identity/websocket_options.h"

#include <string>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace mgmt_test;

namespace
{
  struct Registered
  {
    // Stays false when the key is not listed, and also when the list could not be read.
    bool found = false;
    std::string label, summary, company, version, server_url, server_type, client_url, client_type, admin_email;
    bool shown_in_solution = false;
  };

  // The extension as vCenter's extension manager lists it.
  Registered read_back(const Vcsim_Process &sim, const std::string &key)
  {
    Registered out;
    // A session apart from the handler's, so what was registered is judged by vCenter's own list
    // and not by the handler's answer.
    auto ws = vcsim_test::login(sim);
    // Allocated in the session's gSOAP context, which owns it: it must not be deleted here, and it
    // is valid only as long as ws is.
    ns1__ManagedObjectReference *manager =
      soap_new_ns1__ManagedObjectReference(WebService_Util_Test_Access::soap(*ws));
    manager->type = "ExtensionManager";
    manager->__item = "ExtensionManager";
    ns1__DynamicProperty property;
    if (!WebService_Util_Test_Access::get_dynamic_property(*ws, manager, "extensionList", property))
      return out;
    // The property arrives as a general type. The cast gives null both for another type and for a
    // missing value, and either counts as not found.
    auto *list = dynamic_cast<ns1__ArrayOfExtension *>(property.val);
    if (list == nullptr)
      return out;
    for (ns1__Extension *extension : list->Extension)
    {
      if (extension == nullptr || extension->key != key)
        continue;
      out.found = true;
      if (extension->description != nullptr)
      {
        out.label = extension->description->label;
        out.summary = extension->description->summary;
      }
      // Optional elements are pointers in the generated classes, so each is tested before use. The
      // values are copied into strings because the objects they come from end with the session.
      out.company = extension->company != nullptr ? *extension->company : "";
      out.version = extension->version;
      out.shown_in_solution = extension->shownInSolutionManager != nullptr && *extension->shownInSolutionManager;
      // Only the first server entry is read, and below only the first client entry; the handler's
      // registration is checked against those.
      if (!extension->server.empty() && extension->server[0] != nullptr)
      {
        out.server_url = extension->server[0]->url;
        out.server_type = extension->server[0]->type;
        if (!extension->server[0]->adminEmail.empty())
          out.admin_email = extension->server[0]->adminEmail[0];
      }
      if (!extension->client.empty() && extension->client[0] != nullptr)
      {
        out.client_url = extension->client[0]->url;
        out.client_type = extension->client[0]->type;
      }
    }
    return out;
  }
}

TEST(Plugin_Extension, registered_found_and_unregistered)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Handler_Link link(_make_JSON_RPC_VMware_Extension_Handler);
  // None of the requests in this test names a key, so this must equal the one the handler uses by
  // itself.
  std::string const key = "com.quorvan.vsphere.plug.remote";
  // Takes the object by value, so adding the uuid changes only the copy that is sent.
  auto call = [&](Object params) {
    params["uuid"] = resource;
    return link.call(params);
  };

  // This expects the shared vCenter to hold no such plug-in yet. The unregister at the end
  // restores that state for a repeated run.
  Answer const absent = call(Object{{"subtype", "find"}});
  EXPECT_EQ(Value(Object{{"key", key}, {"exists", false}}), absent.result) << absent.describe();

  Answer const registered =
    call(Object{{"subtype", "register"}, {"url", "https://backup.example:8443/plugin/plugin.json"}, {"label", "Ours"}});
  EXPECT_EQ(1, registered.replies);
  EXPECT_EQ(Value(key), registered.result) << registered.describe();

  Registered const back = read_back(sim, key);
  ASSERT_TRUE(back.found);
  // The label was given in the request. The summary, company, version, types and mail address were
  // not, so the values below are those the handler fills in.
  EXPECT_EQ("Ours", back.label);
  EXPECT_EQ("Kestrum3 vSphere Client plugin", back.summary);
  EXPECT_EQ("Quorvan Corporation", back.company);
  EXPECT_EQ("1.0.0", back.version);
  EXPECT_TRUE(back.shown_in_solution);
  EXPECT_EQ("https://backup.example:8443/plugin/plugin.json", back.server_url);
  EXPECT_EQ("MANIFEST_SERVER", back.server_type);
  EXPECT_EQ("None", back.admin_email);
  // The one URL of the request serves both entries, the manifest server and the client.
  EXPECT_EQ("https://backup.example:8443/plugin/plugin.json", back.client_url);
  EXPECT_EQ("vsphere-client-remote", back.client_type);

  Answer const present = call(Object{{"subtype", "find"}});
  EXPECT_EQ(Value(Object{{"key", key}, {"exists", true}}), present.result) << present.describe();

  Answer const removed = call(Object{{"subtype", "unregister"}});
  EXPECT_EQ(Value(true), removed.result) << removed.describe();
  // Asks vCenter directly, then the handler, so that a wrong "find" cannot hide a plug-in that is
  // still registered.
  EXPECT_FALSE(read_back(sim, key).found);
  EXPECT_EQ(Value(false), member(call(Object{{"subtype", "find"}}).result, "exists"));
}

TEST(Plugin_Extension, a_path_is_completed_on_the_agent_endpoint)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Handler_Link link(_make_JSON_RPC_VMware_Extension_Handler);
  struct Row
  {
    const char *name;
    bool endpoint_tls;
    const char *url;
    const char *registered;
    // Follows the final URL, not the endpoint: the last row has a TLS endpoint and still warns,
    // because its own URL is http.
    bool warned;
  } const rows[] = {
    {"path on a TLS endpoint", true, "/ui/plugin.json", "https://agent.example:9443/ui/plugin.json", false},
    {"path without slash on a plain endpoint", false, "ui/plugin.json", "http://agent.example:9443/ui/plugin.json",
     true},
    {"scheme in capitals is a path", true, "HTTPS://x/y", "https://agent.example:9443/HTTPS://x/y", false},
    {"plain URL kept as given", true, "http://plain.example/p.json", "http://plain.example/p.json", true},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    // The handler completes a path from these process-wide options, so they have to be set before
    // the call.
    WebSocket_Options::instance()->set("agent.example", 9443, row.endpoint_tls);
    // The row's index gives each row its own key, com.example.0 to com.example.3. The pointer
    // difference works because row is a reference into the array; a copy would have an unrelated
    // address.
    std::string const key = std::string("com.example.") + std::to_string(&row - rows);
    Log_Capture log;
    Answer const answer = link.call(Object{{"uuid", resource}, {"subtype", "register"}, {"url", row.url}, {"key", key}});
    EXPECT_EQ(Value(key), answer.result) << answer.describe();
    EXPECT_EQ(row.registered, read_back(sim, key).server_url);
    EXPECT_EQ(row.warned, log.contains(LM_WARNING, "is served over plain HTTP")) << log.dump();
    // Each row removes what it registered, since the vCenter is shared with other tests.
    EXPECT_EQ(Value(true), link.call(Object{{"uuid", resource}, {"subtype", "unregister"}, {"key", key}}).result);
  }
  // Clears the endpoint. A path then has nothing to be completed on, so registering must fail
  // rather than store a partial URL. It also keeps the last row's settings from reaching later
  // tests.
  WebSocket_Options::instance()->set("", 0, false);
  Answer const no_endpoint = link.call(Object{{"uuid", resource}, {"subtype", "register"}, {"url", "/ui/p.json"}});
  EXPECT_EQ("Failed to register extension", no_endpoint.message) << no_endpoint.describe();
}

TEST(Plugin_Extension, esxi_refuses_and_finds_nothing)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Handler_Link link(_make_JSON_RPC_VMware_Extension_Handler);
  Log_Capture log;
  Answer const answer = link.call(Object{{"uuid", resource}, {"subtype", "register"}, {"url", "https://a/p.json"}});
  EXPECT_EQ(1, answer.replies);
  // JSON-RPC's code for an internal error: the request was well formed, but the ESXi host could
  // not carry it out.
  EXPECT_EQ(-32603, answer.code);
  EXPECT_EQ("Failed to register extension", answer.message);
  // The ESXi simulator speaks plain HTTP: the password went out unencrypted.
  EXPECT_TRUE(log.contains(LM_WARNING, "with vCenter " + sim.host() + ":" + std::to_string(sim.port()) +
                                         " over plain HTTP"))
    << log.dump();
  // On the same host a search is no error; it just finds nothing.
  EXPECT_EQ(Value(false), member(link.call(Object{{"uuid", resource}, {"subtype", "find"}}).result, "exists"));
}
