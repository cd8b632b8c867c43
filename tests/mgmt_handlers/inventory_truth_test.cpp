// The inventory answers of the list handler against the truth, on inventories
// of several shapes: each row starts a simulator of its own, shapes its
// inventory as an administrator would, reads what the simulator holds through
// its own controls (never through the module), and checks that every answer
// names each object once, none lost, with its true name, place and state.

#include "mgmt_fixture.h"

#include "support/vcsim_inventory.h"

#include "json_spirit/json_spirit_writer.h"

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace mgmt_test;

namespace
{
  // The simulator's inventory, by moid.
  struct Truth
  {
    // Ordered by moid as text, so of_type() and first() pick the same objects in each run over the
    // same inventory.
    std::map<std::string, Object> all;

    // Gives a null value for an unknown moid or a missing key. That value is static because a
    // reference to it is returned and must stay valid after the call.
    const Value &fact(const std::string &moid, const char *key) const
    {
      auto found = all.find(moid);
      static const Value none;
      if (found == all.end())
        return none;
      auto value = found->second.find(key);
      return value == found->second.end() ? none : value->second;
    }
    // Missing facts and facts that are not strings both become an empty text. The loops that climb
    // parents rely on it: the parent of the root, or of an unknown object, is empty, so they end.
    std::string text(const std::string &moid, const char *key) const
    {
      const Value &value = fact(moid, key);
      return value.type() == json_spirit::str_type ? value.get_str() : std::string();
    }
    std::string type(const std::string &moid) const { return text(moid, "type"); }
    std::string name(const std::string &moid) const { return text(moid, "name"); }
    std::string parent(const std::string &moid) const { return text(moid, "parent"); }

    // An empty type selects every object.
    std::vector<std::string> of_type(const std::string &type) const
    {
      std::vector<std::string> moids;
      for (const auto &entity : all)
        if (type.empty() || text(entity.first, "type") == type)
          moids.push_back(entity.first);
      return moids;
    }
    // The first by moid order, or empty when there is none of the type.
    std::string first(const std::string &type) const
    {
      std::vector<std::string> const moids = of_type(type);
      return moids.empty() ? std::string() : moids.front();
    }
    // The child of a datacenter named "vm", "host", "datastore" or "network".
    std::string special_folder(const std::string &datacenter, const std::string &name) const
    {
      // The parameter called name hides the method of that name, hence the explicit this.
      for (const std::string &folder : of_type("Folder"))
        if (parent(folder) == datacenter && this->name(folder) == name)
          return folder;
      return std::string();
    }
    // Climbs the parents until it meets a datacenter. A datacenter gives itself, and an object
    // outside of any gives an empty string once the root has been passed.
    std::string datacenter_of(std::string moid) const
    {
      while (!moid.empty() && type(moid) != "Datacenter")
        moid = parent(moid);
      return moid;
    }
    // Finds the cluster's root pool, the one whose parent is the cluster itself; nested pools have
    // another pool as their parent.
    std::string pool_of_cluster(const std::string &cluster) const
    {
      for (const std::string &pool : of_type("ResourcePool"))
        if (parent(pool) == cluster)
          return pool;
      return std::string();
    }
    // A missing fact is null, which does not equal true, so hosts and unknown objects are no
    // templates.
    bool is_template(const std::string &vm) const { return fact(vm, "template") == Value(true); }

    // The state text the module gives a machine or a host.
    std::string state(const std::string &moid) const
    {
      if (type(moid) == "HostSystem")
      {
        std::string const connection = text(moid, "connection");
        // Only this one connection state is renamed; others, such as "disconnected", pass through
        // as they are.
        return connection == "notResponding" ? "unresponsive" : connection;
      }
      // The order of the tests decides: a template is "template" whatever its connection or power,
      // and a machine that is orphaned but powered on is "abnormal", not "poweron".
      if (is_template(moid))
        return "template";
      if (text(moid, "connection") != "connected")
        return "abnormal";
      std::string const power = text(moid, "power");
      if (power == "poweredOn")
        return "poweron";
      if (power == "poweredOff")
        return "poweroff";
      return power == "suspended" ? "suspended" : "unknown";
    }
  };

  // The edits of a row, made once its simulator runs; they may name objects
  // of the model by what the truth holds.
  using Edits = std::function<Array(const Truth &)>;

  struct Inventory_Row
  {
    const char *name;
    Vcsim_Options options;
    // Null leaves the inventory as the simulator made it.
    Edits edits;
    // A lower bound on the machines the simulator must really hold, so that a smaller model cannot
    // let the row pass without testing its point. Zero asks for nothing.
    size_t least_machines = 0; // the row is about a large inventory
  };

  Vcsim_Options sizes(int datacenters, int clusters, int cluster_hosts, int standalone_hosts, int machines,
                      std::vector<std::string> extra = {})
  {
    Vcsim_Options options;
    options.datacenters = datacenters;
    options.clusters = clusters;
    options.cluster_hosts = cluster_hosts;
    options.standalone_hosts = standalone_hosts;
    options.machines = machines;
    options.extra_args = std::move(extra);
    return options;
  }

  // Takes the members by value and adds the operation's name to the copy, so an edit can be
  // written in one expression.
  Object op(const char *name, Object members)
  {
    members["op"] = name;
    return members;
  }

  // Names that need care: separators vCenter escapes, markup, quotes,
  // non-ASCII letters.
  const char *const AWKWARD_NAMES[] = {"Finance / Q3 100% \\ share", "R&D <lab> \"beta\" 'x'", "Prüfstand Ärger 東京",
                                       "  spaced  out  "};

