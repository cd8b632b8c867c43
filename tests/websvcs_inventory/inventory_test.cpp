// Browsing the inventory one level at a time, in every view, on vCenter and on
// a standalone ESXi host.

#include "inventory_fixture.h"

using namespace inventory_test;

namespace
{
// Walks the whole tree below (type, moid) and gives every row met, depth
// first, with the path of names that leads to it.
void walk(WebService_Util &ws, const std::string &type, const std::string &moid, VMware_View view, unsigned exclude,
          const std::string &path, std::map<std::string, json_spirit::Object> &rows, int depth = 0)
{
  json_spirit::Array children;
  // A fatal assertion returns from this call of walk only. The callers above it go on with their
  // remaining rows, and the test is still marked as failed.
  ASSERT_TRUE(ws.get_children(type, moid, children, view, exclude)) << path;
  // Stops the recursion if the server's answers ever form a loop. The deepest path expected in
  // these tests has six names, which is listed at depth 5.
  ASSERT_LT(depth, 10);
  for (const json_spirit::Value &child : children)
  {
    const json_spirit::Object &row = child.get_obj();
    std::string const child_path = path + "/" + str(row, "name");
    // Keyed by path, so the map is sorted by name and not by visit, and two siblings of one name
    // would share a single entry.
    rows[child_path] = row;
    // Only rows that claim children are entered. A path can therefore be missing because its
    // parent was reported as a leaf, as with vApps in the machines view.
    if (row.at("has_children").get_bool())
      walk(ws, str(row, "type"), str(row, "moid"), view, exclude, child_path, rows, depth + 1);
  }
}

// Drops the row contents, so that a whole tree can be compared with a plain set of paths.
std::set<std::string> paths(const std::map<std::string, json_spirit::Object> &rows)
{
  std::set<std::string> result;
  for (const auto &entry : rows)
    result.insert(entry.first);
  return result;
}
}

