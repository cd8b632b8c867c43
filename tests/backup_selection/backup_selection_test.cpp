// Machine selection of a backup run against the simulator: machines,
// containers, datastores, tags and categories, exclusions, retry runs,
// duplicates through two entries, machines that do not exist.

#include "vmware/job/backup_entries.h"

#include "support/idle_job.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_login.h"

#include "job/job.h"
#include "job/job_alert.h"
#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
  // A machine as the simulator lists it. An entry may name it by uuid (the BIOS one) or by
  // instance_uuid, while retry sets and tasks go by moid.
  struct Vm
  {
    std::string moid, name, uuid, instance_uuid, host;
  };

  // The simulator's inventory as the tests name it, read once, and the tags
  // attached for the tag and category cases.
  struct Inventory
  {
    std::map<std::string, Vm> vms; // by name
    std::string folder;            // the datacenter's VM folder
    std::string standalone_host;   // DC0_H0
    std::string cluster;           // DC0_C0
    std::string standalone_pool;   // the root pool of DC0_H0
    std::string datastore;
    std::string tag_vm_and_host;   // on DC0_H0_VM0 and on DC0_C0_H0
    std::string category;          // two tags: on DC0_H0_VM1, on the cluster
    std::string empty_category;
  };

  // One simulator process serves all tests here, so tags and categories written to it stay there
  // for the tests that follow.
  Vcsim_Process &simulator()
  {
    Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
    return sim;
  }

  // Throws when the key is missing or the value is not a string, so a changed listing stops the
  // test instead of giving an empty id.
  std::string str(const json_spirit::Value &object, const char *key)
  {
    return object.get_obj().at(key).get_str();
  }

  const Inventory &inventory()
  {
    // The static runs the lambda on the first call only. Running it again would write the
    // categories and tags a second time into the shared simulator. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    static Inventory inv = [] {
      Inventory i;
      Vcsim_Process &sim = simulator();
      std::unique_ptr<WebService_Util> ws = vcsim_test::login(sim);
      json_spirit::Array list;
      EXPECT_TRUE(ws->get_vms("", "", list, nullptr));
      for (const json_spirit::Value &vm : list)
        i.vms[str(vm, "name")] = Vm{str(vm, "moid"), str(vm, "name"), str(vm, "uuid"), str(vm, "instance_uuid"),
                                    str(vm, "host")};
      // The one array serves every query, so it is emptied before each to keep rows of the
      // previous kind out.
      list.clear();
      EXPECT_TRUE(ws->get_all_folders("", "", list, nullptr));
      for (const json_spirit::Value &folder : list)
        if (str(folder, "name") == "vm")
          i.folder = str(folder, "moid");
      list.clear();
      EXPECT_TRUE(ws->get_hosts(list, nullptr));
      // Needed only for attaching the tag further down, hence not part of the inventory.
      std::string cluster_host;
      for (const json_spirit::Value &host : list)
      {
        if (str(host, "name") == "DC0_H0")
          i.standalone_host = str(host, "moid");
        if (str(host, "name") == "DC0_C0_H0")
          cluster_host = str(host, "moid");
      }
      list.clear();
      EXPECT_TRUE(ws->get_cluster_compute_resource("", "", list, nullptr));
      if (!list.empty())
        i.cluster = str(list[0], "moid");
      list.clear();
      // Asks for the pool of the host found above, so the host listing has to come first.
      EXPECT_TRUE(ws->get_resource_pool("HostSystem", i.standalone_host, list));
      if (!list.empty())
        i.standalone_pool = str(list[0], "moid");
      list.clear();
      EXPECT_TRUE(ws->get_datastore_list("", "", list, nullptr));
      if (!list.empty())
        i.datastore = str(list[0], "moid");

      Tagging_Fixture_Writer writer(sim);
      EXPECT_TRUE(writer.ok());
      std::string const policy = writer.create_category("Selection", "Backup selection");
      i.tag_vm_and_host = writer.create_tag(policy, "Mixed", "a machine and a host");
      // The moid comes from the machine listing, so the tags can be attached only after it. This
      // tag selects DC0_H0_VM0 directly.
      EXPECT_TRUE(writer.attach(i.tag_vm_and_host, "VirtualMachine", i.vms["DC0_H0_VM0"].moid));
      // The host brings in the machine that runs on it, which makes two machines for one tag.
      EXPECT_TRUE(writer.attach(i.tag_vm_and_host, "HostSystem", cluster_host));
      // Gold gives one machine and Silver the two of the cluster, so the category as a whole
      // stands for three.
      i.category = writer.create_category("Tiers", "two tags");
      std::string const gold = writer.create_tag(i.category, "Gold", "a machine");
      std::string const silver = writer.create_tag(i.category, "Silver", "a cluster");
      EXPECT_TRUE(writer.attach(gold, "VirtualMachine", i.vms["DC0_H0_VM1"].moid));
      EXPECT_TRUE(writer.attach(silver, "ClusterComputeResource", i.cluster));
      i.empty_category = writer.create_category("Empty", "no tags");
      return i;
    }();
    return inv;
  }

  // The uuid is passed apart from the machine so that a case can use the BIOS uuid, the instance
  // uuid or one that matches nothing.
  json_spirit::Object vm_entry(const Vm &vm, const std::string &uuid)
  {
    return json_spirit::Object{{"type", "VirtualMachine"}, {"moid", vm.moid}, {"name", vm.name}, {"uuid", uuid}};
  }

  // The default name only has to be non-empty, since an entry with an empty name makes the
  // preparation fail.
  json_spirit::Object container(const std::string &type, const std::string &moid, const std::string &name = "c")
  {
    return json_spirit::Object{{"type", type}, {"moid", moid}, {"name", name}};
  }

  // One row of the table below. When prepared is false the members after it are not looked at.
  // total also counts machines that fail: one backed up and one missing gives 2.
  struct Selection_Case
  {
    const char *name;
    // A function and not a finished array: the table is built when the tests are registered,
    // before the inventory has been read from the simulator.
    std::function<json_spirit::Array(const Inventory &)> entries;
    std::vector<std::string> exclusions;
    std::function<std::set<std::string>(const Inventory &)> retry; // null: a normal run
    bool prepared;                      // prepare_entries' result
    std::set<std::string> backed_up;    // machines with a task
    int total;                          // total_vm()
    std::set<std::string> failed;       // machines (by name) that get no task and fail the run
    int unresolved = 0;                 // entries that could not be listed
  };

  std::set<std::string> names(std::initializer_list<const char *> list)
  {
    return std::set<std::string>(list.begin(), list.end());
  }

  // Runs prepare_entries against the simulator with an idle job. The table-driven test and the
  // plain TEST_F tests share it, so the fixture itself must not call GetParam(), which needs a
  // parameter.
  class Selection : public ::testing::TestWithParam<Selection_Case>
  {
  protected:
    void SetUp() override
    {
      // Checked first because the login at the end of SetUp needs a running simulator.
      ASSERT_TRUE(simulator().running()) << simulator().last_error();
      // Tests of one process share this path one after the other; TearDown removes it each time.
      root_ = std::string(TEST_BINARY_DIR) + "/backup_selection_root/" + std::to_string(getpid());
      setenv("KESTRUM_INSTALL_ROOT", root_.c_str(), 1);
      setenv("COMPONENT", "agent", 1);
      Job_Definition *def = new Job_Definition();
      // A new uid per test, so records and parameters of one test cannot be taken for those of
      // another.
      def->uid = uuid_string();
      def_.reset(def);
      job_ = ACE_Intrusive_Auto_Ptr<Idle_Job>(new Idle_Job(def_), false);
      events_.reset(new Job_Event_Handler(*job_));
      progress_.reset(new VMware_Progress_Handler(job_->activity(), *def_, *events_));
      ws_ = vcsim_test::login(simulator());
    }

    void TearDown() override
    {
      // Reverse order of SetUp, with the job after progress_ and events_, which were built from
      // it.
      ws_.reset();
      progress_.reset();
      events_.reset();
      job_ = ACE_Intrusive_Auto_Ptr<Idle_Job>();
      std::string const rm = "rm -rf '" + root_ + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
      unsetenv("KESTRUM_INSTALL_ROOT");
    }

    // Builds a new VMware_Backup_Entries and runs it once. The results are left in machines_,
    // history_, alerts_ and entries_ for the test to look at; the return value is that of
    // prepare_entries. An empty retry set means a normal run.
    bool prepare(const json_spirit::Array &entries, const std::vector<std::string> &exclusions,
                 const std::set<std::string> &retry, std::function<bool()> cancelled = nullptr)
    {
      // Options and source are fixture members declared before entries_, so they are destroyed
      // after the object that is built from them.
      options_.exclude_ = exclusions;
      source_.json_obj["entries"] = entries;
      entries_.reset(new VMware_Backup_Entries(
        *ws_, vcsim_test::login_for(simulator()), options_, source_, cancelled,
        [this](int level, uint64_t code, uint64_t, const json_spirit::Value &params) {
          // Each alert adds one element to both vectors, so the same index in alerts_ and
          // alert_params_ belongs to the same alert. The unnamed third argument is dropped.
          alerts_.push_back(std::make_pair(level, code));
          alert_params_.push_back(params);
        }));
      // Members common to all machines; the test checks that def_id turns up again in the
      // parameters of each one.
      json_spirit::Object const shared{{"def_id", def_->uid}, {"backup_type", 1}};
      return entries_->prepare_entries(*progress_, shared, history_, retry, machines_);
    }

    // Names of the machines that got a task. A set hides a machine that was taken twice, which is
    // why the test also compares total_vm() and the instance uuids.
    std::set<std::string> backed_up() const
    {
      std::set<std::string> out;
      for (const VMware_Backup_Entries::Machine &m : machines_)
        if (m.ok)
          out.insert(m.display_name);
      return out;
    }

    // The rest of machines_: those that belong to the run but got no task.
    std::set<std::string> failed() const
    {
      std::set<std::string> out;
      for (const VMware_Backup_Entries::Machine &m : machines_)
        if (!m.ok)
          out.insert(m.display_name);
      return out;
    }

    std::string root_;
    Job_Definition_var def_;
    ACE_Intrusive_Auto_Ptr<Idle_Job> job_;
    std::unique_ptr<Job_Event_Handler> events_;
    std::unique_ptr<VMware_Progress_Handler> progress_;
    std::unique_ptr<WebService_Util> ws_;
    VMware_Backup_Options options_;
    VMware_Backup_Source source_;
    std::unique_ptr<VMware_Backup_Entries> entries_;
    // Handed to prepare_entries, after which every machine with a task must have a record in it
    // under its id.
    VM_History_Map history_;
    std::vector<VMware_Backup_Entries::Machine> machines_;
    std::vector<std::pair<int, uint64_t>> alerts_;
    std::vector<json_spirit::Value> alert_params_;
  };
}