  // Nested folders and pools, templates, machines without disks and with
  // many disks on standard and distributed networks, hosts and machines in
  // every state; on the first datacenter.
  Array varied_edits(const Truth &truth)
  {
    std::string const dc = truth.first("Datacenter");
    std::string const vm_folder = truth.special_folder(dc, "vm");
    std::string cluster, datastore;
    // Takes the first cluster of the datacenter in moid order; the test for an empty string keeps
    // later ones from replacing it. The same is done for the datastore below.
    for (const std::string &moid : truth.of_type("ClusterComputeResource"))
      if (truth.datacenter_of(moid) == dc && cluster.empty())
        cluster = moid;
    for (const std::string &moid : truth.of_type("Datastore"))
      if (truth.datacenter_of(moid) == dc && datastore.empty())
        datastore = moid;
    std::string const pool = truth.pool_of_cluster(cluster);
    std::string network, portgroup;
    // No such test here, so the last network of the datacenter is used.
    for (const std::string &moid : truth.of_type("Network"))
      if (truth.datacenter_of(moid) == dc)
        network = moid;
    // Uplink port groups carry the hosts' physical adapters and are no place for a machine, so
    // they are passed over by their name.
    for (const std::string &moid : truth.of_type("DistributedVirtualPortgroup"))
      if (truth.datacenter_of(moid) == dc && truth.name(moid).find("DVUplinks") == std::string::npos)
        portgroup = moid;
    std::vector<std::string> hosts, vms;
    for (const std::string &host : truth.of_type("HostSystem"))
      hosts.push_back(host);
    // Machines of a vApp are left out: the views show those below their vApp, while the edits need
    // machines that are shown in a folder.
    for (const std::string &vm : truth.of_type("VirtualMachine"))
      if (truth.text(vm, "vapp").empty())
        vms.push_back(vm);
    // "$n" names the object that an earlier operation made, counted from 0. The entries depend on
    // their order: one inserted further up would shift the later numbers, and a machine would land
    // in the wrong folder or pool.
    Array edits{
      op("folder", Object{{"parent", vm_folder}, {"name", "outer"}}),                                   // $0
      op("folder", Object{{"parent", "$0"}, {"name", "middle"}}),                                       // $1
      op("folder", Object{{"parent", "$1"}, {"name", "inner"}}),                                        // $2
      op("pool", Object{{"parent", pool}, {"name", "pool outer"}}),                                     // $3
      op("pool", Object{{"parent", "$3"}, {"name", "pool inner"}}),                                     // $4
      op("vm", Object{{"folder", "$2"}, {"pool", "$4"}, {"datastore", datastore}, {"name", "diskless"}}), // $5
      op("vm", Object{{"folder", "$1"}, {"pool", "$3"}, {"datastore", datastore}, {"name", "many disks"},
                      {"disks", 12}, {"networks", Array{network, portgroup, network}}}), // $6
      op("vm", Object{{"folder", "$0"}, {"pool", pool}, {"datastore", datastore}, {"name", "to be template"},
                      {"disks", 2}}), // $7
      op("template", Object{{"object", "$7"}}),
      op("move", Object{{"folder", "$2"}, {"objects", Array{vms.at(0)}}}),
    };
    // Three different hosts get three different states. With three datacenters of two three-host
    // clusters and two standalone hosts each there are 24, so the indexes exist; at() would throw
    // in a smaller model. Likewise machine 0 is moved above, and machines 1 and 2 get their states
    // below.
    edits.push_back(op("host-state", Object{{"object", hosts.at(0)}, {"maintenance", true}}));
    edits.push_back(op("host-state", Object{{"object", hosts.at(1)}, {"connection", "disconnected"}}));
    edits.push_back(op("host-state", Object{{"object", hosts.at(2)}, {"connection", "notResponding"}}));
    edits.push_back(op("vm-state", Object{{"object", vms.at(1)}, {"connection", "orphaned"}}));
    edits.push_back(op("vm-state", Object{{"object", vms.at(2)}, {"connection", "inaccessible"}}));
    return edits;
  }

  // Awkward names on folders, machines, a datacenter, a cluster and a pool;
  // two machines of one name in different folders.
  Array awkward_name_edits(const Truth &truth)
  {
    std::string const dc = truth.first("Datacenter");
    std::string const vm_folder = truth.special_folder(dc, "vm");
    std::string const cluster = truth.first("ClusterComputeResource");
    std::string const pool = truth.pool_of_cluster(cluster);
    std::string const datastore = truth.first("Datastore");
    Array edits;
    // Counts the objects made so far, to address each folder by its "$" number. Each round makes a
    // folder and then a machine: the first makes $0 and $1, so the second round's folder is $2.
    int made = 0;
    for (const char *name : AWKWARD_NAMES)
    {
      edits.push_back(op("folder", Object{{"parent", vm_folder}, {"name", name}}));
      edits.push_back(op("vm", Object{{"folder", "$" + std::to_string(made)},
                                      {"pool", pool},
                                      {"datastore", datastore},
                                      {"name", name},
                                      {"disks", 1}}));
      // Two objects a round. Another operation added to the loop that makes an object has to be
      // counted here too.
      made += 2;
    }
    // The same name again, in the folder of the machines.
    edits.push_back(op("vm", Object{{"folder", vm_folder}, {"pool", pool}, {"datastore", datastore},
                                    {"name", AWKWARD_NAMES[0]}, {"disks", 1}}));
    // Renaming comes last and goes by moid, which a new name does not change, so the earlier edits
    // are not affected.
    edits.push_back(op("rename", Object{{"object", dc}, {"name", "DC / main 50%"}}));
    edits.push_back(op("rename", Object{{"object", cluster}, {"name", "Cluster <A&B>"}}));
    return edits;
  }

