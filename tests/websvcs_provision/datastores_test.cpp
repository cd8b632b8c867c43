// Datastores of hosts, clusters, machines and the inventory, one datastore's
// description, and the hosts that mount it, against the simulator's default
// vCenter (read only) and standalone ESXi.

#include "provision_fixture.h"

#include <algorithm>
#include <set>

using namespace provision_test;

namespace
{
// Checks what WebService_Util tells about datastores by comparing its answers with ids that the
// fixture looks up by name. The tests log in through login(), mostly to the vCenter that
// shared_vcenter() hands out after checking that it runs, and then call the listing, description
// and mounting-host methods. Refusals are judged by the return value, by the captured log and by
// what is left in the caller's container. A WebService_Util that never logged in serves for the
// offline cases. The container rules differ between the calls: the listings add to what the caller
// passed in, while the host lookup replaces it.
Vcsim_Process &shared_vcenter()
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  EXPECT_TRUE(sim.running()) << sim.last_error();
  return sim;
}

const json_spirit::Object *row_named(const json_spirit::Array &rows, const std::string &name)
{
  for (const json_spirit::Value &row : rows)
  {
    const std::string *text = json_spirit::object_get_str(row.get_obj(), "name");
    if (text != nullptr && *text == name)
      return &row.get_obj();
  }
  return nullptr;
}

// Reduces a row to the set of its keys. Comparing sets for equality fails on an extra key as well
// as on a missing one, and the order of the keys in the row does not matter.
std::set<std::string> keys_of(const json_spirit::Object &object)
{
  std::set<std::string> keys;
  for (const auto &pair : object)
    keys.insert(pair.first);
  return keys;
}
}

TEST(Datastores, Listing_Rows_By_Scope)
{
  Vcsim_Process &sim = shared_vcenter();
  auto ws = login(sim);
  std::string const ds_moid = moid_of(*ws, "Datastore", "LocalDS_0");
  ASSERT_FALSE(ds_moid.empty());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");

  // Rows of a host or cluster also carry capacity and url, which the inventory listing leaves out.
  // Each case points at one of these two sets.
  const std::set<std::string> full = {"type", "moid", "name", "accessible", "free_space", "capacity", "url"};
  const std::set<std::string> short_row = {"type", "moid", "name", "accessible", "free_space"};
  struct Case
  {
    std::string type;
    std::string moid;
    // Null and "" both mean no filter. Other text matches part of a name regardless of case:
    // "localds" and "LOCALDS_0" both find LocalDS_0, while "nothing" gives an empty list and still
    // a successful call.
    const char *needle;
    size_t rows;
    const std::set<std::string> *keys;
  };
  const Case cases[] = {
    {"HostSystem", host, nullptr, 1, &full},
    {"ClusterComputeResource", cluster, nullptr, 1, &full},
    {"HostSystem", host, "localds", 1, &full},
    {"HostSystem", host, "LOCALDS_0", 1, &full},
    {"HostSystem", host, "", 1, &full},
    {"HostSystem", host, "nothing", 0, &full},
    // An empty moid lists the inventory, in the short form, whatever the type.
    {"HostSystem", "", nullptr, 1, &short_row},
    {"Datacenter", "", "local", 1, &short_row},
    {"ClusterComputeResource", "", "nothing", 0, &short_row},
  };
  for (const Case &c : cases)
  {
    // A null needle is spelled out because adding a null char pointer to a std::string is
    // undefined behaviour.
    SCOPED_TRACE(c.type + " " + c.moid + " " + (c.needle != nullptr ? c.needle : "(null)"));
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_datastore_list(c.type, c.moid, rows, c.needle));
    ASSERT_EQ(c.rows, rows.size());
    // The checks below read rows[0], which does not exist when the filter matched nothing.
    if (c.rows == 0)
      continue;
    const json_spirit::Object &row = rows[0].get_obj();
    EXPECT_EQ(*c.keys, keys_of(row));
    EXPECT_EQ("Datastore", row.at("type").get_str());
    EXPECT_EQ(ds_moid, row.at("moid").get_str());
    EXPECT_EQ("LocalDS_0", row.at("name").get_str());
    EXPECT_TRUE(row.at("accessible").get_bool());
    EXPECT_GT(row.at("free_space").get_int64(), 0);
    // Compares addresses, not contents: the case points at the full set itself, so capacity and
    // url are present and may be read.
    if (c.keys == &full)
    {
      EXPECT_GE(row.at("capacity").get_int64(), row.at("free_space").get_int64());
      EXPECT_EQ(sim.datastore_dir("LocalDS_0"), row.at("url").get_str());
    }
  }

  // Below one datacenter, and a listing appended to what the array held.
  json_spirit::Array rows{json_spirit::Value("kept")};
  // This call takes an object reference instead of a type and a moid. That is the way to list one
  // datacenter, since get_datastore_list() refuses the type Datacenter once a moid comes with it.
  // The added row has the short form, as in the inventory listing.
  ASSERT_TRUE(ws->get_all_datastore(moref(*ws, "Datacenter", moid_of(*ws, "Datacenter", "DC0")), rows, nullptr));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("kept", rows[0].get_str());
  EXPECT_EQ(short_row, keys_of(rows[1].get_obj()));
}

