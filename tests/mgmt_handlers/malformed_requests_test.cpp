// Bad input of every kind gets one clear error answer each, never two and
// never none: mistyped and missing params, unknown subtypes, uuids and moids,
// odd characters, refused logins and an endpoint that drops the connection.

#include "mgmt_fixture.h"

#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/vcsim_login.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace mgmt_test;

namespace
{
  // One bad request and the single error it must get. The texts are compared in full, so rewording
  // a handler's message means changing its row.
  struct Error_Row
  {
    const char *name;
    // Picks the handler that serves the row, and is also the key under which the test keeps that
    // handler's link.
    Handler_Factory factory;
    const char *params; // JSON text; $NAME placeholders are filled in
    // Codes of JSON-RPC 2.0: -32602 for invalid params and -32603 for an internal error.
    int code;
    const char *message;
  };

  // Longer names first, so that "$DS" does not eat the start of "$DSNAME".
  std::string fill(std::string text, const std::map<std::string, std::string> &values)
  {
    // Copied out of the map, whose order by name would put "$DS" before "$DSNAME".
    std::vector<std::pair<std::string, std::string>> ordered(values.begin(), values.end());
    // Length alone is enough: of two different names with equal length, neither can be the start
    // of the other, so their order does not matter.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    // Every occurrence is replaced, with the search starting over from the front each time. A
    // value must therefore not contain its own placeholder, or the loop would never end. In
    // "[$DSNAME] a" the name goes in whole; had "$DS" come first, the datastore's moid followed by
    // "NAME" would be left.
    for (const auto &value : ordered)
      for (size_t at; (at = text.find(value.first)) != std::string::npos;)
        text.replace(at, value.first.size(), value.second);
    return text;
  }

  // The four handlers under test. The table names them in its rows, and the test for messages that
  // are no requests runs through all of them.
  const Handler_Factory list = _make_JSON_RPC_VMware_List_Handler;
  const Handler_Factory login = _make_JSON_RPC_VMware_Login_Handler;
  const Handler_Factory moid_url = _make_JSON_RPC_VMware_Moid_Url_Handler;
  const Handler_Factory extension = _make_JSON_RPC_VMware_Extension_Handler;