  std::vector<Inventory_Row> inventory_rows()
  {
    std::vector<Inventory_Row> rows;
    // The -1 in each place stands for the simulator's own default sizes.
    rows.push_back({"model as made", sizes(-1, -1, -1, -1, -1), nullptr});
    {
      // Three datacenters, two of them in folders; two clusters beside two
      // standalone hosts each; nested pools and vApps.
      Vcsim_Options options = sizes(3, 2, 3, 2, 1);
      options.folders = 2;
      options.pools = 2;
      options.extra_args = {"-app", "1"};
      rows.push_back({"several datacenters, nested folders, pools and vApps, every state", options, varied_edits});
    }
    {
      // A datastore cluster holding two of the three datastores.
      Vcsim_Options options = sizes(1, 1, 2, 1, 1);
      options.datastores = 3;
      options.extra_args = {"-pod", "1"};
      // The first two datastores move into the cluster and the third stays outside, so one
      // inventory has both kinds of place.
      rows.push_back({"datastore cluster", options, [](const Truth &truth) {
                         Array datastores;
                         for (const std::string &moid : truth.of_type("Datastore"))
                           if (datastores.size() < 2)
                             datastores.push_back(moid);
                         return Array{op("move", Object{{"folder", truth.first("StoragePod")}, {"objects", datastores}})};
                       }});
    }
    rows.push_back({"awkward and duplicate names", sizes(1, 1, 2, 1, 1), awkward_name_edits});
    // Enough machines that every paged read takes several pages.
    // (The module reads 500 objects a page.)
    rows.push_back({"more machines than a page holds", sizes(1, 1, 4, 1, 1100), nullptr, 2000});
    // An ESXi host is reached directly and without TLS, so this row also runs the checks over
    // plain HTTP.
    Vcsim_Options esx;
    esx.esx = true;
    esx.tls = false;
    esx.username = "root";
    esx.machines = 3;
    rows.push_back({"ESXi host", esx, nullptr});
    return rows;
  }

  // ---- what the module answers, against the truth ----

  std::string text_of(const Value &object, const char *key)
  {
    const Value &value = member(object, key);
    // A missing text becomes a visible word rather than an empty string. Put into a set of moids,
    // it then shows up as an object that was not expected.
    return value.type() == json_spirit::str_type ? value.get_str() : std::string("<absent>");
  }

  // Where an object shows in a tree step: a datacenter's special folder
  // stands for the datacenter, a compute resource's root pool for it.
  std::string shown_parent(const Truth &truth, const std::string &moid, const std::string &view)
  {
    std::string parent = truth.parent(moid);
    // Tested before the views are told apart: a machine in a vApp is shown below that vApp
    // wherever it is shown.
    if (!truth.text(moid, "vapp").empty())
      return truth.text(moid, "vapp");
    // The hosts view shows a machine in its pool, the VMs view a vApp in
    // its folder.
    if (view == "hosts" && truth.type(moid) == "VirtualMachine")
      parent = truth.text(moid, "pool");
    // A vApp has two places, a parent among the pools and a folder among the machines; this view
    // needs the second.
    if (view == "vms" && truth.type(moid) == "VirtualApp")
      parent = truth.text(moid, "parent_folder");
    std::string const parent_type = truth.type(parent);
    // A machine in the datacenter's "vm" folder is shown right below the datacenter. One in a
    // folder further down keeps that folder, since its parent's parent is then a folder and not a
    // datacenter.
    if (parent_type == "Folder" && truth.type(truth.parent(parent)) == "Datacenter")
      return truth.parent(parent);
    if (parent_type == "ResourcePool")
    {
      // Only a root pool belongs directly to a compute resource, so a machine there is shown below
      // the cluster, while a machine in a nested pool stays below that pool.
      std::string const owner_type = truth.type(truth.parent(parent));
      if (owner_type == "ClusterComputeResource" || owner_type == "ComputeResource")
        return truth.parent(parent);
    }
    return parent;
  }

  // Holds one inventory's truth beside a link to the handler and compares the answers of each
  // subtype with it. Most checks gather the moids of an answer in a multiset, compare each row's
  // facts, and end in expect_once. The link and the truth are kept by reference, so both must
  // outlive the checker.
  class Checker
  {
  public:
    Checker(Handler_Link &link, const std::string &resource, const Truth &truth, bool esx)
      : link_(link), resource_(resource), truth_(truth), esx_(esx)
    {
    }

    // The requests of this class pass through here, so the rule that each gets exactly one reply
    // is checked in one place.
    Answer ask(const char *subtype, const Object &params)
    {
      Answer answer = link_.call(list_params(resource_, subtype, params));
      EXPECT_EQ(1, answer.replies);
      return answer;
    }

    // Walks a view of the tree from the root, one step a request, and
    // checks each node against the truth. The moids met, by type.
    std::map<std::string, std::multiset<std::string>> walk(const char *view)
    {
      // Multisets, because an object answered twice must be counted and not merged.
      std::map<std::string, std::multiset<std::string>> seen;
      // The pair of empty strings asks for the root. Steps are taken from the back, so the walk
      // goes down one branch before it turns to the next.
      std::vector<std::pair<std::string, std::string>> pending{{"", ""}};
      while (!pending.empty())
      {
        // A copy, since pop_back destroys the element and the nodes below add new ones to the
        // vector.
        auto const step = pending.back();
        pending.pop_back();
        Answer const answer = ask("inventory", Object{{"type", step.first}, {"moid", step.second}, {"view", view}});
        if (answer.is_error || answer.result.type() != json_spirit::array_type)
        {
          ADD_FAILURE() << view << " view below " << step.first << " " << step.second << ": " << answer.describe();
          // The walk goes on with the other branches. What lay below the failed step is then
          // reported as lost by expect_once.
          continue;
        }
        for (const Value &node : answer.result.get_array())
        {
          std::string const type = text_of(node, "type");
          std::string const moid = text_of(node, "moid");
          seen[type].insert(moid);
          check_node(node, step.second, view);
          // Only nodes that claim children are opened. A node that wrongly claims none therefore
          // shows up through the objects missing below it.
          if (member(node, "has_children") == Value(true))
            pending.emplace_back(type, moid);
        }
      }
      return seen;
    }