TEST(Datastores, Listing_Failures)
{
  auto ws = login(shared_vcenter());
  struct Case
  {
    std::string type;
    std::string moid;
    std::string line;
  };
  // The first two cases fail because of the type, whatever the moid; the last two have a supported
  // type but an id that does not exist. The log line tells the two kinds apart, and names host or
  // cluster in the second.
  const Case cases[] = {
    {"Datacenter", "datacenter-2", "Getting datastores from type Datacenter is not supported."},
    {"Folder", "group-d1", "Getting datastores from type Folder is not supported."},
    {"HostSystem", "host-404", "Failed to get datastores from host host-404"},
    {"ClusterComputeResource", "domain-c404", "Failed to get datastores from cluster domain-c404"},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    json_spirit::Array rows;
    EXPECT_FALSE(ws->get_datastore_list(c.type, c.moid, rows, nullptr)) << c.type;
    EXPECT_TRUE(log.contains(LM_ERROR, c.line)) << log.dump();
    EXPECT_TRUE(rows.empty());
  }

  WebService_Util offline;
  Log_Capture log;
  json_spirit::Array rows;
  EXPECT_FALSE(offline.get_datastore_list("HostSystem", "host-21", rows, nullptr));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false")) << log.dump();
  log.clear();
  // Unlike the call above, this one fails without writing a line, so the log is cleared first to
  // make the check for emptiness apply to this call alone.
  EXPECT_FALSE(offline.get_all_datastore(nullptr, rows, nullptr));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(Datastores, Of_A_Machine)
{
  auto ws = login(shared_vcenter());
  Vm_Ids const vm = vm_ids(*ws, "DC0_H0_VM0");
  std::string const ds_moid = moid_of(*ws, "Datastore", "LocalDS_0");

  // Appended to what the vector held.
  std::vector<VM_Datastore> datastores(1);
  datastores[0].name = "earlier";
  // This overload finds the machine by its instance UUID, while get_vm_datastores() below is given
  // vm.uuid. The two are not interchangeable in these calls.
  ASSERT_TRUE(ws->get_datastore_list(vm.instance_uuid.c_str(), datastores));
  ASSERT_EQ(2u, datastores.size());
  EXPECT_EQ("earlier", datastores[0].name);
  EXPECT_EQ("LocalDS_0", datastores[1].name);
  EXPECT_EQ(ds_moid, datastores[1].moid);
  EXPECT_TRUE(datastores[1].accessible);
  EXPECT_GT(datastores[1].free_space, 0u);

  // Added to the map; an entry of the same name is replaced.
  std::map<std::string, std::string> by_name = {{"other", "datastore-1"}, {"LocalDS_0", "stale"}};
  ASSERT_TRUE(ws->get_vm_datastores(vm.uuid.c_str(), by_name));
  // The unrelated entry survives and "stale" gives way to the real moid, so the map still has two
  // entries.
  std::map<std::string, std::string> const expected = {{"other", "datastore-1"}, {"LocalDS_0", ds_moid}};
  EXPECT_EQ(expected, by_name);

  Log_Capture log;
  EXPECT_FALSE(ws->get_datastore_list("4c4c4544-0000-0000-0000-000000000404", datastores));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get virtual machine 4c4c4544-0000-0000-0000-000000000404 moref"))
      << log.dump();
  // A failed lookup leaves the vector as it was, with the earlier entry and the one found before.
  EXPECT_EQ(2u, datastores.size());
  EXPECT_FALSE(ws->get_datastore_list("", datastores));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_uuid is NULL or \"\"")) << log.dump();
  EXPECT_FALSE(ws->get_datastore_list(nullptr, datastores));

  log.clear();
  // A null UUID is refused silently here, whereas get_datastore_list() logs an emergency line for
  // an empty one.
  EXPECT_FALSE(ws->get_vm_datastores(nullptr, by_name));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_FALSE(ws->get_vm_datastores("4c4c4544-0000-0000-0000-000000000404", by_name));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get virtual machine 4c4c4544-0000-0000-0000-000000000404 moref"));
  // Neither refusal touched the map.
  EXPECT_EQ(expected, by_name);
}

