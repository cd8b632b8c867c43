// Datacenters of hosts, clusters, machines and datastores, their paths, VM
// folders and networks.

#include "inventory_fixture.h"

#include <functional>

using namespace inventory_test;

// Checks the inventory lookups of the web service layer against three simulators: a plain vCenter,
// a richer one with folders, and a standalone ESX host. The tests log in, turn names into managed
// object ids with moid_of, and compare what the lookups return with the known inventory. Failing
// requests are run under a Log_Capture, because the priority and text of the message are part of
// what is expected. The network tests also count server calls, so the counters are reset after
// login and the id lookups.
TEST(Datacenters, Of_Hosts_And_Clusters)
{
  Vcsim_Process &center = vcenter();
  Vcsim_Process &rich = rich_vcenter();
  Vcsim_Process &standalone = esx();
  struct Case
  {
    Vcsim_Process *sim;
    std::string type;
    std::string name;
    std::string dc;
  };
  const Case cases[] = {
    {&center, "HostSystem", "DC0_C0_H2", "DC0"},
    {&center, "HostSystem", "DC0_H0", "DC0"},
    {&center, "ClusterComputeResource", "DC0_C0", "DC0"},
    {&rich, "HostSystem", "DC0_C1_H0", "DC0"},
    {&rich, "ClusterComputeResource", "DC0_C1", "DC0"},
    {&standalone, "HostSystem", "localhost.localdomain", "ha-datacenter"},
  };
  for (const Case &c : cases)
  {
    auto ws = login(*c.sim);
    std::string const moid = moid_of(*ws, c.type, c.name);
    std::string dc_moid;
    std::string dc_name;
    // Hosts and clusters have separate lookups with the same outputs, so the type of the case
    // picks the call.
    bool const found = c.type == "HostSystem" ? ws->get_datacenter_from_host(moid, dc_moid, dc_name)
                                              : ws->get_datacenter_from_cluster(moid, dc_moid, dc_name);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(c.dc, dc_name);
    // The name alone could be right by chance of a shared name, so the id is compared with a
    // lookup of its own.
    EXPECT_EQ(moid_of(*ws, "Datacenter", c.dc), dc_moid);
  }

  auto ws = login(center);
  Log_Capture log;
  std::string dc_moid;
  std::string dc_name;
  // Ids of the right shape that the server does not know: the call returns false, and the message
  // names the id.
  EXPECT_FALSE(ws->get_datacenter_from_host("host-404", dc_moid, dc_name));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get DataCenter from host host-404")) << log.dump();
  EXPECT_FALSE(ws->get_datacenter_from_cluster("domain-c404", dc_moid, dc_name));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get DataCenter from cluster domain-c404")) << log.dump();
}

TEST(Datacenters, Paths_Of_Machines_And_Datastores)
{
  Vcsim_Process &center = vcenter();
  Vcsim_Process &rich = rich_vcenter();
  Vcsim_Process &standalone = esx();
  struct Case
  {
    Vcsim_Process *sim;
    std::string vm;
    std::string path;
  };
  // In the rich inventory the datacenter sits in a folder, which becomes part of the path: F0/DC0
  // instead of DC0. The VMs in resource pools and vApps lead to the same path as their datastore.
  const Case cases[] = {
    {&center, "DC0_H0_VM0", "DC0"},
    {&rich, "DC0_C1_RP0_VM0", "F0/DC0"},
    {&rich, "DC0_C0_APP0_VM1", "F0/DC0"},
    {&standalone, "ha-host_VM0", "ha-datacenter"},
  };
  for (const Case &c : cases)
  {
    auto ws = login(*c.sim);
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_vms("", "", rows, c.vm.c_str()));
    // ASSERT and not EXPECT below, because the row is dereferenced for its instance uuid and its
    // moid.
    const json_spirit::Object *row = find_row(rows, "name", c.vm);
    ASSERT_NE(nullptr, row) << c.vm;
    std::string path;
    ASSERT_TRUE(ws->get_dc_path_from_vm(str(*row, "instance_uuid").c_str(), path)) << c.vm;
    EXPECT_EQ(c.path, path) << c.vm;

    // Cleared so that the path found through the machine cannot stand in for the one found through
    // the datastore.
    path.clear();
    ASSERT_TRUE(ws->get_dc_path_from_datastore(moid_of(*ws, "Datastore", "LocalDS_0").c_str(), path));
    EXPECT_EQ(c.path, path);

    VM_Managed_Entity dc;
    ASSERT_TRUE(ws->get_dc_moref(moref(*ws, "VirtualMachine", str(*row, "moid")), dc));
    EXPECT_EQ("Datacenter", dc.type);
    // Takes the last part of the path. For F0/DC0 the slash is at 2 and substr(3) gives DC0;
    // without a slash, npos + 1 wraps to 0 and the whole string is used.
    EXPECT_EQ(c.path.substr(c.path.rfind('/') + 1), dc.name);
  }
}