    void check_node(const Value &node, const std::string &parent, const std::string &view)
    {
      std::string const moid = text_of(node, "moid");
      std::string const type = text_of(node, "type");
      SCOPED_TRACE(view + " view node " + json_spirit::write_string(node));
      // Stops the check of this node alone, as the facts of an unknown object would all be empty.
      // The walk itself continues, with the moid already recorded as seen.
      ASSERT_EQ(1u, truth_.all.count(moid)) << "no such object";
      // A datastore cluster is collected as the folder it also is.
      std::string const true_type = truth_.type(moid) == "StoragePod" ? "Folder" : truth_.type(moid);
      EXPECT_EQ(true_type, type);
      EXPECT_EQ(Value(truth_.name(moid)), member(node, "name"));
      // Nodes of the first step have no parent in the request to compare with. Hosts are left to
      // the next check.
      if (!parent.empty() && type != "HostSystem")
        EXPECT_EQ(shown_parent(truth_, moid, view), parent);
      if (type == "HostSystem")
      {
        // A host must hang below its real parent, with no folder or pool standing in for it.
        EXPECT_EQ(parent, truth_.parent(moid));
        EXPECT_EQ(Value(truth_.state(moid)), member(node, "state"));
      }
      if (type == "VirtualMachine")
        check_machine(node, moid);
    }

    void check_machine(const Value &row, const std::string &moid)
    {
      // Whole JSON values are compared, so a uuid of the wrong type fails as well as a wrong text.
      EXPECT_EQ(truth_.fact(moid, "uuid"), member(row, "uuid"));
      EXPECT_EQ(truth_.fact(moid, "instance_uuid"), member(row, "instance_uuid"));
      EXPECT_EQ(Value(truth_.state(moid)), member(row, "state"));
      const Value &size = member(row, "size");
      // The type is tested first because get_int64 throws on a value that is no integer. The size
      // must equal the byte count of the simulator's disks exactly.
      EXPECT_TRUE(size.type() == json_spirit::int_type &&
                  size.get_int64() == truth_.fact(moid, "disk_bytes").get_int64())
        << "size " << json_spirit::write_string(size);
    }

    // Every moid of the expected set exactly once, nothing else.
    void expect_once(const std::multiset<std::string> &seen, const std::set<std::string> &expected, const char *what)
    {
      // With a and b expected and b, b, c seen, a is lost, b is doubled and c is foreign.
      std::vector<std::string> lost, doubled, foreign;
      for (const std::string &moid : expected)
        if (seen.count(moid) == 0)
          lost.push_back(moid + " (" + truth_.name(moid) + ")");
        else if (seen.count(moid) > 1)
          doubled.push_back(moid);
      for (const std::string &moid : seen)
        if (expected.count(moid) == 0)
          foreign.push_back(moid);
      // Gives counts and one example of the lost and foreign objects, so that a failure on
      // thousands of machines stays readable.
      EXPECT_TRUE(lost.empty() && doubled.empty() && foreign.empty())
        << what << ": " << lost.size() << " lost (first " << (lost.empty() ? "" : lost[0]) << "), " << doubled.size()
        << " answered twice, " << foreign.size() << " not expected (first " << (foreign.empty() ? "" : foreign[0])
        << ") of " << expected.size();
    }

    // Selects from the true machines; without a filter it returns them all.
    std::set<std::string> machines(std::function<bool(const std::string &)> keep = nullptr)
    {
      std::set<std::string> moids;
      for (const std::string &vm : truth_.of_type("VirtualMachine"))
        if (!keep || keep(vm))
          moids.insert(vm);
      return moids;
    }

    void check_vms_view()
    {
      // The moids met, by type. Asking for a type that was never met gives an empty set, so a
      // missing kind is reported as lost.
      auto seen = walk("vms");
      // Machines of a vApp are reached through the vApp in the hosts view.
      expect_once(seen["VirtualMachine"], machines([&](const std::string &vm) { return truth_.text(vm, "vapp").empty(); }),
                  "machines of the VMs view");
      std::set<std::string> folders;
      for (const std::string &folder : truth_.of_type("Folder"))
      {
        std::string const parent = truth_.parent(folder);
        // Folders of machines below a datacenter, and folders of datacenters.
        bool const top = parent.empty() || truth_.type(parent) == "Datacenter";
        // Climbs to the topmost folder of this branch. For "inner" in "middle" in "outer" that is
        // the datacenter's "vm" folder. The climb stops there because the next parent is a
        // datacenter, and at the inventory's root because it has no parent.
        std::string root = folder;
        while (!truth_.parent(root).empty() && truth_.type(truth_.parent(root)) == "Folder")
          root = truth_.parent(root);
        bool const of_machines = truth_.name(root) == "vm" && truth_.type(truth_.parent(root)) == "Datacenter";
        bool const of_datacenters = truth_.parent(root).empty();
        // Top folders are left out because the view shows the datacenter or the root in their
        // place. Folders below "host", "datastore" or "network" belong to other views.
        if (!top && (of_machines || of_datacenters))
          folders.insert(folder);
      }
      expect_once(seen["Folder"], folders, "folders of the VMs view");
      std::set<std::string> const datacenters = as_set(truth_.of_type("Datacenter"));
      expect_once(seen["Datacenter"], datacenters, "datacenters of the VMs view");
    }