TEST(Datastores, Description_Of_A_Local_Datastore)
{
  Vcsim_Process &sim = shared_vcenter();
  auto ws = login(sim);
  std::string const ds_moid = moid_of(*ws, "Datastore", "LocalDS_0");

  json_spirit::Value const description = ws->dump_datastore_info(ds_moid);
  // get_obj() may only be used on an object value, and this method can also answer with null or a
  // bool, as shown further down.
  ASSERT_EQ(json_spirit::obj_type, description.type());
  const json_spirit::Object &object = description.get_obj();
  // The description spells its key "freeSpace", while the listing rows use "free_space", so code
  // that reads one form cannot read the other.
  EXPECT_EQ(std::set<std::string>({"name", "url", "capacity", "freeSpace", "accessible", "type", "maintenanceMode"}),
            keys_of(object));
  EXPECT_EQ("LocalDS_0", object.at("name").get_str());
  EXPECT_EQ(sim.datastore_dir("LocalDS_0"), object.at("url").get_str());
  EXPECT_GT(object.at("capacity").get_int64(), 0);
  EXPECT_GT(object.at("freeSpace").get_int64(), 0);
  EXPECT_TRUE(object.at("accessible").get_bool());
  EXPECT_EQ("normal", object.at("maintenanceMode").get_str());
  EXPECT_FALSE(ws->is_nfs_datastore(ds_moid));

  Log_Capture log;
  // An unknown id gives a null value when logged in; the NFS test turns the same situation into a
  // plain false.
  EXPECT_EQ(json_spirit::null_type, ws->dump_datastore_info("datastore-404").type());
  EXPECT_FALSE(ws->is_nfs_datastore("datastore-404"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get datastore datastore-404 info.")) << log.dump();

  // Not logged in: the description is false, not null, and the NFS test
  // refuses before asking for it.
  WebService_Util offline;
  log.clear();
  json_spirit::Value const refused = offline.dump_datastore_info(ds_moid);
  ASSERT_EQ(json_spirit::bool_type, refused.type());
  EXPECT_FALSE(refused.get_bool());
  log.clear();
  EXPECT_FALSE(offline.is_nfs_datastore(ds_moid));
  EXPECT_EQ(1u, log.count("inited_ is false")) << log.dump();
  EXPECT_FALSE(log.contains("Failed to get datastore"));
}

TEST(Datastores, Hosts_That_Mount_It)
{
  struct Case
  {
    Vcsim_Process *sim;
    std::vector<std::string> host_names;
  };
  const Case cases[] = {
    {&shared_vcenter(), {"DC0_H0", "DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2"}},
    {&esx(), {"localhost.localdomain"}},
  };
  for (const Case &c : cases)
  {
    auto ws = login(*c.sim);
    std::set<std::string> expected;
    for (const std::string &name : c.host_names)
      expected.insert(moid_of(*ws, "HostSystem", name));
    // The seeded entry must be gone afterwards, since this call replaces the contents of the
    // vector.
    std::vector<std::string> hosts = {"replaced"};
    ASSERT_TRUE(ws->get_datastore_hosts(moid_of(*ws, "Datastore", "LocalDS_0"), hosts));
    EXPECT_EQ(expected, std::set<std::string>(hosts.begin(), hosts.end()));
    // Turning the vector into a set would hide a host reported twice. Equal sizes rule that out:
    // four expected hosts on the vCenter must come from exactly four elements.
    EXPECT_EQ(expected.size(), hosts.size());
  }

  auto ws = login(shared_vcenter());
  std::vector<std::string> hosts = {"emptied"};
  EXPECT_FALSE(ws->get_datastore_hosts("datastore-404", hosts));
  // The vector is emptied on failure too, so a caller cannot keep an old host list across a failed
  // call.
  EXPECT_TRUE(hosts.empty());

  WebService_Util offline;
  Log_Capture log;
  EXPECT_FALSE(offline.get_datastore_hosts("datastore-404", hosts));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false"));
}
