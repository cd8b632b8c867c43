// Hosts, clusters and resource pools: the placement lists of the management
// interface, their name filter, and the hardware figures.

#include "inventory_fixture.h"

#include "vmware/common/name_filter.h"

using namespace inventory_test;

// Runs the table straight through name_matches_needle with no simulator, so a failure here points
// at the filter itself and not at a listing that uses it.
TEST(Name_Filter, Contains_The_Needle_Whatever_The_Case)
{
  struct Case
  {
    // May be null; a null needle is expected to act like the empty one and keep the name.
    const char *needle;
    const char *name;
    bool kept;
  };
  // A needle longer than the name cannot match, and an empty name holds no non-empty needle. Ü is
  // the two bytes C3 9C in UTF-8, so a lone C3 must not match half of that letter, while C3 9C
  // does match C3 BC, its lower case. The literal "a\xFF" "b" is split because a hex escape runs
  // on over every hex digit, and b is one.
  const Case cases[] = {
    {"prod", "Production", true}, {"prod", "PROD-2", true}, {"prod", "Test", false},
    {"", "Test", true},           {nullptr, "Test", true},  {"PROD-2x", "PROD-2", false},
    {"o", "", false},
    // Letters of every script fold, not only ASCII ones; bytes that are not
    // UTF-8 only match themselves.
    {"ünï", "Ünïcødé-VM", true}, {"ÜNÏ", "ünïcødé-vm", true},  {"ДИСК", "диск-1", true},
    {"σ", "ΣΊΣΥΦΟΣ", true},      {"é", "E", false},             {"\xC3", "Ünï", false},
    {"\xFF", "a\xFF" "b", true},    {"\xFF", "a\xFE" "b", false},     {"\xC3\x9C", "\xC3\xBC", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.kept, name_matches_needle(c.needle, c.name)) << (c.needle ? c.needle : "(null)") << " " << c.name;
}

// Starts from the root pool and goes down one level per request. It needs the larger vCenter
// because only that one is started with a vApp in each cluster.
TEST(Hosts, Resource_Pools_One_Level_Below)
{
  auto ws = login(rich_vcenter());
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");
  std::string const host = moid_of(*ws, "HostSystem", "DC0_C0_H1");
  std::string const standalone = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const vapp = moid_of(*ws, "VirtualApp", "DC0_C0_APP0");

  // Hosts and clusters answer their root pool.
  for (const auto &start : {std::make_pair("ClusterComputeResource", cluster), std::make_pair("HostSystem", host),
                            std::make_pair("HostSystem", standalone)})
  {
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_resource_pool(start.first, start.second, rows)) << start.second;
    // Fatal, because the lines below index rows[0].
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("Resources", str(rows[0].get_obj(), "name"));
    EXPECT_EQ("ResourcePool", str(rows[0].get_obj(), "type"));
    // The flag is true for the stand-alone host as well, although its scope lists no pool besides
    // Resources in Every_Resource_Pool_Of_A_Scope. It therefore does not promise that a child pool
    // exists.
    EXPECT_TRUE(rows[0].get_obj().at("has_children").get_bool());
  }

  json_spirit::Array roots;
  ASSERT_TRUE(ws->get_resource_pool("ClusterComputeResource", cluster, roots));
  json_spirit::Array below;
  // The moid answered by the first request is the starting point of the second, which is how a
  // caller descends the pools.
  ASSERT_TRUE(ws->get_resource_pool("ResourcePool", str(roots[0].get_obj(), "moid"), below));
  // column keeps the order of the rows, so this and the next check also pin the vApp before the
  // plain pool and pair each name with its type.
  EXPECT_EQ((std::vector<std::string>{"DC0_C0_APP0", "DC0_C0_RP1"}), column(below, "name"));
  EXPECT_EQ((std::vector<std::string>{"VirtualApp", "ResourcePool"}), column(below, "type"));

  json_spirit::Array inside_vapp;
  ASSERT_TRUE(ws->get_resource_pool("VirtualApp", vapp, inside_vapp));
  // The vApp holds machines but no pools: that is a successful, empty answer and not a failure.
  EXPECT_TRUE(inside_vapp.empty());
}