    void check_storages_view()
    {
      auto seen = walk("storages");
      expect_once(seen["Datastore"], as_set(truth_.of_type("Datastore")), "datastores of the storages view");
      // The truth keeps datastore clusters under a type of their own, while the view answers them
      // as folders, so they are added to the expected folders here.
      std::set<std::string> folders = as_set(truth_.of_type("StoragePod"));
      for (const std::string &folder : truth_.of_type("Folder"))
      {
        // The same climb as in the VMs view. A special folder and the inventory's root end as
        // their own root, which is how the condition below leaves them out.
        std::string root = folder;
        while (truth_.type(truth_.parent(root)) == "Folder")
          root = truth_.parent(root);
        // Folders of datastores below a datacenter, and folders of
        // datacenters.
        bool const of_datastores = truth_.name(root) == "datastore" && truth_.type(truth_.parent(root)) == "Datacenter";
        if (root != folder && (of_datastores || truth_.parent(root).empty()))
          folders.insert(folder);
      }
      expect_once(seen["Folder"], folders, "folders and datastore clusters of the storages view");
    }

    void check_hosts_view()
    {
      auto seen = walk("hosts");
      // Templates belong to no pool; standalone hosts are left out below
      // their compute resource.
      expect_once(seen["VirtualMachine"], machines([&](const std::string &vm) { return !truth_.is_template(vm); }),
                  "machines of the hosts view");
      // Only hosts of clusters are expected as nodes of this view.
      std::set<std::string> clustered;
      for (const std::string &host : truth_.of_type("HostSystem"))
        if (truth_.text(host, "parent_type") == "ClusterComputeResource")
          clustered.insert(host);
      expect_once(seen["HostSystem"], clustered, "hosts of the hosts view");
      expect_once(seen["ClusterComputeResource"], as_set(truth_.of_type("ClusterComputeResource")), "clusters");
      expect_once(seen["VirtualApp"], as_set(truth_.of_type("VirtualApp")), "vApps");
      std::set<std::string> pools;
      // Root pools are left out, having a compute resource as parent; the view shows the compute
      // resource instead. Pools inside a vApp count as nested.
      for (const std::string &pool : truth_.of_type("ResourcePool"))
        if (truth_.type(truth_.parent(pool)) == "ResourcePool" || truth_.type(truth_.parent(pool)) == "VirtualApp")
          pools.insert(pool);
      expect_once(seen["ResourcePool"], pools, "resource pools");
    }