  // The rows also pin down the order of checks. An unknown uuid without a subtype is answered with
  // the resource error, so the uuid is resolved before the subtype is looked at. Likewise
  // "hardware" on $BADRES lacks vm_uuid, yet the answer is not the one for a missing vm_uuid, so
  // the login comes first. The code for a missing param differs too: hardware and disk use -32602,
  // while subtypes such as vm, search and verify use -32603 with a text of their own.
  const Error_Row error_rows[] = {
    // dispatch of the list handler
    {"params an array", list, R"([1, 2])", -32602, "Params is not Object"},
    {"uuid a number", list, R"({"uuid": 5, "subtype": "host"})", -32602, "Missing resource uuid"},
    {"no uuid", list, R"({"subtype": "host"})", -32602, "Missing resource uuid"},
    {"unknown uuid before subtype", list, R"({"uuid": "no-such-resource"})", -32603, "Failed to get VMware resource"},
    {"uuid with odd characters", list, R"({"uuid": "r&s#t%\u00fc\u4e2d", "subtype": "host"})", -32603,
     "Failed to get VMware resource"},
    {"no subtype", list, R"({"uuid": "$RES"})", -32602, "Missing subtype"},
    {"subtype not a string", list, R"({"uuid": "$RES", "subtype": ["host"]})", -32602, "Missing subtype"},
    {"subtype with a capital", list, R"({"uuid": "$RES", "subtype": "Inventory"})", -32602, "Invalid params"},
    {"unknown subtype", list, R"({"uuid": "$RES", "subtype": "vms&all"})", -32602, "Invalid params"},
    // params of the subtypes
    {"inventory without view", list, R"({"uuid": "$RES", "subtype": "inventory", "type": "", "moid": ""})", -32603,
     "Failed to list Inventory, missing params"},
    {"inventory of an unknown type", list,
     R"({"uuid": "$RES", "subtype": "inventory", "type": "Bogus", "moid": "x", "view": "hosts"})", -32603,
     "Failed to list VM inventory"},
    {"inventory of a datacenter in no view", list,
     R"({"uuid": "$RES", "subtype": "inventory", "type": "Datacenter", "moid": "$DC", "view": "HOSTS"})", -32603,
     "Failed to list VM inventory"},
    {"vm without moid", list, R"({"uuid": "$RES", "subtype": "vm", "type": ""})", -32603,
     "Failed to list VMs, missing params"},
    {"vm with a numeric moid", list, R"({"uuid": "$RES", "subtype": "vm", "type": "", "moid": 7})", -32603,
     "Failed to list VMs, missing params"},
    {"host_system without type", list, R"({"uuid": "$RES", "subtype": "host_system", "moid": ""})", -32603,
     "Failed to list HostSystem, missing params"},
    {"resource_pool without params", list, R"({"uuid": "$RES", "subtype": "resource_pool"})", -32603,
     "Failed to list ResourcePool, missing params"},
    {"resource_pool of a datastore", list,
     R"({"uuid": "$RES", "subtype": "resource_pool", "type": "Datastore", "moid": "$DS"})", -32603,
     "Failed to list ResourcePool"},
    {"datastore without params", list, R"({"uuid": "$RES", "subtype": "datastore"})", -32603,
     "Failed to list Datastore, missing params"},
    {"datastore of a folder", list, R"({"uuid": "$RES", "subtype": "datastore", "type": "Folder", "moid": "$FOLDER"})",
     -32603, "Failed to list Datastore"},
    {"vmfolder with boolean type", list, R"({"uuid": "$RES", "subtype": "vmfolder", "type": true, "moid": ""})", -32603,
     "Failed to list vmFolder, missing params"},
    {"vmfolder of a datastore", list, R"({"uuid": "$RES", "subtype": "vmfolder", "type": "Datastore", "moid": "$DS"})",
     -32603, "Failed to list vmFolder"},
    {"network without moid", list, R"({"uuid": "$RES", "subtype": "network", "type": "HostSystem"})", -32603,
     "Failed to list Network, missing params"},
    {"network of a datastore", list, R"({"uuid": "$RES", "subtype": "network", "type": "Datastore", "moid": "$DS"})",
     -32603, "Failed to list Network"},
    {"hardware without vm_uuid", list, R"({"uuid": "$RES", "subtype": "hardware"})", -32602,
     "Invalid params, missing vm_uuid"},
    {"hardware with empty vm_uuid", list, R"({"uuid": "$RES", "subtype": "hardware", "vm_uuid": ""})", -32602,
     "Invalid params, missing vm_uuid"},
    {"hardware of an unknown machine", list,
     R"({"uuid": "$RES", "subtype": "hardware", "vm_uuid": "4200dead-beef-0000-0000-000000000000"})", -32603,
     "Failed to list virtual machine datastores"},
    {"disk with numeric vm_uuid", list, R"({"uuid": "$RES", "subtype": "disk", "vm_uuid": 42})", -32602,
     "Invalid params, missing vm_uuid"},
    {"disk of an unknown machine", list, R"({"uuid": "$RES", "subtype": "disk", "vm_uuid": "a&b#c%d\u00e9"})", -32603,
     "Failed to list VM disks"},
    {"datastore_files without path", list, R"({"uuid": "$RES", "subtype": "datastore_files", "moid": "$DS"})", -32603,
     "Failed to list datastore folders, missing params"},
    {"datastore_files of an unknown datastore", list,
     R"({"uuid": "$RES", "subtype": "datastore_files", "path": "[nowhere]", "moid": "datastore-999"})", -32603,
     "Failed to get datastore's hosts"},
    {"search without name", list, R"({"uuid": "$RES", "subtype": "search", "type": "", "search_type": "HostSystem"})",
     -32603, "Failed to search item, missing params"},
    {"search of a misspelt type", list,
     R"({"uuid": "$RES", "subtype": "search", "type": "", "search_type": "Hostsystem", "name": ""})", -32603,
     "Unknown search item type"},
    {"search of clusters below a host", list,
     R"({"uuid": "$RES", "subtype": "search", "type": "HostSystem", "moid": "$HOST", "search_type": "ClusterComputeResource", "name": ""})",
     -32603, "Failed to get clusters"},
    {"verify with vms an object", list, R"({"uuid": "$RES", "subtype": "verify", "vms": {}})", -32603,
     "Failed to verify VMs, missing params"},
    {"verify with an entry lacking a name", list,
     R"({"uuid": "$RES", "subtype": "verify", "vms": [{"folder_moid": "$FOLDER", "resource_pool_moid": ""}]})", -32603,
     "Failed to verify VMs, missing params"},
    {"host_hardware with a number among hosts", list,
     R"({"uuid": "$RES", "subtype": "host_hardware", "hosts": ["$HOST", 5]})", -32603,
     "Failed to get host cpu cores, missing params"},
    {"host_hardware of an unknown host", list, R"({"uuid": "$RES", "subtype": "host_hardware", "hosts": ["host-999"]})",
     -32603, "Failed to get host hardware info"},
    {"cluster_hardware without moids", list, R"({"uuid": "$RES", "subtype": "cluster_hardware", "moids": "x"})", -32603,
     "Failed to get compute resource hardware, missing params"},
    {"cluster_hardware of an unknown cluster", list,
     R"({"uuid": "$RES", "subtype": "cluster_hardware", "moids": ["domain-c999"]})", -32603,
     "Failed to get cluster hardware info"},
    {"tags of an odd category", list,
     R"({"uuid": "$RES", "subtype": "inventory", "type": "Category", "moid": "a&b#c%d/../\u00e9", "view": "tags"})",
     -32603, "Failed to list tags."},
    {"objects of an odd tag", list,
     R"({"uuid": "$RES", "subtype": "inventory", "type": "Tag", "moid": "t?x=1&y#z%", "view": "tags"})", -32603,
     "Failed to list tags."},
    {"files of an odd folder", list,
     R"({"uuid": "$RES", "subtype": "datastore_files", "path": "[$DSNAME] a&b#c%d\u00e9", "moid": "$DS"})", -32603,
     "Failed to list datastore folders"},
    // refused logins
    {"vm with a refused login", list, R"({"uuid": "$BADRES", "subtype": "vm", "type": "", "moid": ""})", -32603,
     "Failed to login VMware"},
    {"hardware with a refused login", list, R"({"uuid": "$BADRES", "subtype": "hardware"})", -32603,
     "Failed to list virtual machine resources"},
    {"disk with a refused login", list, R"({"uuid": "$BADRES", "subtype": "disk", "vm_uuid": "x"})", -32603,
     "Failed to list VM disks"},
    {"info with a refused login", list, R"({"uuid": "$BADRES", "subtype": "info"})", -32603, "Failed to login VMware"},
    // credential test
    {"credential test with array params", login, R"([])", -32602, "Invalid params"},
    {"credential test with a string port", login,
     R"({"address": "$HOSTADDR", "port": "443", "username": "u", "password": "$CIPHER", "ssl": true})", -32602,
     "Invalid params"},
    {"credential test with port out of range", login,
     R"({"address": "$HOSTADDR", "port": 70000, "username": "u", "password": "$CIPHER", "ssl": true})", -32602,
     "Invalid params"},
    {"credential test without ssl", login,
     R"({"address": "$HOSTADDR", "port": 443, "username": "u", "password": "$CIPHER"})", -32602, "Invalid params"},
    // object URLs
    {"object URLs with params an array", moid_url, R"([])", -32602, "Invalid params"},
    {"object URLs without endpoint", moid_url, R"({"items": []})", -32602, "Get login info error"},
    {"object URLs with an empty password", moid_url,
     R"({"address": "$HOSTADDR", "port": 443, "username": "u", "password": "", "ssl": true, "items": []})", -32602,
     "Get login info error"},
    {"object URLs without items", moid_url,
     R"({"address": "$HOSTADDR", "port": 443, "username": "u", "password": "$CIPHER", "ssl": true})", -32602,
     "Invalid params"},
    {"object URLs of hosts without login", moid_url,
     R"({"address": "$HOSTADDR", "port": $PORT, "username": "u", "password": "$CIPHER", "ssl": true, "items": [{"type": "HostSystem", "moid": "$HOST"}]})",
     -32603, "Failed to get host parent type"},
    {"object URLs of machines without login", moid_url,
     R"({"address": "$HOSTADDR", "port": $PORT, "username": "u", "password": "$CIPHER", "ssl": true, "items": [{"type": "VirtualMachine", "moid": "vm-1"}]})",
     -32603, "Failed to get VMs instance uuid"},
    // plug-in registration
    {"extension with params an array", extension, R"([])", -32602, "Invalid params"},
    {"extension without subtype", extension, R"({"uuid": "$RES"})", -32602, "Invalid params"},
    {"extension with an empty subtype", extension, R"({"uuid": "$RES", "subtype": ""})", -32602, "Invalid params"},
    {"extension with a capital subtype", extension, R"({"uuid": "$RES", "subtype": "Register"})", -32602,
     "Invalid subtype"},
    {"register without url", extension, R"({"uuid": "$RES", "subtype": "register"})", -32602, "Invalid params"},
    {"register with a numeric uuid", extension, R"({"uuid": 1, "subtype": "register", "url": "https://a/b"})", -32602,
     "Invalid params"},
    {"register for an unknown resource", extension,
     R"({"uuid": "no-such-resource", "subtype": "register", "url": "https://a/b"})", -32603,
     "Failed to get VMware resource"},
    {"register refused", extension, R"({"uuid": "$BADRES", "subtype": "register", "url": "https://a/b"})", -32603,
     "Failed to register extension"},
    {"unregister of an unknown key", extension, R"({"uuid": "$RES", "subtype": "unregister", "key": "no.such&key"})",
     -32603, "Failed to unregister extension"},
    {"unregister without uuid", extension, R"({"subtype": "unregister"})", -32602, "Invalid params"},
    {"find without uuid", extension, R"({"subtype": "find", "key": "k"})", -32602, "Invalid params"},
  };
}