TEST(Hosts, Resource_Pool_Requests_That_Fail)
{
  auto ws = login(vcenter());
  std::string const dc = moid_of(*ws, "Datacenter", "DC0");
  struct Case
  {
    std::string type;
    std::string moid;
    const char *line; // nullptr: fails without a line of its own
  };
  // The rows cover a type that has no pool, a missing moid, a missing type, and two well-formed
  // requests for objects the server does not have. The last two log different lines, because a
  // pool is read directly while a cluster is first asked for its root pool.
  const Case cases[] = {
    {"Datacenter", dc, "Failed to get resource pool from type Datacenter"},
    {"HostSystem", "", nullptr},
    {"", "host-1", nullptr},
    {"ResourcePool", "resgroup-404", "Failed to get resource pool from resgroup-404"},
    {"ClusterComputeResource", "domain-c404", "Failed to get root resource pool"},
  };
  for (const Case &c : cases)
  {
    // Captured anew for each case, so that a line logged by an earlier case cannot satisfy or
    // spoil a later one.
    Log_Capture log;
    json_spirit::Array rows;
    EXPECT_FALSE(ws->get_resource_pool(c.type, c.moid, rows)) << c.type << " " << c.moid;
    EXPECT_TRUE(rows.empty());
    if (c.line != nullptr)
      EXPECT_TRUE(log.contains(LM_ERROR, c.line)) << log.dump();
    else
      EXPECT_FALSE(log.contains(LM_ERROR, "resource pool")) << log.dump();
  }
}