// Compares the selected names and counts with the table row first, then the parameters of each
// task, and last the progress entries.
TEST_P(Selection, selects_the_machines_of_the_entries)
{
  const Inventory &inv = inventory();
  const Selection_Case &c = GetParam();
  std::set<std::string> const retry = c.retry ? c.retry(inv) : std::set<std::string>();
  EXPECT_EQ(prepare(c.entries(inv), c.exclusions, retry), c.prepared);
  // After a failed preparation there is no selection to compare, so the false result is all that
  // is checked.
  if (!c.prepared)
    return;
  EXPECT_EQ(backed_up(), c.backed_up);
  EXPECT_EQ(failed(), c.failed);
  EXPECT_EQ(entries_->total_vm(), c.total);
  EXPECT_EQ(entries_->unresolved_entries(), c.unresolved);

  std::set<std::string> instance_uuids;
  for (const VMware_Backup_Entries::Machine &m : machines_)
  {
    if (!m.ok)
      continue;
    // insert() reports false for a value already in the set, so a machine reached through two
    // entries that got two tasks fails here.
    EXPECT_TRUE(instance_uuids.insert(m.info.instance_uuid).second) << "one task per machine: " << m.display_name;
    // Looks the machine up by name in the separately read inventory; at() throws for a name the
    // simulator does not have.
    const Vm &vm = inv.vms.at(m.display_name);
    EXPECT_EQ(m.id, vm.moid);
    EXPECT_EQ(m.task_name, vm.moid + "_backup_task");
    EXPECT_FALSE(m.info.host_uuid.empty());
    // Both uuids must be the machine's own, whichever of the two the entry used to name it.
    EXPECT_EQ(str(json_spirit::Value(m.params), "instance_uuid"), vm.instance_uuid);
    EXPECT_EQ(str(json_spirit::Value(m.params), "vm_uuid"), vm.uuid);
    EXPECT_EQ(str(json_spirit::Value(m.params), "vm_moid"), vm.moid);
    // This value is not known beforehand, so only its form can be checked.
    EXPECT_TRUE(is_uuid_string(str(json_spirit::Value(m.params), "backup_set_uuid")));
    EXPECT_EQ(str(json_spirit::Value(m.params), "def_id"), def_->uid) << "the shared members are kept";
    EXPECT_EQ(str(json_spirit::Value(m.params), "username"), simulator().username());
    EXPECT_NE(get_vm_hist(history_, m.id), nullptr);
  }

  // Every machine of the run has its progress entry; the last report fails
  // those that got no task.
  progress_->handle_progress(true);
  for (const VM_Job_Progress &vm : progress_->progress())
  {
    // Machines with a task count as failed too, because no servant runs here to write their
    // records. Any other entry belongs to a machine left out by a wildcard or a retry run and must
    // stay skipped. In the exclusions case DC0_H0_VM0 is failed, and an entry for DC0_H0_VM1 has
    // to be skipped.
    if (c.failed.count(vm.name) != 0 || c.backed_up.count(vm.name) != 0)
      EXPECT_EQ(vm.state, VM_Job_Progress::STATE_FAILED) << vm.name;
    else
      EXPECT_EQ(vm.state, VM_Job_Progress::STATE_SKIPPED) << vm.name;
  }
}