// Walks the larger vCenter once per view and checks which paths exist, then looks at the members
// of single rows.
TEST(Inventory, Every_View_Of_A_vCenter)
{
  Vcsim_Process &sim = rich_vcenter();
  auto ws = login(sim);

  struct View_Case
  {
    VMware_View view;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The first F0 in a path is the folder around the datacenter, the second the one inside it. The
  // datacenter's own folders (host, vm, datastore) and the root pool Resources must not show up as
  // levels: what they hold appears directly below the datacenter or the cluster, as DC0_C0_RP0_VM0
  // does below DC0_C0.
  const View_Case cases[] = {
    {VIEW_HOSTS,
     {"/F0/DC0/F0/DC0_C0/DC0_C0_H0", "/F0/DC0/F0/DC0_C0/DC0_C0_APP0/DC0_C0_APP0_VM1", "/F0/DC0/F0/DC0_C0/DC0_C0_RP1",
      "/F0/DC0/F0/DC0_C0/DC0_C0_RP0_VM0", "/F0/DC0/F0/DC0_H0/DC0_H0", "/F0/DC0/F0/DC0_H0/DC0_H0_VM1"},
     {"/F0/DC0/host", "/F0/DC0/F0/DC0_C0/Resources", "/F0/DC0/F0/DC0_C0/DC0_C0_APP0/Resources"}},
    // A vApp sits in the datacenter's VM folder, its machines in no folder.
    {VIEW_VMS,
     {"/F0/DC0/F0/DC0_H0_VM0", "/F0/DC0/F0/DC0_C1_RP0_VM1", "/F0/DC0/DC0_C0_APP0"},
     {"/F0/DC0/vm", "/F0/DC0/F0/DC0_C0", "/F0/DC0/F0/DC0_C0_APP0_VM0", "/F0/DC0/DC0_C0_APP0/DC0_C0_APP0_VM0"}},
    {VIEW_STORAGES, {"/F0/DC0/F0/LocalDS_0"}, {"/F0/DC0/datastore", "/F0/DC0/F0/DC0_H0_VM0"}},
  };
  for (const View_Case &c : cases)
  {
    // Names the view in each failure message, since the paths alone do not tell it.
    SCOPED_TRACE(c.view);
    std::map<std::string, json_spirit::Object> rows;
    walk(*ws, "", "", c.view, 0, "", rows);
    for (const std::string &path : c.present)
      EXPECT_EQ(1u, rows.count(path)) << path;
    for (const std::string &path : c.absent)
      EXPECT_EQ(0u, rows.count(path)) << path;
  }

  std::map<std::string, json_spirit::Object> rows;
  walk(*ws, "", "", VIEW_HOSTS, 0, "", rows);
  // at() throws when the path is missing, so a lost row fails the test instead of yielding an
  // empty object.
  const json_spirit::Object &vm = rows.at("/F0/DC0/F0/DC0_H0/DC0_H0_VM1");
  EXPECT_EQ("VirtualMachine", str(vm, "type"));
  EXPECT_FALSE(vm.at("has_children").get_bool());
  EXPECT_EQ("poweron", str(vm, "state"));
  // The text form of a UUID has 36 characters: 32 hex digits and four hyphens.
  EXPECT_EQ(36u, str(vm, "uuid").size());
  EXPECT_EQ(36u, str(vm, "instance_uuid").size());
  EXPECT_EQ(1048576u, vm.at("size").get_uint64());
  const json_spirit::Object &host = rows.at("/F0/DC0/F0/DC0_C0/DC0_C0_H1");
  EXPECT_EQ("connected", str(host, "state"));
  EXPECT_FALSE(has(host, "uuid"));
  EXPECT_TRUE(rows.at("/F0/DC0/F0/DC0_C0").at("drs_enable").get_bool());
  EXPECT_FALSE(rows.at("/F0/DC0/F0/DC0_C1").at("drs_enable").get_bool());
  // A stand-alone compute resource has no such key at all, which is different from a cluster with
  // DRS off.
  EXPECT_FALSE(has(rows.at("/F0/DC0/F0/DC0_H0"), "drs_enable"));
  EXPECT_TRUE(rows.at("/F0/DC0/F0/DC0_C0/DC0_C0_APP0").at("has_children").get_bool());

  // walk only adds entries, so rows of the previous view would otherwise stay in the map.
  rows.clear();
  walk(*ws, "", "", VIEW_VMS, 0, "", rows);
  EXPECT_EQ("VirtualApp", str(rows.at("/F0/DC0/DC0_C1_APP0"), "type"));
  // In this view the vApp is a leaf, so walk does not enter it; in the hosts view above the same
  // kind of row has children.
  EXPECT_FALSE(rows.at("/F0/DC0/DC0_C1_APP0").at("has_children").get_bool());

  rows.clear();
  walk(*ws, "", "", VIEW_STORAGES, 0, "", rows);
  EXPECT_TRUE(rows.at("/F0/DC0/F0/LocalDS_0").at("accessible").get_bool());
}

TEST(Inventory, Every_View_Of_A_Standalone_ESXi_Host)
{
  Vcsim_Process &sim = esx();
  auto ws = login(sim);
  std::map<std::string, json_spirit::Object> hosts;
  walk(*ws, "", "", VIEW_HOSTS, 0, "", hosts);
  std::map<std::string, json_spirit::Object> vms;
  walk(*ws, "", "", VIEW_VMS, 0, "", vms);
  std::map<std::string, json_spirit::Object> storages;
  walk(*ws, "", "", VIEW_STORAGES, 0, "", storages);

  EXPECT_EQ("ComputeResource", str(hosts.at("/ha-datacenter/localhost.localdomain"), "type"));
  // The compute resource and the host in it carry the same name, which is why the path repeats it.
  EXPECT_EQ("connected", str(hosts.at("/ha-datacenter/localhost.localdomain/localhost.localdomain"), "state"));
  EXPECT_EQ(1u, hosts.count("/ha-datacenter/localhost.localdomain/ha-host_VM0"));
  // The trees of these two views are small enough to compare completely, so an unexpected extra
  // level fails as well.
  EXPECT_EQ((std::set<std::string>{"/ha-datacenter", "/ha-datacenter/ha-host_VM0", "/ha-datacenter/ha-host_VM1"}),
            paths(vms));
  EXPECT_EQ((std::set<std::string>{"/ha-datacenter", "/ha-datacenter/LocalDS_0"}), paths(storages));
}

TEST(Inventory, An_Empty_Type_Lists_The_Root_Whatever_The_Moid)
{
  auto ws = login(vcenter());
  json_spirit::Array with_moid;
  json_spirit::Array without;
  // The moid is ignored when the type is empty; the answer must be the same as without one.
  ASSERT_TRUE(ws->get_children("", "host-26", with_moid, VIEW_VMS, 0));
  ASSERT_TRUE(ws->get_children("", "", without, VIEW_VMS, 0));
  EXPECT_EQ(std::vector<std::string>{"DC0"}, column(with_moid, "name"));
  // Compares whole rows and not just the names.
  EXPECT_EQ(with_moid, without);
}

TEST(Inventory, Leaves_Give_Nothing_And_Other_Types_Fail)
{
  auto ws = login(vcenter());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const vm = vm_moid(*ws, "DC0_H0_VM0");
  std::string const datastore = moid_of(*ws, "Datastore", "LocalDS_0");

  struct Case
  {
    std::string type;
    std::string moid;
    bool ok;
  };
  // Hosts and machines are known leaves and succeed without rows. The other types fail, even the
  // datastore, whose moid is a real one looked up above.
  const Case cases[] = {
    {"HostSystem", host, true},     {"VirtualMachine", vm, true}, {"Datastore", datastore, false},
    {"Network", "network-7", false}, {"Bogus", "x-1", false},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    // The marker row shows that the call neither clears the caller's array nor adds to it, whether
    // it succeeds or fails.
    json_spirit::Array rows{json_spirit::Value("kept")};
    EXPECT_EQ(c.ok, ws->get_children(c.type, c.moid, rows, VIEW_HOSTS, 0)) << c.type;
    EXPECT_EQ(1u, rows.size()) << c.type;
    // Ties the log line to the result: it must appear for each failing type and must be absent for
    // the leaves.
    EXPECT_EQ(!c.ok, log.contains(LM_ERROR, "Failed to get children from type " + c.type)) << log.dump();
  }
}

TEST(Inventory, A_Datacenter_Needs_A_Known_View)
{
  auto ws = login(vcenter());
  std::string const dc = moid_of(*ws, "Datacenter", "DC0");
  // None of these numbers is accepted as a view; each must come back in its own log line.
  for (int view : {0, 4, 99})
  {
    Log_Capture log;
    json_spirit::Array rows;
    EXPECT_FALSE(ws->get_children("Datacenter", dc, rows, static_cast<VMware_View>(view), 0));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(log.contains(LM_ERROR, "Unknown view type " + std::to_string(view) + ".")) << log.dump();
  }
}

TEST(Inventory, Exclusions_Of_Compute_Resources_And_Pools)
{
  Vcsim_Process &sim = rich_vcenter();
  auto ws = login(sim);
  std::string const standalone = moid_of(*ws, "ComputeResource", "DC0_H0");
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");
  std::string const vapp = moid_of(*ws, "VirtualApp", "DC0_C0_APP0");

  struct Case
  {
    std::string type;
    std::string moid;
    unsigned exclude;
    std::vector<std::string> names;
  };
  // EXCLUDE_STANDALONE_HOST drops the host of a plain compute resource but has no effect on the
  // hosts of a cluster. EXCLUDE_COMPUTE_POOLS leaves the hosts alone, without pools or machines.
  // EXCLUDE_POOL_VMS keeps the pools and drops the machines beside them, which leaves nothing in a
  // vApp.
  const Case cases[] = {
    {"ComputeResource", standalone, 0, {"DC0_H0", "DC0_H0_VM0", "DC0_H0_VM1"}},
    {"ComputeResource", standalone, EXCLUDE_STANDALONE_HOST, {"DC0_H0_VM0", "DC0_H0_VM1"}},
    {"ComputeResource", standalone, EXCLUDE_COMPUTE_POOLS, {"DC0_H0"}},
    {"ClusterComputeResource", cluster, EXCLUDE_STANDALONE_HOST,
     {"DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2", "DC0_C0_APP0", "DC0_C0_RP1", "DC0_C0_RP0_VM0", "DC0_C0_RP0_VM1"}},
    {"ClusterComputeResource", cluster, EXCLUDE_COMPUTE_POOLS, {"DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2"}},
    {"ClusterComputeResource", cluster, EXCLUDE_POOL_VMS, {"DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2", "DC0_C0_APP0", "DC0_C0_RP1"}},
    {"VirtualApp", vapp, 0, {"DC0_C0_APP0_VM0", "DC0_C0_APP0_VM1"}},
    {"VirtualApp", vapp, EXCLUDE_POOL_VMS, {}},
  };
  for (const Case &c : cases)
  {
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_children(c.type, c.moid, rows, VIEW_HOSTS, c.exclude)) << c.type << " " << c.exclude;
    // The order counts here: hosts, then vApps, plain pools and machines.
    EXPECT_EQ(c.names, column(rows, "name")) << c.type << " " << c.exclude;
  }
}