// The checks on the answers are EXPECTs, so one wrong row does not keep the rest of the table from
// running.
TEST(Malformed_Requests, each_gets_one_clear_error)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  Facts const facts = facts_of(sim);
  // $RES and $BADRES are resources for the same simulator and differ in the password, so a row on
  // $BADRES gets as far as the login and is refused there. $CIPHER is made from the wrong password
  // as well, which is why the object URL rows with a real $PORT fail at their lookups.
  std::map<std::string, std::string> const values = {
    {"$BADRES", resource_for(sim, "wrong password")},
    {"$RES", resource_for(sim)},
    {"$DC", facts.datacenter},
    {"$DSNAME", facts.datastore_name},
    {"$DS", facts.datastore},
    {"$FOLDER", facts.vm_folder},
    {"$HOSTADDR", sim.host()},
    {"$HOST", facts.standalone_host},
    {"$PORT", std::to_string(sim.port())},
    {"$CIPHER", cipher_of("wrong password")},
  };
  // One link for each handler, kept across rows. A handler thus has to go on answering after every
  // error it has given, and it is not started anew for each of the rows.
  std::map<Handler_Factory, std::unique_ptr<Handler_Link>> links;
  for (const Error_Row &row : error_rows)
  {
    SCOPED_TRACE(row.name);
    // A reference to the slot in the map. On the first row of a handler the slot is created empty,
    // and the link is then put into it.
    std::unique_ptr<Handler_Link> &link = links[row.factory];
    if (!link)
      link.reset(new Handler_Link(row.factory));
    // Placeholders go in first and the text is parsed afterwards. The params are passed on as
    // parsed, so rows with an array in place of an object reach the handler too.
    Answer const answer = link->call(json(fill(row.params, values)));
    // Counts the answers, so a handler that reports an error and then answers again is caught, as
    // is one that stays silent.
    EXPECT_EQ(1, answer.replies);
    EXPECT_TRUE(answer.is_error) << answer.describe();
    EXPECT_EQ(row.code, answer.code) << answer.describe();
    EXPECT_EQ(row.message, answer.message) << answer.describe();
  }
}

