// Every list subtype through a real channel, against the simulator as vCenter
// and as a standalone ESXi host: one answer each, of the documented shape.

#include "mgmt_fixture.h"

#include "support/vcsim_extension_controls.h"

#include "json_spirit/json_spirit_writer.h"

#include <functional>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace mgmt_test;

namespace
{
  // Tells keyed_value() in which object of the answer a row's keys are to be found.
  enum Keys_Of
  {
    FIRST_ELEMENT, // keys of the first element of an array
    ITSELF,        // keys of the answer object
    FIRST_MEMBER   // keys of the first member value of the answer object
  };

  // One request and what its answer must look like. The last two fields have defaults, so most
  // rows leave them out; a row that sets exact has to spell out vcenter_only before it.
  struct Shape_Row
  {
    const char *name;
    const char *subtype;
    // A function, because moids and names are known only once the facts of the running simulator
    // have been read.
    std::function<Object(const Facts &)> params;
    json_spirit::Value_type kind;
    // When false, is_empty() is not asserted. A row that also lists keys still needs an element to
    // look them up in.
    bool non_empty;
    Keys_Of keys_of;
    // Keys that must be present and not null. Further keys in the answer do no harm, and an empty
    // list checks none.
    std::vector<const char *> keys;
    // The row is skipped against a standalone ESXi host, as with the two cluster rows.
    bool vcenter_only = false;
    // When set, the whole answer must equal this value. An empty function tests as false, so other
    // rows pass over the comparison.
    std::function<Value(const Facts &)> exact = nullptr;
  };

  // For subtypes that need nothing beyond the resource and the subtype: host, nfs_client and info.
  Object none(const Facts &)
  {
    return Object();
  }

