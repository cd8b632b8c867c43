// The vSphere Client plug-in as a vCenter extension: registered, found,
// read back from the extension manager and unregistered.

#include "provision_fixture.h"

#include <ctime>

using namespace provision_test;

namespace
{
// Takes vCenter extensions through registration, lookup and removal, and checks what the server
// stored. A Plugin holds the arguments of one registration, which register_plugin() hands to
// WebService_Util. The stored record is then read by registered() from the manager's extensionList
// property, so it is checked independently of find_extension(). A key can be registered once until
// it is unregistered. The refusal test adds a host without an extension manager and a session that
// never logged in.
struct Plugin
{
  std::string url;
  std::string company;
  std::string label;
  std::string summary;
  std::string key;
  std::string version;
  std::string admin_email;
  bool shown_in_solution;
};

// Seven strings follow one another in this call, so swapping two of them would still compile; the
// field-by-field checks in the first test are what would reveal it.
bool register_plugin(WebService_Util &ws, const Plugin &p)
{
  return ws.register_extension(p.url, p.company, p.label, p.summary, p.key, p.version, p.admin_email,
                               p.shown_in_solution);
}

// Returns null both when the property is missing or of another type, since dynamic_cast then
// yields null, and when no entry has the key.
ns1__Extension *registered(WebService_Util &ws, const std::string &key)
{
  auto *list = dynamic_cast<ns1__ArrayOfExtension *>(property(ws, "ExtensionManager", "ExtensionManager",
                                                              "extensionList"));
  if (list == nullptr)
    return nullptr;
  for (ns1__Extension *extension : list->Extension)
    if (extension != nullptr && extension->key == key)
      return extension;
  return nullptr;
}
}

TEST(Extensions, Registered_Found_And_Unregistered)
{
  auto ws = login(vcenter());
  // The second plug-in leaves the company and the administrator's address empty and is not shown
  // in the solution manager, so the checks below also cover empty texts and a false flag.
  const Plugin plugins[] = {
    {"https://10.0.0.5:443/plugin/plugin.json", "Quorvan Corporation", "Kestrum3 vSphere Client plugin",
     "Kestrum3 vSphere Client plugin", "com.quorvan.vsphere.plug.remote", "1.0.0", "None", true},
    {"https://backup.example:8443/ui/manifest.json", "", "Label", "Summary", "com.example.second", "2.1.3", "",
     false},
  };
  for (const Plugin &p : plugins)
  {
    SCOPED_TRACE(p.key);
    // Taken before and after the call, these times bracket the heartbeat time that is read back
    // below. Equal bounds are allowed because time_t counts whole seconds.
    time_t const before = std::time(nullptr);
    // Must exist before the registration, or the request would not be captured.
    Wire_Capture wire(*ws);
    ASSERT_TRUE(register_plugin(*ws, p));
    time_t const after = std::time(nullptr);
    EXPECT_TRUE(ws->find_extension(p.key));

    std::vector<std::string> const sent = wire.requests("RegisterExtension");
    ASSERT_EQ(1u, sent.size());
    for (const char *absent : {"subjectName", "serverThumbprint", "taskList", "eventList", "faultList",
                               "privilegeList", "resourceList", "healthInfo", "solutionManagerInfo", "<ns1:type>"})
    {
      // The only "type" elements sent are those of the server and client records.
      if (std::string(absent) == "<ns1:type>")
        EXPECT_EQ(2u, count_of(sent[0], absent));
      else
        EXPECT_EQ(0u, count_of(sent[0], absent)) << absent;
    }

    ns1__Extension *extension = registered(*ws, p.key);
    ASSERT_NE(nullptr, extension);
    ASSERT_NE(nullptr, extension->description);
    EXPECT_EQ(p.label, extension->description->label);
    EXPECT_EQ(p.summary, extension->description->summary);
    // An empty optional text comes back absent.
    EXPECT_EQ(p.company, extension->company != nullptr ? *extension->company : std::string());
    EXPECT_EQ(p.version, extension->version);
    // The flag is an optional element held by pointer, so its presence is checked before its value
    // is read.
    ASSERT_NE(nullptr, extension->shownInSolutionManager);
    EXPECT_EQ(p.shown_in_solution, *extension->shownInSolutionManager);
    EXPECT_GE(extension->lastHeartbeatTime, before);
    EXPECT_LE(extension->lastHeartbeatTime, after);

    ASSERT_EQ(1u, extension->server.size());
    ns1__ExtensionServerInfo *server = extension->server[0];
    EXPECT_EQ(p.url, server->url);
    EXPECT_EQ("MANIFEST_SERVER", server->type);
    EXPECT_EQ(p.company, server->company);
    // Exactly one address is expected even when it is empty: the second plug-in gives a list with
    // one empty string, not an empty list.
    EXPECT_EQ(std::vector<std::string>{p.admin_email}, server->adminEmail);
    ASSERT_NE(nullptr, server->description);
    EXPECT_EQ(p.label, server->description->label);
    EXPECT_EQ(p.summary, server->description->summary);

    ASSERT_EQ(1u, extension->client.size());
    ns1__ExtensionClientInfo *client = extension->client[0];
    EXPECT_EQ(p.url, client->url);
    EXPECT_EQ("vsphere-client-remote", client->type);
    EXPECT_EQ(p.version, client->version);
    EXPECT_EQ(p.company, client->company);
    ASSERT_NE(nullptr, client->description);
    EXPECT_EQ(p.label, client->description->label);
    EXPECT_EQ(p.summary, client->description->summary);
  }

  // Removal starts only after both plug-ins are registered, so the second registration ran while
  // the first was still there.
  for (const Plugin &p : plugins)
  {
    ASSERT_TRUE(ws->unregister_extension(p.key));
    // Created after the removal, so that the log holds lines of the lookup only.
    Log_Capture log;
    EXPECT_FALSE(ws->find_extension(p.key));
    EXPECT_TRUE(log.lines().empty()) << "an answer without an extension is not a failed call\n" << log.dump();
    EXPECT_EQ(nullptr, registered(*ws, p.key));
  }
}