TEST(Hosts, Every_Resource_Pool_Of_A_Scope)
{
  auto ws = login(rich_vcenter());
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");
  std::string const host = moid_of(*ws, "HostSystem", "DC0_C0_H2");
  std::string const standalone = moid_of(*ws, "HostSystem", "DC0_H0");

  // A host inside a cluster answers with the pools of the whole cluster. An empty type, or a
  // Folder without a moid, spans both clusters. The needle applies to pool names: "rp" keeps
  // DC0_C0_RP1 and drops Resources and DC0_C0_APP0.
  const Scope_Case cases[] = {
    {"ClusterComputeResource", cluster, nullptr, {"Resources", "DC0_C0_APP0", "DC0_C0_RP1"}},
    {"HostSystem", host, nullptr, {"Resources", "DC0_C0_APP0", "DC0_C0_RP1"}},
    {"HostSystem", standalone, "", {"Resources"}},
    {"ClusterComputeResource", cluster, "rp", {"DC0_C0_RP1"}},
    {"", "", "RP1", {"DC0_C0_RP1", "DC0_C1_RP1"}},
    {"Folder", "", "app", {"DC0_C0_APP0", "DC0_C1_APP0"}},
  };
  for (const Scope_Case &c : cases)
  {
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_all_resource_pool(c.type, c.moid, rows, c.needle)) << c.type << " " << c.moid;
    // Compared as multisets: the order of the rows is free here, but a pool listed twice would
    // fail.
    EXPECT_EQ(c.names, column_set(rows, "name")) << c.type << " " << c.moid;
    for (const json_spirit::Value &row : rows)
      EXPECT_EQ(3u, row.get_obj().size());
  }

  Log_Capture log;
  json_spirit::Array rows;
  // Unlike a Folder, a HostSystem without a moid does not fall back to the whole inventory.
  EXPECT_FALSE(ws->get_all_resource_pool("HostSystem", "", rows, nullptr));
  EXPECT_FALSE(ws->get_all_resource_pool("Datacenter", "datacenter-3", rows, nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Getting resource pool from type Datacenter is not support.")) << log.dump();
  EXPECT_TRUE(rows.empty());
}

TEST(Hosts, Hosts_And_Clusters_By_Name)
{
  Vcsim_Process &sim = rich_vcenter();
  auto ws = login(sim);
  struct Case
  {
    const char *needle;
    std::multiset<std::string> hosts;
    std::multiset<std::string> clusters;
  };
  // The same needle filters both listings. "c1" is part of the cluster name and so of its three
  // host names, while "_h0" matches one host in each compute resource and no cluster, which still
  // has to succeed with an empty list.
  const Case cases[] = {
    {nullptr,
     {"DC0_H0", "DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2", "DC0_C1_H0", "DC0_C1_H1", "DC0_C1_H2"},
     {"DC0_C0", "DC0_C1"}},
    {"c1", {"DC0_C1_H0", "DC0_C1_H1", "DC0_C1_H2"}, {"DC0_C1"}},
    {"_h0", {"DC0_H0", "DC0_C0_H0", "DC0_C1_H0"}, {}},
  };
  for (const Case &c : cases)
  {
    json_spirit::Array hosts;
    ASSERT_TRUE(ws->get_hosts(hosts, c.needle));
    EXPECT_EQ(c.hosts, column_set(hosts, "name"));
    for (const json_spirit::Value &row : hosts)
    {
      EXPECT_EQ("HostSystem", str(row.get_obj(), "type"));
      EXPECT_EQ("connected", str(row.get_obj(), "state"));
    }
    json_spirit::Array clusters;
    ASSERT_TRUE(ws->get_cluster_compute_resource("", "", clusters, c.needle));
    EXPECT_EQ(c.clusters, column_set(clusters, "name"));
  }

  json_spirit::Array clusters;
  ASSERT_TRUE(ws->get_cluster_compute_resource("", "", clusters, nullptr));
  // The fixture starts this simulator with DRS switched off on DC0_C1 only, so the two clusters
  // must differ.
  EXPECT_TRUE(find_row(clusters, "name", "DC0_C0")->at("drs_enable").get_bool());
  EXPECT_FALSE(find_row(clusters, "name", "DC0_C1")->at("drs_enable").get_bool());
  EXPECT_EQ("ClusterComputeResource", str(clusters[0].get_obj(), "type"));

  Log_Capture log;
  json_spirit::Array none;
  EXPECT_FALSE(ws->get_cluster_compute_resource("Datacenter", "datacenter-3", none, nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Getting clusters from type Datacenter is not supported.")) << log.dump();
}

// Listings make a container view and destroy it once read.
TEST(Hosts, Every_Container_View_Is_Destroyed)
{
  Vcsim_Process &sim = rich_vcenter();
  auto ws = login(sim);
  // The simulator is shared with other tests, so its counters are reset, and only after the login,
  // to leave just the calls below in the counts.
  ASSERT_TRUE(sim.reset_call_counts());
  json_spirit::Array rows;
  ASSERT_TRUE(ws->get_hosts(rows, nullptr));
  ASSERT_TRUE(ws->get_all_resource_pool("", "", rows, nullptr));
  ASSERT_TRUE(ws->get_cluster_compute_resource("", "", rows, nullptr));
  ASSERT_TRUE(ws->get_all_folders("", "", rows, nullptr));
  ASSERT_TRUE(ws->get_vms("", "", rows, nullptr));
  // No machine is expected to match "zzz"; a listing that keeps nothing must clean up its view
  // too.
  ASSERT_TRUE(ws->get_vms_with_details("", "", rows, "zzz"));
  ns1__ManagedObjectReference *found = nullptr;
  ASSERT_TRUE(ws->find_template_by_uuid("no-such-uuid", found) == false);
  // Seven calls since the reset, the unsuccessful template lookup included, and one view for each.
  EXPECT_EQ(7, sim.call_count("CreateContainerView"));
  EXPECT_EQ(sim.call_count("CreateContainerView"), sim.call_count("DestroyView"));

  // A listing that fails after its view was made destroys it too.
  ASSERT_TRUE(sim.fail_with_fault("RetrieveProperties", 1, "injected", "InvalidArgument"));
  EXPECT_FALSE(ws->get_hosts(rows, nullptr));
  // Seven from the successful calls plus the one of the failed listing.
  EXPECT_EQ(8, sim.call_count("DestroyView"));
  // The call count alone would include a DestroyView that the server refused, so this checks that
  // none ended in a fault.
  EXPECT_EQ(0, sim.fault_counts()["DestroyView"]);
}

TEST(Hosts, Host_Hardware_And_Load)
{
  struct Case
  {
    const char *what;
    Vcsim_Process *sim;
    std::string host;
  };
  Vcsim_Process &center = vcenter();
  Vcsim_Process &standalone = esx();
  // The same figures are expected from a host managed by a vCenter and from a standalone ESXi
  // host.
  const Case cases[] = {{"vCenter", &center, "DC0_C0_H0"}, {"ESXi", &standalone, "localhost.localdomain"}};
  for (const Case &c : cases)
  {
    auto ws = login(*c.sim);
    Host_Hardware hardware;
    ASSERT_TRUE(ws->get_host_hardware_info(moid_of(*ws, "HostSystem", c.host), hardware)) << c.what;
    // This and the clock rate below lie between 2147483647 and 4294967296, so a signed 32-bit
    // value could not hold either of them.
    EXPECT_EQ(4294430720u, hardware.memory_size) << c.what;
    EXPECT_EQ(3591345000u, hardware.hz_per_core) << c.what;
    EXPECT_EQ(2, hardware.cpu_cores) << c.what;
    EXPECT_EQ(2, hardware.cpu_packages) << c.what;
    EXPECT_EQ(2, hardware.cpu_threads) << c.what;
    // The load is not fixed by the test, so only its sign is checked.
    EXPECT_GE(hardware.cpu_usage, 0) << c.what;
    EXPECT_GE(hardware.memory_usage, 0) << c.what;
  }

  auto ws = login(center);
  Host_Hardware untouched;
  EXPECT_FALSE(ws->get_host_hardware_info("host-404", untouched));
  EXPECT_FALSE(ws->get_host_hardware_info("", untouched));
  // Both failed reads must leave the caller's structure as it was.
  EXPECT_EQ(0u, untouched.memory_size);
}

TEST(Hosts, Cluster_Capacity_And_Use)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");

  Cluster_Hardware usage;
  ASSERT_TRUE(ws->get_cluster_hardware_info(cluster, usage));
  // Three hosts of two 2294 MHz cores and 4294430720 bytes each.
  EXPECT_EQ(3u * 2 * 2294, usage.cpu_capacity_mhz);
  // The shift rounds down per host before the sum: 4294430720 >> 20 is 4095, times three is 12285.
  // Adding the bytes of the three hosts first and then converting would give 12286.
  EXPECT_EQ(3u * (4294430720u >> 20), usage.mem_capacity_mb);
  EXPECT_LE(usage.cpu_used_mhz, usage.cpu_capacity_mhz);
  EXPECT_LE(usage.mem_used_mb, usage.mem_capacity_mb);

  Cluster_Hardware summary;
  // Marker values: the summary reader fills in the capacities only, and 7 and 9 must still be
  // there afterwards.
  summary.cpu_used_mhz = 7;
  summary.mem_used_mb = 9;
  ASSERT_TRUE(ws->get_cluster_hardware_info_from_summary(cluster, summary));
  EXPECT_GT(summary.cpu_capacity_mhz, 0u);
  EXPECT_GT(summary.mem_capacity_mb, 0u);
  EXPECT_EQ(7u, summary.cpu_used_mhz);
  EXPECT_EQ(9u, summary.mem_used_mb);

  Log_Capture log;
  Cluster_Hardware none;
  EXPECT_FALSE(ws->get_cluster_hardware_info("domain-c404", none));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get cluster domain-c404 resource.")) << log.dump();
  // An empty moid is logged as an emergency, whereas an unknown cluster above is an ordinary
  // error.
  EXPECT_FALSE(ws->get_cluster_hardware_info("", none));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "moid is empty")) << log.dump();
  EXPECT_FALSE(ws->get_cluster_hardware_info_from_summary("domain-c404", none));
  EXPECT_EQ(0u, none.cpu_capacity_mhz);
}

// A standalone ESXi host has no cluster to ask.
TEST(Hosts, Cluster_Figures_On_A_Standalone_Host_Fail)
{
  auto ws = login(esx());
  Log_Capture log;
  Cluster_Hardware usage;
  EXPECT_FALSE(ws->get_cluster_hardware_info("ha-compute-res", usage));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get cluster ha-compute-res resource.")) << log.dump();
  json_spirit::Array clusters;
  // Listing clusters on such a host succeeds with no rows; only asking for the figures of one
  // fails.
  ASSERT_TRUE(ws->get_cluster_compute_resource("", "", clusters, nullptr));
  EXPECT_TRUE(clusters.empty());
}