// Asks for the same cluster in two views, so that the view is the only difference between the
// answers.
TEST(Inventory, A_vApp_Is_A_Leaf_In_The_Machines_View_Only)
{
  auto ws = login(rich_vcenter());
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C1");
  for (VMware_View view : {VIEW_HOSTS, VIEW_VMS})
  {
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_children("ClusterComputeResource", cluster, rows, view, 0));
    const json_spirit::Object *vapp = find_row(rows, "type", "VirtualApp");
    ASSERT_NE(nullptr, vapp);
    EXPECT_EQ(view == VIEW_HOSTS, vapp->at("has_children").get_bool()) << view;
    const json_spirit::Object *pool = find_row(rows, "type", "ResourcePool");
    ASSERT_NE(nullptr, pool);
    // A plain pool, unlike the vApp, can be opened in both views.
    EXPECT_TRUE(pool->at("has_children").get_bool());
  }
}

TEST(Inventory, Node_Members_Merge_By_Name_And_Read_Child_Types)
{
  auto ws = login(rich_vcenter());
  ns1__ServiceContent *content = Access::service_content(*ws);
  std::vector<std::string> types;
  ASSERT_TRUE(ws->get_folder_child_type(content->rootFolder, types));
  EXPECT_EQ((std::vector<std::string>{"Folder", "Datacenter"}), types);
  Log_Capture log;
  // A null reference is reported by the return value and an emergency line.
  EXPECT_FALSE(ws->get_folder_child_type(nullptr, types));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "moref is NULL")) << log.dump();

  // Clusters first, typed as clusters; the stand-alone resource follows. The
  // datacenter's host folder holds the folder F0, which holds them.
  json_spirit::Array top;
  ASSERT_TRUE(ws->get_children("Datacenter", moid_of(*ws, "Datacenter", "DC0"), top, VIEW_HOSTS, 0));
  // Also guards top[0] below, whose moid is needed to build the folder node by hand.
  ASSERT_EQ(std::vector<std::string>{"F0"}, column(top, "name"));
  // The reference made by moref lives in the SOAP context of ws, so the node is usable only as
  // long as ws is.
  VM_Managed_Entity node("Folder", "F0", moref(*ws, "Folder", str(top[0].get_obj(), "moid")));
  ASSERT_TRUE(ws->get_compute_resources_from_folder(node));
  // Fatal, because the lines below index the children by position.
  ASSERT_EQ((std::vector<std::string>{"DC0_C0", "DC0_C1", "DC0_H0"}), children_names(node));
  EXPECT_EQ("ClusterComputeResource", node.children[0].type);
  EXPECT_EQ("ComputeResource", node.children[2].type);

  // vApps first, then the plain pools.
  json_spirit::Array pools;
  ASSERT_TRUE(ws->get_resource_pool("ClusterComputeResource", moid_of(*ws, "ClusterComputeResource", "DC0_C0"), pools));
  ASSERT_EQ(1u, pools.size());
  // The method fills the children of the node it is given, so a node for the root pool is built
  // from the moid just listed.
  VM_Managed_Entity root_pool("ResourcePool", "Resources", moref(*ws, "ResourcePool", str(pools[0].get_obj(), "moid")));
  ASSERT_TRUE(ws->get_resource_pool_from_resource_pool(root_pool));
  EXPECT_EQ((std::vector<std::string>{"DC0_C0_APP0", "DC0_C0_RP1"}), children_names(root_pool));
  EXPECT_EQ("VirtualApp", root_pool.children[0].type);
  EXPECT_EQ("ResourcePool", root_pool.children[1].type);
}