TEST(Malformed_Requests, messages_that_are_not_requests_get_no_answer)
{
  // Each handler has to turn such messages away by itself, so all four are tried, each with a
  // fresh link and log.
  for (Handler_Factory factory : {list, login, moid_url, extension})
  {
    Handler_Link link(factory);
    // Opened after the link, so the count below concerns the two messages sent here.
    Log_Capture log;
    // A notification and an answer: neither may be answered.
    EXPECT_EQ(0, link.send_line(R"({"jsonrpc": "2.0", "method": "vmware.list", "params": {}})", false).replies);
    // Has an id but a result in place of a method, which makes it a response in JSON-RPC 2.0. The
    // message before it has a method but no id, which makes it a notification.
    EXPECT_EQ(0, link.send_line(R"({"jsonrpc": "2.0", "id": 4, "result": true})", false).replies);
    // One line for each of the two messages: they are dropped, but not silently.
    EXPECT_EQ(2u, log.count("obj is not JSON-RPC request!")) << log.dump();
  }
}

TEST(Malformed_Requests, an_endpoint_dropping_the_connection_gets_one_error)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  // Asserted, because without the failure in place the request would succeed and the test would
  // show nothing.
  ASSERT_TRUE(sim.fail_with_close("CreateContainerView", 1000));
  Answer const vms = link.call(list_params(resource, "vm", Object{{"type", ""}, {"moid", ""}}));
  // Lifted before the answer is checked. The simulator is shared, and both the second request and
  // later tests need this call to work again.
  ASSERT_TRUE(sim.clear_failure("CreateContainerView"));
  EXPECT_EQ(1, vms.replies);
  EXPECT_EQ(-32603, vms.code);
  // The text for a failed listing, not the one for missing params or for a refused login, so the
  // request had passed both of those steps when the connection went.
  EXPECT_EQ("Failed to list VMs", vms.message);

  // The next request is served as usual.
  Answer const again = link.call(list_params(resource, "vm", Object{{"type", ""}, {"moid", ""}}));
  // Same link and same request as before: the dropped connection must not leave the handler unable
  // to serve.
  EXPECT_FALSE(again.is_error) << again.describe();
}