  std::vector<Shape_Row> shape_rows(bool vcenter)
  {
    // The keys of a tree node, shared by the inventory views, host systems and resource pools.
    const std::vector<const char *> node = {"type", "name", "moid", "has_children"};
    return {
      {"inventory root", "inventory", [](const Facts &) { return Object{{"type", ""}, {"moid", ""}, {"view", "hosts"}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, node},
      {"inventory hosts view", "inventory",
       [](const Facts &f) { return Object{{"type", "Datacenter"}, {"moid", f.datacenter}, {"view", "hosts"}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, node},
      {"inventory vms view", "inventory",
       [](const Facts &f) { return Object{{"type", "Datacenter"}, {"moid", f.datacenter}, {"view", "vms"}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, node},
      {"inventory storages view", "inventory",
       [](const Facts &f) { return Object{{"type", "Datacenter"}, {"moid", f.datacenter}, {"view", "storages"}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "name", "moid", "has_children", "accessible"}},
      {"inventory tags view", "inventory", [](const Facts &) { return Object{{"type", ""}, {"moid", ""}, {"view", "tags"}}; },
       json_spirit::array_type, false, FIRST_ELEMENT, {}},
      {"all machines", "vm", [](const Facts &) { return Object{{"type", ""}, {"moid", ""}}; }, json_spirit::array_type,
       true, FIRST_ELEMENT,
       {"moid", "type", "name", "uuid", "instance_uuid", "state", "size", "vmtools", "used_size", "provisioned_size"}},
      {"machines of a host", "vm",
       [](const Facts &f) { return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"moid", "type", "name", "uuid", "state", "size"}},
      {"hosts", "host", none, json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name", "state"}},
      {"machine resources", "hardware", [](const Facts &f) { return Object{{"vm_uuid", f.vm_uuid}}; },
       json_spirit::obj_type, true, ITSELF, {"datastores", "controllers"}},
      {"machine disks", "disk", [](const Facts &f) { return Object{{"vm_uuid", f.vm_uuid}}; }, json_spirit::array_type,
       true, FIRST_ELEMENT, {"name", "size", "prdm", "uuid"}},
      {"host systems", "host_system",
       [](const Facts &f) { return Object{{"type", "Datacenter"}, {"moid", f.datacenter}}; }, json_spirit::array_type,
       true, FIRST_ELEMENT, node},
      {"resource pools", "resource_pool",
       [](const Facts &f) { return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, node},
      {"datastores of a host", "datastore",
       [](const Facts &f) { return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "free_space", "capacity", "name", "accessible", "moid", "url"}},
      {"all datastores", "datastore", [](const Facts &) { return Object{{"type", ""}, {"moid", ""}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "free_space", "name", "accessible", "moid"}},
      {"datastore folder", "datastore_files",
       [](const Facts &f) {
         // The path is the datastore's name in brackets, which is how vSphere writes the root of a
         // datastore: a datastore named "ds" gives "[ds]". The moid names the same datastore a
         // second time.
         return Object{{"path", "[" + f.datastore_name + "]"}, {"moid", f.datastore}, {"query_folder", true}};
       },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "file"}},
      {"folders of a host", "vmfolder",
       [](const Facts &f) { return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name", "has_children"}},
      {"networks of a host", "network",
       [](const Facts &f) { return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"moid", "type", "name"}},
      {"search machines", "search",
       [](const Facts &f) { return Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", f.vm_name}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"moid", "type", "name", "uuid", "instance_uuid"}},
      {"search hosts", "search", [](const Facts &) { return Object{{"type", ""}, {"search_type", "HostSystem"}, {"name", ""}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name", "state"}},
      {"search datastores", "search",
       [](const Facts &) { return Object{{"type", ""}, {"moid", ""}, {"search_type", "Datastore"}, {"name", ""}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name"}},
      {"search pools", "search",
       [](const Facts &) { return Object{{"type", ""}, {"moid", ""}, {"search_type", "ResourcePool"}, {"name", ""}}; },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name"}},
      {"search folders", "search",
       [](const Facts &) { return Object{{"type", ""}, {"moid", ""}, {"search_type", "Folder"}, {"name", ""}}; },
       json_spirit::array_type, false, FIRST_ELEMENT, {"type", "moid", "name"}},
      {"search networks", "search",
       [](const Facts &f) {
         // Starts at the standalone host, whereas the other searches give an empty type and run
         // over the whole endpoint.
         return Object{{"type", "HostSystem"}, {"moid", f.standalone_host}, {"search_type", "Network"}, {"name", ""}};
       },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name"}},
      {"search clusters", "search",
       [](const Facts &) {
         // A cluster exists only under a vCenter, hence the closing true in this row.
         return Object{{"type", ""}, {"moid", ""}, {"search_type", "ClusterComputeResource"}, {"name", ""}};
       },
       json_spirit::array_type, true, FIRST_ELEMENT, {"type", "moid", "name", "drs_enable"}, true},
      {"verify names", "verify",
       [](const Facts &f) {
         // Two names for the same folder and pool, one taken by an existing machine and one free.
         // The exact answer is an array with the taken name alone, so verify reports the clashes
         // and leaves out names that can be used.
         return Object{{"vms", Array{Object{{"folder_moid", f.vm_folder}, {"resource_pool_moid", f.vm_pool},
                                            {"vm_name", f.vm_name}},
                                     Object{{"folder_moid", f.vm_folder}, {"resource_pool_moid", f.vm_pool},
                                            {"vm_name", "no such machine"}}}}};
       },
       json_spirit::array_type, true, FIRST_ELEMENT, {}, false, [](const Facts &f) { return Value(Array{f.vm_name}); }},
      {"host hardware", "host_hardware", [](const Facts &f) { return Object{{"hosts", Array{f.standalone_host}}}; },
       json_spirit::obj_type, true, FIRST_MEMBER,
       {"memory_size", "hz_per_core", "cpu_cores", "cpu_packages", "cpu_threads", "cpu_usage", "memory_usage"}},
      {"cluster hardware", "cluster_hardware", [](const Facts &f) { return Object{{"moids", Array{f.cluster}}}; },
       json_spirit::obj_type, true, FIRST_MEMBER, {"cpu_capacity_mhz", "cpu_used_mhz", "mem_capacity_mb", "mem_used_mb"},
       true},
      {"nfs client", "nfs_client", none, json_spirit::bool_type, false, ITSELF, {}},
      {"endpoint info", "info", none, json_spirit::obj_type, true, ITSELF, {"is_vcenter", "major", "minor", "build", "vddk"},
       false, nullptr},
    };
  }

  // Returns a pointer into result, so it must not outlive the answer it came from. Null means
  // there is no such element: the container is empty or the result is of another type.
  const Value *keyed_value(const Value &result, Keys_Of keys_of)
  {
    // Holds for any type, even the plain boolean of nfs_client, whose row lists no keys.
    if (keys_of == ITSELF)
      return &result;
    if (keys_of == FIRST_ELEMENT)
      return result.type() == json_spirit::array_type && !result.get_array().empty() ? &result.get_array()[0]
                                                                                      : nullptr;
    // For answers keyed by moid, such as host_hardware: the value of the first member is examined,
    // not its key.
    return result.type() == json_spirit::obj_type && !result.get_obj().empty() ? &result.get_obj().begin()->second
                                                                                : nullptr;
  }

  // A boolean or other scalar is never empty; the question makes sense for arrays and objects
  // alone.
  bool is_empty(const Value &result)
  {
    if (result.type() == json_spirit::array_type)
      return result.get_array().empty();
    if (result.type() == json_spirit::obj_type)
      return result.get_obj().empty();
    return false;
  }

  // Sends the rows one after another over a single link. The ASSERT macros return from this
  // function, so the first answer that is an error or of the wrong type ends the run, while a
  // missing key is recorded and the loop goes on.
  void check_shapes(Vcsim_Process &sim)
  {
    ASSERT_TRUE(sim.running()) << sim.last_error();
    std::string const resource = resource_for(sim);
    ASSERT_FALSE(resource.empty());
    Facts const facts = facts_of(sim);
    // With an empty uuid the hardware and disk rows would be refused for a missing vm_uuid and
    // hide the real cause.
    ASSERT_FALSE(facts.vm_uuid.empty());
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
    for (const Shape_Row &row : shape_rows(!sim.esx()))
    {
      if (row.vcenter_only && sim.esx())
        continue;
      // Puts the row's name into every failure message of this round, since the line numbers are
      // the same for all rows.
      SCOPED_TRACE(row.name);
      Answer const answer = link.call(list_params(resource, row.subtype, row.params(facts)));
      EXPECT_EQ(1, answer.replies);
      ASSERT_FALSE(answer.is_error) << answer.describe();
      // Checked before anything looks inside the result, because the later steps rely on its type.
      ASSERT_EQ(row.kind, answer.result.type()) << answer.describe();
      if (row.non_empty)
        ASSERT_FALSE(is_empty(answer.result)) << answer.describe();
      if (row.exact)
        EXPECT_EQ(row.exact(facts), answer.result) << answer.describe();
      // Points into answer, which lives until the end of this round.
      const Value *keyed = keyed_value(answer.result, row.keys_of);
      for (const char *key : row.keys)
      {
        // Stops here instead of dereferencing null when the answer has no element to look into.
        ASSERT_NE(nullptr, keyed);
        // member() gives a null value for a key with nothing in it, so absent and null are treated
        // alike.
        EXPECT_FALSE(member(*keyed, key).is_null()) << key << " in " << answer.describe();
      }
    }
    // The table checks just that is_vcenter is present. Its value depends on the simulator in use,
    // true for vCenter and false for ESXi, so it is compared here.
    Answer const info = link.call(list_params(resource, "info"));
    EXPECT_EQ(Value(!sim.esx()), member(info.result, "is_vcenter"));
  }
}

TEST(List_Subtypes, answer_in_their_shapes_on_vcenter)
{
  check_shapes(Vcsim_Process::shared_vcenter());
}

TEST(List_Subtypes, answer_in_their_shapes_on_esxi)
{
  check_shapes(Vcsim_Process::shared_esx());
}

TEST(List_Subtypes, tag_view_walks_categories_tags_and_tagged_objects)
{
  // Shared with other tests, so the lookups below go by moid instead of position, and the category
  // is deleted at the end.
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running());
  std::string const resource = resource_for(sim);
  Facts const facts = facts_of(sim);
  Tagging_Fixture_Writer writer(sim);
  ASSERT_TRUE(writer.ok());
  // The order is fixed by what each step needs: a tag is made inside a category, and objects are
  // attached to an existing tag.
  std::string const category = writer.create_category("mgmt-backup-policy", "policies");
  std::string const tag = writer.create_tag(category, "mgmt-gold", "gold policy");
  ASSERT_FALSE(tag.empty());
  // One machine and one host are attached, which gives the two nodes counted further down and lets
  // their fields be compared.
  ASSERT_TRUE(writer.attach(tag, "VirtualMachine", facts.vm_moid));
  ASSERT_TRUE(writer.attach(tag, "HostSystem", facts.standalone_host));

  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  // Asks for one level of the view: the children of the node with this type and moid.
  auto tags_view = [&](const std::string &type, const std::string &moid) {
    return link.call(list_params(resource, "inventory", Object{{"type", type}, {"moid", moid}, {"view", "tags"}}));
  };
  // Gives a pointer into nodes, valid while the answer is kept, or null when the result is no
  // array or has no such moid.
  auto find_node = [](const Value &nodes, const std::string &moid) -> const Value * {
    if (nodes.type() != json_spirit::array_type)
      return nullptr;
    for (const Value &node : nodes.get_array())
      if (member(node, "moid") == Value(moid))
        return &node;
    return nullptr;
  };

  // An empty moid is the top of the view, whatever the type says.
  for (const char *type : {"", "Category"})
  {
    Answer const top = tags_view(type, "");
    const Value *node = find_node(top.result, category);
    ASSERT_NE(nullptr, node) << top.describe();
    EXPECT_EQ(Value("Category"), member(*node, "type"));
    EXPECT_EQ(Value("mgmt-backup-policy"), member(*node, "name"));
    // The category holds the tag made above, so it can be opened further.
    EXPECT_EQ(Value(true), member(*node, "has_children"));
  }

  Answer const tags = tags_view("Category", category);
  // Asserted, because the next line dereferences the same lookup.
  ASSERT_NE(nullptr, find_node(tags.result, tag)) << tags.describe();
  EXPECT_EQ(Value("Tag"), member(*find_node(tags.result, tag), "type"));

  Answer const tagged = tags_view("Tag", tag);
  ASSERT_EQ(json_spirit::array_type, tagged.result.type()) << tagged.describe();
  ASSERT_EQ(2u, tagged.result.get_array().size()) << tagged.describe();
  const Value *vm = find_node(tagged.result, facts.vm_moid);
  const Value *host = find_node(tagged.result, facts.standalone_host);
  ASSERT_TRUE(vm != nullptr && host != nullptr) << tagged.describe();
  // Tagged objects are the leaves of this view.
  EXPECT_EQ(Value(false), member(*vm, "has_children"));
  // A machine's node carries its uuids, state and size. For the host further down, instance_uuid
  // and size must be missing or null.
  EXPECT_EQ(Value(facts.vm_instance_uuid), member(*vm, "instance_uuid"));
  EXPECT_EQ(Value(facts.vm_uuid), member(*vm, "uuid"));
  EXPECT_FALSE(member(*vm, "state").is_null());
  EXPECT_FALSE(member(*vm, "size").is_null());
  EXPECT_TRUE(member(*host, "instance_uuid").is_null());
  EXPECT_TRUE(member(*host, "size").is_null());

  // Opening a leaf is no error: the machine was listed with has_children false, and asking for its
  // children gives an empty array.
  Answer const other = tags_view("VirtualMachine", facts.vm_moid);
  EXPECT_EQ(Value(Array()), other.result);

  // The name filter ignores case.
  Answer const search = link.call(
    list_params(resource, "search", Object{{"type", ""}, {"search_type", "Category"}, {"name", "MGMT-BACKUP"}}));
  ASSERT_NE(nullptr, find_node(search.result, category)) << search.describe();
  // A search result is a flat list, so has_children is absent here although the same category had
  // it in the view.
  EXPECT_TRUE(member(*find_node(search.result, category), "has_children").is_null());
  Answer const tag_search =
    link.call(list_params(resource, "search", Object{{"type", ""}, {"search_type", "Tag"}, {"name", "gold"}}));
  // The filter need not be the start of the name: "gold" finds "mgmt-gold".
  EXPECT_NE(nullptr, find_node(tag_search.result, tag)) << tag_search.describe();
  EXPECT_TRUE(writer.delete_category(category));
}

TEST(List_Subtypes, tag_view_of_esxi_is_empty)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running());
  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  // The same request as for the top of the view on vCenter. A host without tags answers with an
  // empty array and not with an error.
  Answer const answer = link.call(
    list_params(resource_for(sim), "inventory", Object{{"type", ""}, {"moid", ""}, {"view", "tags"}}));
  EXPECT_EQ(1, answer.replies);
  EXPECT_EQ(Value(Array()), answer.result) << answer.describe();
}

TEST(List_Subtypes, cluster_hardware_before_vsphere_6_has_capacity_only)
{
  for (const char *version : {"5.5.0", "6.0.0"})
  {
    SCOPED_TRACE(version);
    Vcsim_Options options;
    options.version = version;
    // The version is an option given before the start, so each one needs a simulator of its own;
    // it goes away at the end of the round.
    Vcsim_Process sim(options);
    ASSERT_TRUE(sim.start()) << sim.last_error();
    std::string const resource = resource_for(sim);
    Facts const facts = facts_of(sim);
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
    // The cluster is asked for twice on purpose of the next check: the answer is keyed by moid, so
    // the repeated entry must come out as one member.
    Answer const answer =
      link.call(list_params(resource, "cluster_hardware", Object{{"moids", Array{facts.cluster, facts.cluster}}}));
    ASSERT_EQ(json_spirit::obj_type, answer.result.type()) << answer.describe();
    ASSERT_EQ(1u, answer.result.get_obj().size()) << answer.describe();
    const Value &cluster = member(answer.result, facts.cluster);
    // The keys are collected in the order of the answer and compared as a whole list. A key too
    // many fails here, which the table of shapes would let pass.
    std::vector<std::string> keys;
    for (const auto &entry : cluster.get_obj())
      keys.push_back(entry.first);
    // On 5.5.0 the two "used" figures must be left out altogether, not sent as null or 0; from
    // 6.0.0 on they are there.
    if (std::string(version) == "5.5.0")
      EXPECT_EQ((std::vector<std::string>{"cpu_capacity_mhz", "mem_capacity_mb"}), keys) << answer.describe();
    else
      EXPECT_EQ((std::vector<std::string>{"cpu_capacity_mhz", "cpu_used_mhz", "mem_capacity_mb", "mem_used_mb"}), keys)
        << answer.describe();
  }
}