TEST(Extensions, Refused)
{
  auto ws = login(vcenter());
  const Plugin plugin = {"https://a/plugin.json", "C", "L", "S", "com.example.refused", "1.0", "x@y", true};
  ASSERT_TRUE(register_plugin(*ws, plugin));

  Log_Capture log;
  // The same key a second time is refused by the server, so the failure is logged as a failed
  // call.
  EXPECT_FALSE(register_plugin(*ws, plugin));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call RegisterExtension")) << log.dump();
  log.clear();
  EXPECT_FALSE(ws->unregister_extension("com.example.unknown"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call UnregisterExtension")) << log.dump();
  // This succeeds because the refused second registration left the first one in place.
  EXPECT_TRUE(ws->unregister_extension(plugin.key));

  // A standalone host has no extension manager: nothing is sent.
  Vcsim_Process &host = esx();
  auto esx_ws = login(host);
  // Reset after the login, so the counts below cover just the three calls that follow.
  ASSERT_TRUE(host.reset_call_counts());
  log.clear();
  EXPECT_FALSE(register_plugin(*esx_ws, plugin));
  EXPECT_FALSE(esx_ws->find_extension(plugin.key));
  EXPECT_FALSE(esx_ws->unregister_extension(plugin.key));
  // One line for each of the three calls: every method checks for the manager itself.
  EXPECT_EQ(3u, log.count("extensionManager is NULL")) << log.dump();
  EXPECT_EQ(0, host.call_count("RegisterExtension") + host.call_count("FindExtension") +
                   host.call_count("UnregisterExtension"));

  WebService_Util offline;
  log.clear();
  EXPECT_FALSE(register_plugin(offline, plugin));
  EXPECT_FALSE(offline.find_extension(plugin.key));
  EXPECT_FALSE(offline.unregister_extension(plugin.key));
  EXPECT_EQ(3u, log.count("inited_ is false")) << log.dump();
}