TEST(Malformed_Requests, names_with_odd_characters_come_back_intact)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Facts const facts = facts_of(sim);
  // "&" is special in XML, and "&", "#" and "%" are special in URLs. The hex escapes are the bytes
  // of UTF-8 characters, two of two bytes and one of three. The plain "n" after \x9c is no hex
  // digit and so ends the escape.
  std::string const name = "Q&A #1 100% \xc3\x9cn\xc3\xaf \xe4\xb8\xad";

  // A direct session with the simulator, beside the handler, used to create the machine and to
  // delete it.
  auto ws = vcsim_test::login(sim);
  VM_Info info;
  // An existing machine supplies the folder, host and pool, so the new one is placed where a
  // machine is known to fit.
  ASSERT_TRUE(ws->get_vm_info(facts.vm_uuid.c_str(), info));
  VM_Info odd;
  // The fields set here describe a small machine; the two empty lists in the call to create_vm add
  // nothing to it.
  odd.vm_name = name;
  odd.datastore = facts.datastore_name;
  odd.memory_size = 64;
  odd.cpu_num = 1;
  odd.guestos_id = "otherGuest64";
  odd.folder_moid = info.folder_moid;
  odd.host_moid = info.host_moid;
  odd.resource_pool_moid = info.resource_pool_moid;
  std::string uuid, instance_uuid, moid;
  // Fills in uuid, instance_uuid and moid. The moid identifies the machine in the search result
  // and is needed to delete it.
  ASSERT_TRUE(ws->create_vm(odd, {}, {}, uuid, instance_uuid, moid));

  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  // The filter is a piece from the middle of the name, with its "%" as typed. In the reported name
  // "25" follows that "%", so looking for the raw filter in that text would find nothing; the
  // escaping has to be allowed for.
  Answer const found = link.call(
    list_params(resource, "search", Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", "#1 100% \xc3\x9cn"}}));
  ASSERT_EQ(json_spirit::array_type, found.result.type()) << found.describe();
  // Asserted, since the checks below read the first element.
  ASSERT_EQ(1u, found.result.get_array().size()) << found.describe();
  // As vCenter keeps it: its "%" escaped, every other character intact.
  EXPECT_EQ(Value("Q&A #1 100%25 \xc3\x9cn\xc3\xaf \xe4\xb8\xad"), member(found.result.get_array()[0], "name"));
  // Shows that the hit is the machine made here and not another one with a similar name.
  EXPECT_EQ(Value(moid), member(found.result.get_array()[0], "moid"));

  Answer const clash = link.call(list_params(
    resource, "verify",
    Object{{"vms", Array{Object{{"folder_moid", info.folder_moid}, {"resource_pool_moid", info.resource_pool_moid},
                                {"vm_name", name}}}}}));
  // The name comes back as it was sent, with a bare "%", and not in the escaped form the search
  // reports. A caller can therefore match the answer against its own list.
  EXPECT_EQ(Value(Array{name}), clash.result) << clash.describe();

  Answer const none = link.call(
    list_params(resource, "search", Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", "&#%\xc3\xa9"}}));
  // A filter of odd characters that fits no name is an ordinary search without hits: an empty
  // array, not an error.
  EXPECT_EQ(Value(Array()), none.result) << none.describe();
  // The simulator is shared, so the machine is removed again, by the moid that create_vm gave.
  EXPECT_TRUE(ws->delete_vm(moid));
}