TEST(Datacenters, Path_Requests_That_Fail)
{
  auto ws = login(vcenter());
  struct Case
  {
    // Wraps each request so that one loop can run them all. The lambdas hold ws by reference and
    // so must not outlive it.
    std::function<bool(std::string &)> call;
    std::string line;
    ACE_Log_Priority priority;
  };
  // The priority tells the two kinds of failure apart: a missing argument is an emergency, an
  // object that the server does not find is an error.
  const Case cases[] = {
    {[&](std::string &p) { return ws->get_dc_path_from_vm("", p); }, "vm_uuid is NULL or \"\"", LM_EMERGENCY},
    {[&](std::string &p) { return ws->get_dc_path_from_vm("00000000-0000-0000-0000-000000000404", p); },
     "Failed to get virtual machine 00000000-0000-0000-0000-000000000404 moref", LM_ERROR},
    {[&](std::string &p) { return ws->get_dc_path_from_datastore(nullptr, p); }, "moid is NULL or \"\"", LM_EMERGENCY},
    {[&](std::string &p) { return ws->get_dc_path_from_datastore("datastore-404", p); },
     "Failed to get datacenter from datastore datastore-404", LM_ERROR},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    // A failed call must leave the caller's string alone, so it starts with a value that can be
    // recognised.
    std::string path = "kept";
    EXPECT_FALSE(c.call(path)) << c.line;
    EXPECT_EQ("kept", path);
    EXPECT_TRUE(log.contains(c.priority, c.line)) << log.dump();
  }

  Log_Capture log;
  VM_Managed_Entity dc;
  // The reference itself is checked first, then its type, and each has its own message.
  EXPECT_FALSE(ws->get_dc_moref(nullptr, dc));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_moref is NULL")) << log.dump();
  EXPECT_FALSE(ws->get_dc_moref(moref(*ws, "", "vm-1"), dc));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_moref->type is NULL")) << log.dump();
  VM_Managed_Entity parent;
  EXPECT_FALSE(ws->get_parent_from_children(moref(*ws, "Folder", "group-1"), "Folder", "", parent));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "parent_type is NULL or \"\"")) << log.dump();
}