TEST(Inventory, The_One_Level_Query_Checks_Its_Arguments)
{
  auto ws = login(vcenter());
  VM_Managed_Entity no_moref;
  // One capture serves the whole test, because each failure below logs a different text.
  Log_Capture log;
  EXPECT_FALSE(ws->get_children_from_parent(no_moref, "Folder", "childEntity", "Folder"));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "parent.moref is NULL")) << log.dump();
  // The root folder gives a valid reference, so that the checks of the string arguments are what
  // fails next.
  VM_Managed_Entity root("Folder", "", Access::service_content(*ws)->rootFolder);
  EXPECT_FALSE(ws->get_children_from_parent(root, "", "childEntity", "Folder"));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "ts_type is NULL or \"\"")) << log.dump();
  // The null counterpart of the empty string above; the log text covers both forms.
  EXPECT_FALSE(ws->get_children_from_parent(root, "Folder", "childEntity", nullptr));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "ps_type is NULL or \"\"")) << log.dump();

  // A parent that no longer exists.
  VM_Managed_Entity gone("Folder", "", moref(*ws, "Folder", "group-404"));
  // These arguments are all well formed, so this failure comes from reading the parent and is
  // logged as an error and not as an emergency.
  EXPECT_FALSE(ws->get_children_from_parent(gone, "Folder", "childEntity", "Folder"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get [Folder:name] from [Folder:childEntity]")) << log.dump();
  json_spirit::Array rows;
  EXPECT_FALSE(ws->get_children("Folder", "group-404", rows, VIEW_VMS, 0));
  EXPECT_TRUE(rows.empty());

  // Never logged in: both calls have to return false without a session.
  WebService_Util logged_out;
  EXPECT_FALSE(logged_out.get_children("", "", rows, VIEW_VMS, 0));
  EXPECT_FALSE(logged_out.get_cluster_drs_enable("domain-c1"));
}

TEST(Inventory, A_Template_Stays_A_Template_In_The_Tree)
{
  // Has its own simulator because the test powers off a machine and turns it into a template,
  // which would show in other tests on the shared one.
  Vcsim_Process sim;
  ASSERT_TRUE(sim.start()) << sim.last_error();
  auto ws = login(sim);
  ASSERT_TRUE(make_template(*ws, vm_moid(*ws, "DC0_H0_VM1")));
  json_spirit::Array rows;
  ASSERT_TRUE(ws->get_children("Folder", moid_of(*ws, "Folder", "vm"), rows, VIEW_VMS, 0));
  // The machine was powered off before it was marked, yet its row must say template and not give
  // the power state.
  EXPECT_EQ("template", str(*find_row(rows, "name", "DC0_H0_VM1"), "state"));
  // The neighbour shows that the state is decided per machine.
  EXPECT_EQ("poweron", str(*find_row(rows, "name", "DC0_H0_VM0"), "state"));
}
