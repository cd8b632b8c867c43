// The credential test against vCenter and ESXi, over verified TLS and plain
// HTTP, and managed-object URLs for each kind of object.

#include "mgmt_fixture.h"

#include "support/log_capture.h"
#include "support/vcsim_login.h"

#include "vmware/common/vmware_tls_trust.h"

#include <algorithm>
#include <string>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace mgmt_test;

namespace
{
  // Gives the members that the login and URL requests share. The password goes in encrypted by
  // cipher_of, and "ssl" follows the simulator, so the same helper serves vCenter over TLS and
  // ESXi over plain HTTP.
  Object endpoint(const Vcsim_Process &sim, const std::string &password)
  {
    return Object{{"address", sim.host()}, {"port", sim.port()}, {"username", sim.username()},
                  {"password", cipher_of(password)}, {"ssl", sim.ssl()}};
  }
}

TEST(Credential_Test, tells_the_kind_of_endpoint_or_nothing)
{
  Vcsim_Process &vcenter = Vcsim_Process::shared_vcenter();
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(vcenter.running() && esx.running());
  vcsim_test::trust(vcenter);
  Handler_Link link(_make_JSON_RPC_VMware_Login_Handler);

  struct Row
  {
    const char *name;
    // A reference, so that rows use the shared simulators themselves.
    Vcsim_Process &sim;
    std::string password;
    std::string thumbprint; // pinned for the vCenter; empty keeps the right one
    // The answer as a string. It is empty when the endpoint cannot be confirmed, so a wrong
    // password or certificate is an ordinary result here and not an error.
    const char *expected;
  } const rows[] = {
    {"vCenter, pinned thumbprint", vcenter, vcenter.password(), "", "vmware_vcenter"},
    {"vCenter, wrong password", vcenter, "Wr0ng-Secret!", "", ""},
    {"vCenter, another certificate pinned", vcenter, vcenter.password(),
     "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", ""},
    {"ESXi over plain HTTP", esx, esx.password(), "", "vmware_esxi"},
    {"ESXi, wrong password", esx, "An0ther-Secret?", "", ""},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    // The pins belong to one object for the whole process, so the pin is set anew for each row.
    // Without that, the wrong thumbprint of the third row would still hold in the rows after it.
    VMware_TLS_Trust::instance()->expect_thumbprint(
      vcenter.host(), static_cast<unsigned>(vcenter.port()),
      row.thumbprint.empty() ? vcenter.thumbprint() : row.thumbprint);
    // A capture for each row keeps one row's warning from satisfying the check of the next.
    Log_Capture log;
    Answer const answer = link.call(endpoint(row.sim, row.password));
    EXPECT_EQ(1, answer.replies);
    EXPECT_EQ(Value(row.expected), answer.result) << answer.describe();
    // Plain HTTP is kept where it is configured, but said aloud.
    std::string const named = row.sim.host() + ":" + std::to_string(row.sim.port());
    // Checks both directions: the warning must appear for an endpoint without TLS and must be
    // missing for one with it.
    EXPECT_EQ(!row.sim.ssl(), log.contains(LM_WARNING, "Testing VMware credentials of " + named + " over plain HTTP"))
      << log.dump();
    // Made for the rows with a wrong password, whose distinctive text must not reach the log.
    if (row.password != row.sim.password())
      EXPECT_FALSE(log.contains(row.password)) << log.dump();
  }
  // Puts the right pin back, since later tests in this process use the same vCenter.
  vcsim_test::trust(vcenter);
}