// Every machine the cases expect from the datacenter's folder and from the datastore.
static const std::set<std::string> all_four = names({"DC0_H0_VM0", "DC0_H0_VM1", "DC0_C0_RP0_VM0", "DC0_C0_RP0_VM1"});

// Each row's name becomes part of the test's name through the lambda at the end, so it has to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  Cases, Selection,
  ::testing::Values(
    Selection_Case{"machine_by_instance_uuid",
                   [](const Inventory &i) {
                     const Vm &vm = i.vms.at("DC0_H0_VM0");
                     return json_spirit::Array{vm_entry(vm, vm.instance_uuid)};
                   },
                   {}, nullptr, true, names({"DC0_H0_VM0"}), 1, {}},
    Selection_Case{"machine_by_bios_uuid",
                   [](const Inventory &i) {
                     // Same machine and same result as the case before, this time named by its
                     // BIOS uuid.
                     const Vm &vm = i.vms.at("DC0_H0_VM0");
                     return json_spirit::Array{vm_entry(vm, vm.uuid)};
                   },
                   {}, nullptr, true, names({"DC0_H0_VM0"}), 1, {}},
    Selection_Case{"folder", [](const Inventory &i) { return json_spirit::Array{container("Folder", i.folder)}; }, {},
                   nullptr, true, all_four, 4, {}},
    Selection_Case{"host",
                   [](const Inventory &i) { return json_spirit::Array{container("HostSystem", i.standalone_host)}; },
                   {}, nullptr, true, names({"DC0_H0_VM0", "DC0_H0_VM1"}), 2, {}},
    Selection_Case{"cluster",
                   [](const Inventory &i) {
                     // Only the two machines in the cluster's pool; those of the standalone host
                     // stay out.
                     return json_spirit::Array{container("ClusterComputeResource", i.cluster)};
                   },
                   {}, nullptr, true, names({"DC0_C0_RP0_VM0", "DC0_C0_RP0_VM1"}), 2, {}},
    Selection_Case{"resource_pool",
                   [](const Inventory &i) { return json_spirit::Array{container("ResourcePool", i.standalone_pool)}; },
                   {}, nullptr, true, names({"DC0_H0_VM0", "DC0_H0_VM1"}), 2, {}},
    Selection_Case{"datastore",
                   [](const Inventory &i) { return json_spirit::Array{container("Datastore", i.datastore)}; }, {},
                   nullptr, true, all_four, 4, {}},
    Selection_Case{"tag_on_a_machine_and_a_host",
                   [](const Inventory &i) { return json_spirit::Array{container("Tag", i.tag_vm_and_host)}; }, {},
                   nullptr, true, names({"DC0_H0_VM0", "DC0_C0_RP0_VM1"}), 2, {}},
    Selection_Case{"category_of_two_tags",
                   [](const Inventory &i) { return json_spirit::Array{container("Category", i.category)}; }, {},
                   nullptr, true, names({"DC0_H0_VM1", "DC0_C0_RP0_VM0", "DC0_C0_RP0_VM1"}), 3, {}},
    Selection_Case{"category_without_tags",
                   [](const Inventory &i) { return json_spirit::Array{container("Category", i.empty_category)}; },
                   {}, nullptr, true, {}, 0, {}},
    Selection_Case{"unknown_tag_is_skipped",
                   [](const Inventory &) {
                     // A tag that cannot be found does not fail the preparation. It is counted as
                     // one unresolved entry, unlike the empty category above, which was listed and
                     // leaves the count at 0.
                     return json_spirit::Array{container("Tag", "urn:vmomi:InventoryServiceTag:nope:GLOBAL")};
                   },
                   {}, nullptr, true, {}, 0, {}, 1},
    Selection_Case{"container_that_cannot_be_listed_is_skipped",
                   [](const Inventory &i) {
                     // The entry that cannot be listed comes first, to show that the host after it
                     // is still resolved: two machines and one unresolved entry.
                     return json_spirit::Array{container("Folder", "group-v999"), container("HostSystem", i.standalone_host)};
                   },
                   {}, nullptr, true, names({"DC0_H0_VM0", "DC0_H0_VM1"}), 2, {}, 1},
    Selection_Case{"exclusions",
                   [](const Inventory &i) { return json_spirit::Array{container("Folder", i.folder)}; },
                   {"*_VM1", "DC0_C0_RP0_*"}, nullptr, true, names({"DC0_H0_VM0"}), 1, {}},
    Selection_Case{"excluded_machine_without_uuid_is_skipped_first",
                   [](const Inventory &i) {
                     // The key is erased rather than left empty. The wildcard matches the name, so
                     // the entry is dropped before its missing uuid can matter; the order of these
                     // two checks decides between this case and the next.
                     json_spirit::Object entry = vm_entry(i.vms.at("DC0_H0_VM1"), "");
                     entry.erase("uuid");
                     return json_spirit::Array{entry};
                   },
                   {"*_VM1"}, nullptr, true, {}, 0, {}},
    Selection_Case{"machine_without_uuid_fails",
                   [](const Inventory &i) {
                     // The same entry without an exclusion: now the missing uuid fails the whole
                     // preparation, not just this machine.
                     json_spirit::Object entry = vm_entry(i.vms.at("DC0_H0_VM1"), "");
                     entry.erase("uuid");
                     return json_spirit::Array{entry};
                   },
                   {}, nullptr, false, {}, 0, {}},
    Selection_Case{"entry_without_moid_fails",
                   [](const Inventory &) { return json_spirit::Array{json_spirit::Object{{"type", "Folder"}, {"name", "x"}}}; },
                   {}, nullptr, false, {}, 0, {}},
    Selection_Case{"entry_with_empty_name_fails",
                   [](const Inventory &i) { return json_spirit::Array{container("Folder", i.folder, "")}; }, {},
                   nullptr, false, {}, 0, {}},
    Selection_Case{"entry_with_mistyped_type_fails",
                   [](const Inventory &i) {
                     // The type is a number instead of a string, which has to end in a false
                     // result and not in an exception that leaves prepare_entries.
                     return json_spirit::Array{json_spirit::Object{{"type", 3}, {"moid", i.folder}, {"name", "x"}}};
                   },
                   {}, nullptr, false, {}, 0, {}},
    Selection_Case{"entry_that_is_not_an_object_fails",
                   [](const Inventory &) { return json_spirit::Array{json_spirit::Value("vm-58")}; }, {}, nullptr,
                   false, {}, 0, {}},
    Selection_Case{"same_machine_by_bios_uuid_and_through_a_host_is_backed_up_once",
                   [](const Inventory &i) {
                     // The first entry gives DC0_H0_VM0 and the host gives it again together with
                     // DC0_H0_VM1: three hits, two machines. The match has to work although the
                     // entry carries the BIOS uuid.
                     const Vm &vm = i.vms.at("DC0_H0_VM0");
                     return json_spirit::Array{vm_entry(vm, vm.uuid), container("HostSystem", i.standalone_host)};
                   },
                   {}, nullptr, true, names({"DC0_H0_VM0", "DC0_H0_VM1"}), 2, {}},
    Selection_Case{"same_machine_through_two_containers_is_backed_up_once",
                   [](const Inventory &i) {
                     // One hit from the machine entry, four from the folder and two from the tag
                     // make seven, of which four different machines remain.
                     const Vm &vm = i.vms.at("DC0_C0_RP0_VM1");
                     return json_spirit::Array{vm_entry(vm, vm.instance_uuid), container("Folder", i.folder),
                                               container("Tag", i.tag_vm_and_host)};
                   },
                   {}, nullptr, true, all_four, 4, {}},
    Selection_Case{"machine_that_does_not_exist_fails_without_a_task",
                   [](const Inventory &i) {
                     const Vm &vm = i.vms.at("DC0_H0_VM0");
                     // A machine the simulator does not have. It gets no task but still counts, so
                     // total is 2 with one machine backed up, and the preparation succeeds.
                     Vm gone{"vm-999", "gone", "", "", ""};
                     return json_spirit::Array{vm_entry(vm, vm.instance_uuid),
                                               vm_entry(gone, "00000000-0000-4000-8000-00000000dead")};
                   },
                   {}, nullptr, true, names({"DC0_H0_VM0"}), 2, names({"gone"})},
    Selection_Case{"retry_run_backs_up_only_the_retried_machines",
                   [](const Inventory &i) { return json_spirit::Array{container("Folder", i.folder)}; }, {},
                   [](const Inventory &i) { return std::set<std::string>{i.vms.at("DC0_C0_RP0_VM0").moid}; }, true,
                   names({"DC0_C0_RP0_VM0"}), 1, {}}),
  [](const ::testing::TestParamInfo<Selection_Case> &info) { return std::string(info.param.name); });