TEST(Datacenters, VM_Folder_Tree_And_Lists)
{
  auto ws = login(rich_vcenter());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_C0_H0");
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C1");
  std::string const dc = moid_of(*ws, "Datacenter", "DC0");

  // host or cluster -> datacenter -> root VM folder -> child folders
  for (const auto &start : {std::make_pair("HostSystem", host), std::make_pair("ClusterComputeResource", cluster)})
  {
    // Both starting points must give the same single row, the datacenter, which is then passed on
    // as the next level.
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_vm_folders(start.first, start.second, rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("Datacenter", str(rows[0].get_obj(), "type"));
    EXPECT_EQ(dc, str(rows[0].get_obj(), "moid"));
    EXPECT_EQ("DC0", str(rows[0].get_obj(), "name"));
    EXPECT_TRUE(rows[0].get_obj().at("has_children").get_bool());
  }
  json_spirit::Array root;
  ASSERT_TRUE(ws->get_vm_folders("Datacenter", dc, root));
  ASSERT_EQ(std::vector<std::string>{"vm"}, column(root, "name"));
  EXPECT_EQ("Folder", str(root[0].get_obj(), "type"));
  json_spirit::Array below;
  ASSERT_TRUE(ws->get_vm_folders("Folder", str(root[0].get_obj(), "moid"), below));
  ASSERT_EQ(std::vector<std::string>{"F0"}, column(below, "name"));
  // A folder without children is a success with an empty list, unlike the bad requests further
  // down, which return false.
  json_spirit::Array leaf;
  ASSERT_TRUE(ws->get_vm_folders("Folder", str(below[0].get_obj(), "moid"), leaf));
  EXPECT_TRUE(leaf.empty());

  // Flat lists: the datacenter's VM folders, root included, or every folder.
  json_spirit::Array vm_folders;
  ASSERT_TRUE(ws->get_all_folders("ClusterComputeResource", cluster, vm_folders, nullptr));
  EXPECT_EQ((std::multiset<std::string>{"vm", "F0"}), column_set(vm_folders, "name"));
  // The tree rows above carry type, moid, name and has_children. Three members mean that the flat
  // rows do without at least one of these.
  EXPECT_EQ(3u, vm_folders[0].get_obj().size());
  json_spirit::Array filtered;
  // The filter ignores case: VM finds the folder vm and leaves out F0.
  ASSERT_TRUE(ws->get_all_vm_folders("HostSystem", host, filtered, "VM"));
  EXPECT_EQ(std::vector<std::string>{"vm"}, column(filtered, "name"));
  json_spirit::Array every;
  ASSERT_TRUE(ws->get_all_folders("", "", every, nullptr));
  // A multiset, since folder names repeat. A plain set would shrink the five F0 to one and hide a
  // missing folder.
  EXPECT_EQ((std::multiset<std::string>{"F0", "F0", "F0", "F0", "F0", "vm", "host", "datastore", "network"}),
            column_set(every, "name"));

  struct Bad
  {
    std::string type;
    std::string moid;
    // With nullptr only the result and the empty list are checked, not the log.
    const char *line;
  };
  // The first type has no VM folders to offer, the next two ids are unknown to the server, and the
  // last two lack the type or the id.
  const Bad bad[] = {
    {"Datastore", "datastore-1", "Failed to get vmFolder from type Datastore"},
    {"HostSystem", "host-404", "Failed to get Datacenter from Host(moid: host-404)"},
    {"ClusterComputeResource", "domain-c404", "Failed to get Datacenter from Cluster(moid: domain-c404)"},
    {"", dc, nullptr},
    {"Folder", "", nullptr},
  };
  for (const Bad &b : bad)
  {
    Log_Capture log;
    json_spirit::Array rows;
    EXPECT_FALSE(ws->get_vm_folders(b.type, b.moid, rows)) << b.type;
    EXPECT_TRUE(rows.empty());
    if (b.line != nullptr)
      EXPECT_TRUE(log.contains(LM_ERROR, b.line)) << log.dump();
  }
  Log_Capture log;
  json_spirit::Array rows;
  // The flat list starts from a host or cluster, or from nothing at all. A datacenter is refused
  // here although get_vm_folders accepts one.
  EXPECT_FALSE(ws->get_all_folders("Datacenter", dc, rows, nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Getting folders from type Datacenter is not supported.")) << log.dump();
}

TEST(Networks, Standard_Networks_And_Port_Groups_Without_Uplinks)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");
  std::string const host = moid_of(*ws, "HostSystem", "DC0_C0_H0");

  for (const auto &start : {std::make_pair("ClusterComputeResource", cluster), std::make_pair("HostSystem", host)})
  {
    // Without the reset, the login and the id lookups above would be part of the count checked
    // below.
    ASSERT_TRUE(sim.reset_call_counts());
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_network(start.first, start.second, rows, nullptr));
    EXPECT_EQ((std::vector<std::string>{"VM Network", "DC0_DVPG0"}), column(rows, "name"));
    // The uplink group says so itself: the switch is not asked.
    EXPECT_EQ(1, sim.call_count("RetrieveProperties"));
    const json_spirit::Object *standard = find_row(rows, "name", "VM Network");
    EXPECT_EQ("Network", str(*standard, "type"));
    EXPECT_EQ(3u, standard->size());
    // Port groups also report the type Network. What sets them apart is the key, equal to the
    // moid, and the id of their switch, which is why the standard network has only three members.
    const json_spirit::Object *group = find_row(rows, "name", "DC0_DVPG0");
    EXPECT_EQ("Network", str(*group, "type"));
    EXPECT_EQ(str(*group, "moid"), str(*group, "key"));
    EXPECT_FALSE(str(*group, "switch_moid").empty());
  }

  struct Needle
  {
    const char *needle;
    std::vector<std::string> names;
  };
  // The needle matches part of a name without regard to case. Searching for uplink succeeds with
  // no rows, which shows that uplink groups stay hidden even when asked for by name.
  for (const Needle &n : {Needle{"dvpg", {"DC0_DVPG0"}}, Needle{"vm net", {"VM Network"}}, Needle{"uplink", {}}})
  {
    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_network("ClusterComputeResource", cluster, rows, n.needle));
    EXPECT_EQ(n.names, column(rows, "name")) << n.needle;
  }

  // Only hosts and clusters have networks to offer; no line is written.
  Log_Capture log;
  // A type without networks, a missing id and a missing type. One capture spans the whole loop, so
  // a line from any of them would fail the check after it.
  for (const auto &bad : {std::make_pair("Datacenter", moid_of(*ws, "Datacenter", "DC0")),
                          std::make_pair("HostSystem", std::string()), std::make_pair("", cluster)})
  {
    json_spirit::Array rows;
    EXPECT_FALSE(ws->get_network(bad.first, bad.second, rows, nullptr)) << bad.first;
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  // This has to follow the check for an empty log: the request is well formed, so it gets as far
  // as the lookup and writes an error.
  json_spirit::Array rows;
  EXPECT_FALSE(ws->get_network("HostSystem", "host-404", rows, nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get Network from host host-404")) << log.dump();
}

// vCenter before 6.5 does not mark uplink groups: the switch names them.
TEST(Networks, Unmarked_Uplink_Groups_Are_Found_Through_Their_Switch)
{
  // The flag is an argument at start-up, so this test needs a simulator of its own and cannot use
  // the shared one.
  Vcsim_Options options;
  options.extra_args = {"-pg-uplink-flag=false"};
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  auto ws = login(sim);
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C0");
  // Reset after the cluster lookup, so the count of 3 covers get_network alone: one read for the
  // networks, as in the test above, and one switch read each for DC0_DVPG0 and the uplink group.
  ASSERT_TRUE(sim.reset_call_counts());
  json_spirit::Array rows;
  ASSERT_TRUE(ws->get_network("ClusterComputeResource", cluster, rows, nullptr));
  EXPECT_EQ((std::vector<std::string>{"VM Network", "DC0_DVPG0"}), column(rows, "name"));
  // One switch read per port group without the mark.
  EXPECT_EQ(3, sim.call_count("RetrieveProperties"));

  std::string const switch_moid = str(*find_row(rows, "name", "DC0_DVPG0"), "switch_moid");
  std::string const group = str(*find_row(rows, "name", "DC0_DVPG0"), "moid");
  // An ordinary group, a missing switch and an empty group id all give false.
  EXPECT_FALSE(ws->is_uplink_port_group(moref(*ws, "VmwareDistributedVirtualSwitch", switch_moid), group));
  EXPECT_FALSE(ws->is_uplink_port_group(nullptr, group));
  EXPECT_FALSE(ws->is_uplink_port_group(moref(*ws, "VmwareDistributedVirtualSwitch", switch_moid), ""));

  // Captured only from here on, so the message must come from the unknown switch. The result is
  // false again, so a caller can tell a failed lookup from an ordinary group only by the log.
  Log_Capture log;
  EXPECT_FALSE(ws->is_uplink_port_group(moref(*ws, "VmwareDistributedVirtualSwitch", "dvs-404"), group));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get virtual switch config.")) << log.dump();
}