    void check_machine_list()
    {
      // Empty type and moid ask for the machines of the whole inventory, templates and machines of
      // vApps included.
      Answer const answer = ask("vm", Object{{"type", ""}, {"moid", ""}});
      ASSERT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe();
      std::multiset<std::string> seen;
      for (const Value &row : answer.result.get_array())
      {
        std::string const moid = text_of(row, "moid");
        seen.insert(moid);
        SCOPED_TRACE("machine row " + json_spirit::write_string(row));
        EXPECT_EQ(Value(truth_.name(moid)), member(row, "name"));
        check_machine(row, moid);
        // Compared only where the simulator names a host for the machine.
        if (!truth_.text(moid, "host").empty())
          EXPECT_EQ(truth_.fact(moid, "host"), member(row, "host"));
      }
      expect_once(seen, machines(), "machine list");

      // An empty name restricts nothing, so the search must find the same machines as the list.
      Answer const search = ask("search", Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", ""}});
      ASSERT_EQ(json_spirit::array_type, search.result.type()) << search.describe();
      std::multiset<std::string> found;
      for (const Value &row : search.result.get_array())
        found.insert(text_of(row, "moid"));
      expect_once(found, machines(), "machine search");
    }

    void check_host_list()
    {
      // Unlike the hosts view, this list must hold the standalone hosts as well.
      Answer const answer = ask("host", Object());
      ASSERT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe();
      std::multiset<std::string> seen;
      for (const Value &row : answer.result.get_array())
      {
        std::string const moid = text_of(row, "moid");
        seen.insert(moid);
        SCOPED_TRACE("host row " + json_spirit::write_string(row));
        EXPECT_EQ(Value(truth_.name(moid)), member(row, "name"));
        EXPECT_EQ(Value(truth_.state(moid)), member(row, "state"));
      }
      expect_once(seen, as_set(truth_.of_type("HostSystem")), "host list");
    }

    void check_datastores_and_networks()
    {
      // First the datastores of the whole inventory, then, host by host, those the host can reach
      // and its networks.
      Answer const all = ask("datastore", Object{{"type", ""}, {"moid", ""}});
      ASSERT_EQ(json_spirit::array_type, all.result.type()) << all.describe();
      std::multiset<std::string> seen;
      for (const Value &row : all.result.get_array())
      {
        seen.insert(text_of(row, "moid"));
        EXPECT_EQ(Value(truth_.name(text_of(row, "moid"))), member(row, "name"));
      }
      expect_once(seen, as_set(truth_.of_type("Datastore")), "datastore list");

      for (const std::string &host : truth_.of_type("HostSystem"))
      {
        SCOPED_TRACE("host " + host);
        Answer const stores = ask("datastore", Object{{"type", "HostSystem"}, {"moid", host}});
        std::multiset<std::string> store_moids;
        // An answer that is no array leaves the set empty. The host's datastores are then reported
        // as lost, instead of get_array throwing.
        if (stores.result.type() == json_spirit::array_type)
          for (const Value &row : stores.result.get_array())
            store_moids.insert(text_of(row, "moid"));
        expect_once(store_moids, as_set(truth_.fact(host, "datastores")), "datastores of a host");

        Answer const networks = ask("network", Object{{"type", "HostSystem"}, {"moid", host}});
        std::multiset<std::string> network_moids;
        if (networks.result.type() == json_spirit::array_type)
          for (const Value &row : networks.result.get_array())
          {
            network_moids.insert(text_of(row, "moid"));
            EXPECT_EQ(Value(truth_.name(text_of(row, "moid"))), member(row, "name"));
          }
        std::set<std::string> expected;
        // The module leaves uplink port groups out of a host's networks, so they are taken out of
        // the truth as well.
        for (const std::string &network : as_set(truth_.fact(host, "networks")))
          if (truth_.name(network).find("-DVUplinks-") == std::string::npos)
            expected.insert(network);
        expect_once(network_moids, expected, "networks of a host");
        if (esx_)
          break;
      }
    }

    // The pickers of a definition: hosts below each datacenter (standalone
    // ones too), pools and vApps one level below each pool, host and
    // cluster, folders one level below each datacenter and folder.
    void check_pickers()
    {
      for (const std::string &dc : truth_.of_type("Datacenter"))
      {
        SCOPED_TRACE("host systems of " + dc);
        std::multiset<std::string> seen;
        // Each walk starts at one datacenter and not at the root, so a host that appears under the
        // wrong datacenter is noticed.
        std::vector<std::pair<std::string, std::string>> pending{{"Datacenter", dc}};
        while (!pending.empty())
        {
          auto const step = pending.back();
          pending.pop_back();
          Answer const answer = ask("host_system", Object{{"type", step.first}, {"moid", step.second}});
          // An answer of the wrong type ends all of the picker checks, not just this step.
          ASSERT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe();
          for (const Value &node : answer.result.get_array())
          {
            std::string const type = text_of(node, "type");
            EXPECT_EQ(Value(truth_.name(text_of(node, "moid"))), member(node, "name"));
            // This tree serves for choosing a host, so it must stop there and show neither
            // machines nor pools.
            EXPECT_NE("VirtualMachine", type);
            EXPECT_NE("ResourcePool", type);
            if (type == "HostSystem")
            {
              seen.insert(text_of(node, "moid"));
              EXPECT_EQ(Value(truth_.state(text_of(node, "moid"))), member(node, "state"));
            }
            if (member(node, "has_children") == Value(true))
              pending.emplace_back(type, text_of(node, "moid"));
          }
        }
        std::set<std::string> expected;
        // The expected hosts are found from below, by climbing from each host to its datacenter,
        // with or without a cluster between.
        for (const std::string &host : truth_.of_type("HostSystem"))
          if (truth_.datacenter_of(host) == dc)
            expected.insert(host);
        expect_once(seen, expected, "host systems of a datacenter");
      }

      for (const char *type : {"ResourcePool", "VirtualApp", "HostSystem", "ClusterComputeResource"})
        for (const std::string &container : truth_.of_type(type))
        {
          SCOPED_TRACE(std::string("pools of ") + container);
          // Asked for one container at a time. The answer must hold just the next level, so nested
          // pools are checked when their own parent has its turn.
          Answer const answer = ask("resource_pool", Object{{"type", type}, {"moid", container}});
          ASSERT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe();
          std::multiset<std::string> seen;
          for (const Value &row : answer.result.get_array())
          {
            seen.insert(text_of(row, "moid"));
            EXPECT_EQ(Value(truth_.name(text_of(row, "moid"))), member(row, "name"));
            EXPECT_EQ(Value(truth_.type(text_of(row, "moid"))), member(row, "type"));
          }
          // A host has no pools of its own in the truth; they hang from its compute resource. The
          // pools expected for a host are therefore those below its parent, and for the other
          // types those below the container itself.
          std::string const owner = std::string(type) == "HostSystem" ? truth_.parent(container) : container;
          std::set<std::string> expected;
          for (const char *pool_type : {"ResourcePool", "VirtualApp"})
            for (const std::string &pool : truth_.of_type(pool_type))
              if (truth_.parent(pool) == owner)
                expected.insert(pool);
          expect_once(seen, expected, "pools");
        }

      for (const char *type : {"Datacenter", "Folder"})
        for (const std::string &container : truth_.of_type(type))
        {
          // Folders of machines only: those are where a machine can go.
          std::string root = container;
          // Climbs to the top folder of the branch, whose name tells what kind of objects the
          // branch holds.
          while (truth_.type(truth_.parent(root)) == "Folder")
            root = truth_.parent(root);
          // Skips folders outside a "vm" branch. Datacenters are never skipped; the climb's result
          // is not used for them.
          if (std::string(type) == "Folder" && truth_.name(root) != "vm")
            continue;
          // A datacenter answers its machines' folder itself: the top a
          // machine can be placed in.
          bool const datacenter = std::string(type) == "Datacenter";
          SCOPED_TRACE(std::string("folders of ") + container);
          Answer const answer = ask("vmfolder", Object{{"type", type}, {"moid", container}});
          ASSERT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe();
          std::multiset<std::string> seen;
          for (const Value &row : answer.result.get_array())
          {
            seen.insert(text_of(row, "moid"));
            EXPECT_EQ(Value(truth_.name(text_of(row, "moid"))), member(row, "name"));
          }
          std::set<std::string> expected;
          // For a datacenter the single expected folder is its "vm" folder; for a folder, the
          // folders directly in it. The four special folders share the datacenter as parent, so a
          // plain parent test would expect too many.
          for (const std::string &folder : truth_.of_type("Folder"))
            if (datacenter ? folder == truth_.special_folder(container, "vm") : truth_.parent(folder) == container)
              expected.insert(folder);
          expect_once(seen, expected, "folders");
        }
    }

    // Each machine is found again by its own name in its own folder and
    // pool, whatever characters the name holds.
    void check_names_verified()
    {
      for (const std::string &vm : truth_.of_type("VirtualMachine"))
      {
        std::string const name = truth_.name(vm);
        // Only names with special characters are worth two requests each; plain generated names
        // are passed over, which matters with thousands of machines. The byte c3 begins letters
        // such as "ü" in UTF-8. Templates are skipped because they have no pool to ask about.
        if (name.find_first_of("%<&\" /\xc3") == std::string::npos || truth_.is_template(vm))
          continue;
        SCOPED_TRACE("machine " + name);
        // The answer lists those of the given names already taken in that folder and pool, so the
        // machine's own name must come back.
        Answer const verify =
          ask("verify", Object{{"vms", Array{Object{{"folder_moid", truth_.parent(vm)},
                                                   {"resource_pool_moid", truth_.text(vm, "pool")},
                                                   {"vm_name", name}}}}});
        EXPECT_EQ(json_spirit::write_string(Value(Array{name})), verify.describe());
        Answer const search = ask("search", Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", name}});
        // Other machines may match the search too, so it is enough that this one is among them.
        bool found = false;
        if (search.result.type() == json_spirit::array_type)
          for (const Value &row : search.result.get_array())
            found = found || text_of(row, "moid") == vm;
        EXPECT_TRUE(found) << search.describe();
      }
      // The names as the user wrote them, which vCenter keeps escaped: a
      // machine of that name is in the way, and a search finds it.
      for (const char *written : AWKWARD_NAMES)
      {
        for (const std::string &vm : truth_.of_type("VirtualMachine"))
        {
          // The simulator holds the escaped form, so the written name is escaped before the two
          // are compared.
          if (truth_.name(vm) != escaped(written))
            continue;
          // Counted because a loop that matched no machine would pass without testing anything.
          // The test compares the count at the end.
          ++awkward_machines_;
          SCOPED_TRACE(std::string("machine written as ") + written);
          Answer const verify =
            ask("verify", Object{{"vms", Array{Object{{"folder_moid", truth_.parent(vm)},
                                                     {"resource_pool_moid", truth_.text(vm, "pool")},
                                                     {"vm_name", written}}}}});
          // The name comes back as it was written, not in vCenter's escaped form, so a caller can
          // match it with what was sent.
          EXPECT_EQ(json_spirit::write_string(Value(Array{written})), verify.describe());
          Answer const search =
            ask("search", Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", written}});
          std::multiset<std::string> found;
          if (search.result.type() == json_spirit::array_type)
            for (const Value &row : search.result.get_array())
              found.insert(text_of(row, "moid"));
          // Two machines bear the first name in different folders. Each must be found, and each
          // just once.
          EXPECT_EQ(1u, found.count(vm)) << search.describe();
        }
      }
    }

    // What vCenter makes of a name as written, by the rule it documents
    // ("/", "\", "%" escaped; a "%" that starts an escape stays).
    static std::string escaped(const std::string &written)
    {
      std::string out;
      for (size_t i = 0; i < written.size(); ++i)
      {
        if (written[i] == '/')
          out += "%2f";
        else if (written[i] == '\\')
          out += "%5c";
        else if (written[i] == '%' && !(i + 2 < written.size() && isxdigit(static_cast<unsigned char>(written[i + 1])) &&
                                       isxdigit(static_cast<unsigned char>(written[i + 2]))))
          out += "%25";
        else
          out += written[i];
      }
      return out;
    }

  private:
    static std::set<std::string> as_set(const std::vector<std::string> &moids)
    {
      return std::set<std::string>(moids.begin(), moids.end());
    }
    // For lists kept as a fact of an object, such as a host's datastores. A missing fact is no
    // array and gives an empty set.
    static std::set<std::string> as_set(const Value &moids)
    {
      std::set<std::string> out;
      if (moids.type() == json_spirit::array_type)
        for (const Value &moid : moids.get_array())
          out.insert(moid.get_str());
      return out;
    }

    Handler_Link &link_;
    std::string resource_;
    const Truth &truth_;
    bool esx_;

  public:
    int awkward_machines_ = 0;
  };
}

namespace
{
  // What a row of odd requests may lead to. EITHER leaves the choice between an error and a list
  // open, but the other rules still hold: one reply, a known error code with a message, and a
  // simulator that keeps running.
  enum Outcome
  {
    AN_ERROR, // a clear error
    A_LIST,   // an array, possibly empty
    EITHER
  };

  struct Hostile_Row
  {
    const char *name;
    const char *subtype;
    // A function and not a finished object, because some rows need moids that are known only once
    // a simulator has started.
    std::function<Object(const Truth &)> params;
    Outcome outcome;
  };

  std::string nested(int depth)
  {
    return std::string(depth, '[') + std::string(depth, ']');
  }

  // Requests naming objects that do not exist, or exist as another type, or
  // carrying text made to break what reads it.
  std::vector<Hostile_Row> hostile_rows()
  {
    // These helpers and the values below are captured by copy in the rows. The rows are returned
    // and used after this function has ended, so references to its locals would no longer be
    // valid.
    auto vm = [](const Truth &t) { return t.first("VirtualMachine"); };
    auto host = [](const Truth &t) { return t.first("HostSystem"); };
    // Text that would end one XML element and begin another if it went into a request unescaped.
    // The handler has to treat it as a moid that no object has.
    std::string const markup = "</_this><_this type=\"Folder\">group-d1</_this>&amp;%2f \u00e9";
    Array many_entries;
    // Folder ids group-v100000 to group-v104999, so one request carries 5000 entries.
    for (int i = 0; i < 5000; ++i)
      many_entries.push_back(Object{{"folder_moid", "group-v" + std::to_string(100000 + i)},
                                    {"resource_pool_moid", ""},
                                    {"vm_name", "x"}});
    return {
      {"tree below an unknown folder", "inventory",
       [](const Truth &) { return Object{{"type", "Folder"}, {"moid", "group-v999999"}, {"view", "vms"}}; }, AN_ERROR},
      {"tree below a machine named a folder", "inventory",
       [=](const Truth &t) { return Object{{"type", "Folder"}, {"moid", vm(t)}, {"view", "vms"}}; }, EITHER},
      {"tree below a host named a datacenter", "inventory",
       [=](const Truth &t) { return Object{{"type", "Datacenter"}, {"moid", host(t)}, {"view", "hosts"}}; }, EITHER},
      {"tree below a pool named a cluster", "inventory",
       [](const Truth &t) {
         return Object{{"type", "ClusterComputeResource"}, {"moid", t.first("ResourcePool")}, {"view", "hosts"}};
       },
       EITHER},
      {"tree below a moid of markup", "inventory",
       [=](const Truth &) { return Object{{"type", "Folder"}, {"moid", markup}, {"view", "vms"}}; }, AN_ERROR},
      {"machines of an unknown host", "vm",
       [](const Truth &) { return Object{{"type", "HostSystem"}, {"moid", "host-999999"}}; }, AN_ERROR},
      {"machines of a machine", "vm", [=](const Truth &t) { return Object{{"type", "VirtualMachine"}, {"moid", vm(t)}}; },
       EITHER},
      {"host systems of a machine", "host_system",
       [=](const Truth &t) { return Object{{"type", "Datacenter"}, {"moid", vm(t)}}; }, EITHER},
      {"pools of an unknown cluster", "resource_pool",
       [](const Truth &) { return Object{{"type", "ClusterComputeResource"}, {"moid", "domain-c999999"}}; }, EITHER},
      {"datastores of a machine named a host", "datastore",
       [=](const Truth &t) { return Object{{"type", "HostSystem"}, {"moid", vm(t)}}; }, EITHER},
      {"networks of an unknown cluster", "network",
       [](const Truth &) { return Object{{"type", "ClusterComputeResource"}, {"moid", "domain-c999999"}}; }, EITHER},
      {"folders of an unknown host", "vmfolder",
       [](const Truth &) { return Object{{"type", "HostSystem"}, {"moid", "host-999999"}}; }, EITHER},
      {"search for a megabyte name", "search",
       [](const Truth &) {
         // 1 << 20 is 1048576 characters. A name of that length is still valid, so a list is
         // required and not an error.
         return Object{{"type", ""}, {"search_type", "VirtualMachine"}, {"name", std::string(1 << 20, 'x')}};
       },
       A_LIST},
      {"search below a moid of markup", "search",
       [=](const Truth &) {
         return Object{{"type", "HostSystem"}, {"moid", markup}, {"search_type", "Datastore"}, {"name", ""}};
       },
       EITHER},
      {"verify of thousands of unknown folders", "verify",
       [=](const Truth &) { return Object{{"vms", many_entries}}; }, A_LIST},
    };
  }

  void check_hostile_requests(Handler_Link &link, const std::string &resource, const Truth &truth, Vcsim_Process &sim)
  {
    for (const Hostile_Row &row : hostile_rows())
    {
      SCOPED_TRACE(row.name);
      Answer const answer = link.call(list_params(resource, row.subtype, row.params(truth)));
      // Fatal, since without exactly one reply the checks below would judge nothing, or only a
      // part.
      ASSERT_EQ(1, answer.replies);
      if (answer.is_error)
      {
        // An error is a failure only for rows that demand a list; both other outcomes allow it.
        EXPECT_NE(A_LIST, row.outcome) << answer.describe();
        // The two codes are JSON-RPC's internal error and invalid params; any other would not be
        // one of the handler's planned answers.
        EXPECT_TRUE(answer.code == -32603 || answer.code == -32602) << answer.describe();
        EXPECT_FALSE(answer.message.empty());
      }
      else
      {
        // Cut to 300 characters because a wrong answer here may be a very long list.
        EXPECT_NE(AN_ERROR, row.outcome) << answer.describe().substr(0, 300);
        EXPECT_EQ(json_spirit::array_type, answer.result.type()) << answer.describe().substr(0, 300);
      }
      // Checked after every row, so the request that brought the simulator down is the one named
      // in the trace.
      EXPECT_TRUE(sim.running());
    }
    // Still serving, with the truth.
    Answer const hosts = link.call(list_params(resource, "host", Object()));
    ASSERT_EQ(json_spirit::array_type, hosts.result.type()) << hosts.describe();
    // Comparing the number of hosts is enough here, as their facts were checked before these
    // requests were sent.
    EXPECT_EQ(truth.of_type("HostSystem").size(), hosts.result.get_array().size());
  }
}

TEST(Inventory_Truth, every_object_answered_once_with_its_true_facts)
{
  // One link serves every row, so the handler goes from one endpoint to the next within the same
  // process.
  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  std::vector<Inventory_Row> const rows = inventory_rows();
  for (const Inventory_Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    // Lives for one row. The edits therefore never reach the shared simulators or the next row.
    Vcsim_Process sim(row.options);
    ASSERT_TRUE(sim.start()) << sim.last_error();
    Truth truth;
    truth.all = vcsim_inventory::entities(sim);
    ASSERT_FALSE(truth.all.empty());
    if (row.edits)
    {
      std::string error;
      // The edits are built from the truth read before them, since they need moids that exist
      // already. An empty result means that they were not carried out.
      Array const made = vcsim_inventory::edit(sim, row.edits(truth), &error);
      ASSERT_FALSE(made.empty()) << error;
      // Read again, because the edits made, moved and renamed objects; checked against the earlier
      // state, the new ones would count as foreign.
      truth.all = vcsim_inventory::entities(sim);
    }
    // Guards the row about paging: with too few machines its reads would fit in one page and prove
    // nothing.
    EXPECT_LE(row.least_machines, truth.of_type("VirtualMachine").size());
    std::string const resource = resource_for(sim);
    Checker checker(link, resource, truth, sim.esx());
    checker.check_vms_view();
    checker.check_hosts_view();
    checker.check_storages_view();
    checker.check_machine_list();
    checker.check_host_list();
    checker.check_datastores_and_networks();
    checker.check_pickers();
    checker.check_names_verified();
    // Once is enough, as these requests do not depend on the shape of the inventory. Comparing
    // addresses works because row is a reference into rows.
    if (&row == &rows.front())
      check_hostile_requests(link, resource, truth, sim);
    // Must repeat the row's name exactly, or the count is never compared. Five is one machine for
    // each of the four awkward names and a second one of the first name in another folder.
    if (std::string(row.name) == "awkward and duplicate names")
      EXPECT_EQ(5, checker.awkward_machines_) << "machines of awkward names the simulator holds";
  }
}