TEST(Object_Urls, name_each_kind_of_object)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  vcsim_test::trust(sim);
  Facts const facts = facts_of(sim);
  Handler_Link link(_make_JSON_RPC_VMware_Moid_Url_Handler);

  Object params = endpoint(sim, sim.password());
  // Ten items go in and eight rows come out. The unknown machine, the datacenter without a moid
  // and the plain string are dropped, which leaves seven, and the stand-alone host gives two rows.
  params["items"] = Array{
    Object{{"type", "VirtualMachine"}, {"moid", facts.vm_moid}},
    Object{{"type", "HostSystem"}, {"moid", facts.clustered_host}},
    Object{{"type", "Datastore"}, {"moid", facts.datastore}},
    Object{{"type", "HostSystem"}, {"moid", facts.standalone_host}},
    Object{{"type", "ClusterComputeResource"}, {"moid", facts.cluster}},
    Object{{"type", "Network"}, {"moid", facts.network}},
    Object{{"type", "VirtualMachine"}, {"moid", "vm-does-not-exist"}},
    Object{{"type", "Datacenter"}},
    Value("not an object"),
    Object{{"type", "Folder"}, {"moid", facts.vm_folder}},
  };
  Answer const answer = link.call(params);
  EXPECT_EQ(1, answer.replies);
  ASSERT_FALSE(answer.is_error) << answer.describe();

  auto url = [](const std::string &type, const std::string &moid, const std::string &url_type,
                const std::string &id) {
    return Value(Object{{"type", type}, {"moid", moid}, {"url", "vmware://" + url_type + "/" + id}});
  };
  // Other kinds first, in request order, then hosts, then machines; a
  // machine by its instance uuid, a stand-alone host also by its compute
  // resource; unknown machines and malformed items left out.
  Answer const parents = Handler_Link(_make_JSON_RPC_VMware_Moid_Url_Handler).call(params);
  std::string compute_resource;
  {
    // The host's compute resource is read through a session of the test's own, so the expected URL
    // does not come from the handler's answer.
    auto ws = vcsim_test::login(sim);
    Array out;
    ASSERT_TRUE(ws->get_managed_objects_parent_type_and_moid(
      Array{Object{{"type", "HostSystem"}, {"moid", facts.standalone_host}}}, out));
    compute_resource = member(out.at(0), "parent_moid").get_str();
  }
  Value const expected = Array{
    url("Datastore", facts.datastore, "Datastore", facts.datastore),
    url("ClusterComputeResource", facts.cluster, "ClusterComputeResource", facts.cluster),
    url("Network", facts.network, "Network", facts.network),
    url("Folder", facts.vm_folder, "Folder", facts.vm_folder),
    url("HostSystem", facts.clustered_host, "HostSystem", facts.clustered_host),
    url("HostSystem", facts.standalone_host, "ComputeResource", compute_resource),
    url("HostSystem", facts.standalone_host, "HostSystem", facts.standalone_host),
    url("VirtualMachine", facts.vm_moid, "VirtualMachine", facts.vm_instance_uuid),
  };
  // Hosts come in the order vSphere reads their parents.
  auto host_order = [&](Value list) {
    // The positions below hold only for a full answer: 0 to 3 are the other kinds, 4 to 6 the host
    // rows, 7 the machine. A list of another size is left as it is and fails the comparison.
    if (list.type() == json_spirit::array_type && list.get_array().size() == 8)
    {
      Array &items = list.get_array();
      // The URL is part of the key because both rows of the stand-alone host have the same moid.
      // It puts ComputeResource before HostSystem, so both lists end in one order.
      std::sort(items.begin() + 4, items.begin() + 7, [](const Value &a, const Value &b) {
        return member(a, "moid").get_str() + member(a, "url").get_str() <
               member(b, "moid").get_str() + member(b, "url").get_str();
      });
    }
    return list;
  };
  EXPECT_EQ(host_order(expected), host_order(answer.result)) << answer.describe();
  // Not sorted here: the same request through a second link must give the same rows in the same
  // order.
  EXPECT_EQ(answer.result, parents.result);
  // A stand-alone host's compute resource comes before the host itself.
  const Array &items = answer.result.get_array();
  // The sorting above hides the order of the host rows, so this pair is checked in the answer
  // itself. Writing the bound as i + 1 keeps items[i + 1] inside the array, an empty one included.
  for (size_t i = 0; i + 1 < items.size(); ++i)
    if (member(items[i], "url") == Value("vmware://ComputeResource/" + compute_resource))
      EXPECT_EQ(Value("vmware://HostSystem/" + facts.standalone_host), member(items[i + 1], "url"));
}

TEST(Object_Urls, other_kinds_need_no_vsphere)
{
  // Nothing listens on this port: only hosts and machines would need it.
  Object params{{"address", "127.0.0.1"}, {"port", 9}, {"username", "u"}, {"password", cipher_of("p")},
                {"ssl", true}, {"items", Array{Object{{"type", "Datastore"}, {"moid", "datastore-%&#"}}}}};
  Handler_Link link(_make_JSON_RPC_VMware_Moid_Url_Handler);
  Answer const answer = link.call(params);
  // The moid goes into the URL unchanged, with "%", "&" and "#" not escaped.
  EXPECT_EQ(Value(Array{Object{{"type", "Datastore"}, {"moid", "datastore-%&#"}, {"url", "vmware://Datastore/datastore-%&#"}}}),
            answer.result)
    << answer.describe();
  params["items"] = Array();
  // No items is a valid request with an empty array as its answer.
  EXPECT_EQ(Value(Array()), link.call(params).result);
}