// Here the alert and the log line are checked; the table case for a missing machine looks only at
// the selection.
TEST_F(Selection, a_missing_machine_raises_the_get_vm_alert)
{
  const Inventory &inv = inventory();
  (void)inv;
  // Starts after inventory(), so the listing calls of a first use are not part of the captured
  // log.
  Log_Capture log;
  Vm gone{"vm-999", "gone", "", "", ""};
  // Still true: a missing machine fails by itself and does not stop the preparation, even when it
  // is the only entry.
  ASSERT_TRUE(prepare({vm_entry(gone, "00000000-0000-4000-8000-00000000dead")}, {}, {}));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].first, LV_ERROR);
  EXPECT_EQ(alerts_[0].second, static_cast<uint64_t>(AGENT_VMWARE_CODE_GET_VM_FAILED));
  // The alert's only parameter is the name from the entry, as the simulator has no machine to take
  // one from.
  EXPECT_EQ(alert_params_[0], json("[\"gone\"]"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to backup VM gone, VM does not exist.")) << log.dump();
}

TEST_F(Selection, disks_of_an_entry_reach_the_machine_params)
{
  const Inventory &inv = inventory();
  const Vm &vm = inv.vms.at("DC0_H0_VM1");
  json_spirit::Object entry = vm_entry(vm, vm.uuid);
  // The disks are set on the entry only; nothing in the simulator's listing supplies them.
  entry["disks"] = json("[{\"uuid\": \"6000C29a\", \"prdm\": true}]");
  // The host yields DC0_H0_VM1 a second time, without disks. Merging the two hits must keep the
  // disks of the machine entry.
  ASSERT_TRUE(prepare({entry, container("HostSystem", inv.standalone_host)}, {}, {}));
  ASSERT_EQ(machines_.size(), 2u);
  for (const VMware_Backup_Entries::Machine &m : machines_)
  {
    if (m.display_name == "DC0_H0_VM1")
      EXPECT_EQ(m.params.at("disks"), json("[{\"uuid\": \"6000C29a\", \"prdm\": true}]"));
    else
      EXPECT_EQ(m.params.count("disks"), 0u);
  }
}

TEST_F(Selection, a_cancelled_job_stops_the_preparation)
{
  const Inventory &inv = inventory();
  // The callback reports a cancelled job from the first time it is asked. The result must then be
  // false with no machine left in the list, although the folder holds four.
  EXPECT_FALSE(prepare({container("Folder", inv.folder)}, {}, {}, [] { return true; }));
  EXPECT_TRUE(machines_.empty());
}

// resolve_action_options is called without a fixture or simulator, as it needs only the options
// and the set to fill.
TEST(Retry_Entries, only_machine_entries_are_retried)
{
  std::set<std::string> retry;
  json_spirit::Object const opts =
    json(R"({"retry_entries": [{"id": "vm-58", "type": "VirtualMachine"}, {"id": "host-1", "type": "HostSystem"},
                               {"id": 3, "type": "VirtualMachine"}, "vm-61", {"type": "VirtualMachine"}]})")
      .get_obj();
  EXPECT_TRUE(VMware_Backup_Entries::resolve_action_options(&opts, retry));
  // Of five elements only the first has both the machine type and a string id. The host, the
  // numeric id, the bare string and the element without an id are passed over without making the
  // call fail.
  EXPECT_EQ(retry, std::set<std::string>{"vm-58"});

  std::set<std::string> none;
  json_spirit::Object const others = json(R"({"retry_entries": [{"id": "host-1", "type": "HostSystem"}]})").get_obj();
  EXPECT_TRUE(VMware_Backup_Entries::resolve_action_options(&others, none));
  // Options may be null, which counts as nothing to retry. The same set goes through both calls
  // and must still be empty, the value that prepare_entries takes for a normal run.
  EXPECT_TRUE(VMware_Backup_Entries::resolve_action_options(nullptr, none));
  EXPECT_TRUE(none.empty()) << "a retry with no machine entries is a normal run";
}
