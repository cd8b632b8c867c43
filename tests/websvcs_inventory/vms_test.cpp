// Finding a machine by uuid (instance uuid, BIOS uuid, templates), and the
// machine listings.

#include "inventory_fixture.h"

#include "json_spirit/json_spirit_writer.h"

using namespace inventory_test;

namespace
{
// Non-empty, so it passes the check that refuses null and empty uuids and fails only because no
// machine carries it. The two kinds of failure are expected to log different lines.
const char UNKNOWN_UUID[] = "00000000-1111-2222-3333-444444444444";

// Columns copied out of one listing row. All three strings stay empty when ids_of finds no such
// machine.
struct Vm_Ids
{
  std::string moid;
  std::string uuid;
  std::string instance_uuid;
};

// Takes the ids from the listing and not from a uuid look-up, so the look-up tests compare two
// separate routes. The filter matches any part of a name, so find_row still has to pick the row
// whose name is the one wanted.
Vm_Ids ids_of(WebService_Util &ws, const std::string &name)
{
  Vm_Ids ids;
  json_spirit::Array rows;
  EXPECT_TRUE(ws.get_vms("", "", rows, name.c_str()));
  const json_spirit::Object *row = find_row(rows, "name", name);
  EXPECT_NE(nullptr, row) << name;
  // The ASSERT macros return without a value and cannot be used in a function that returns Vm_Ids.
  // This check keeps the lines below from dereferencing null, and the caller gets empty ids.
  if (row == nullptr)
    return ids;
  ids.moid = str(*row, "moid");
  ids.uuid = str(*row, "uuid");
  ids.instance_uuid = str(*row, "instance_uuid");
  return ids;
}
}

// Look-ups on an unchanged inventory, vCenter and ESXi alike.
TEST(Vm_Lookup, By_Instance_Uuid_And_By_BIOS_Uuid)
{
  Vcsim_Process &center = vcenter();
  Vcsim_Process &standalone = esx();
  for (Vcsim_Process *sim : {&center, &standalone})
  {
    auto ws = login(*sim);
    std::string const name = sim->esx() ? "ha-host_VM1" : "DC0_C0_RP0_VM1";
    Vm_Ids const ids = ids_of(*ws, name);
    for (const std::string &uuid : {ids.instance_uuid, ids.uuid})
    {
      // Reset on every pass, or the searches sent by the previous pass would be added to the count
      // checked below.
      ASSERT_TRUE(sim->reset_call_counts());
      ns1__ManagedObjectReference *found = nullptr;
      ASSERT_TRUE(ws->get_vm_moref(uuid.c_str(), found)) << name << " " << uuid;
      EXPECT_EQ(ids.moid, found->__item);
      EXPECT_EQ("VirtualMachine", found->type);
      // One search when the instance uuid matches, two for the BIOS uuid.
      EXPECT_EQ(uuid == ids.instance_uuid ? 1 : 2, sim->call_count("FindAllByUuid"));

      // The other entry points come after the count has been read, so what they send cannot
      // disturb it.
      std::string moid;
      EXPECT_TRUE(ws->get_vm_moref_value(uuid.c_str(), moid));
      EXPECT_EQ(ids.moid, moid);
      std::string vm_name;
      EXPECT_TRUE(ws->get_vm_name(uuid.c_str(), vm_name));
      EXPECT_EQ(name, vm_name);
      EXPECT_TRUE(ws->vm_exists(uuid.c_str(), false));
      // Starts as true, so the false expected below has to be written by the call.
      bool conflict = true;
      EXPECT_TRUE(ws->check_uuid_conflict(uuid.c_str(), conflict));
      EXPECT_FALSE(conflict);
    }
  }
}

TEST(Vm_Lookup, Unknown_Uuids_Answer_False_With_The_Lines_Asked_For)
{
  auto ws = login(vcenter());
  ns1__ManagedObjectReference *found = nullptr;
  // No count can be -7, so finding it unchanged shows that a look-up without a hit does not write
  // the count.
  int count = -7;
  {
    Log_Capture log;
    EXPECT_FALSE(ws->get_vm_moref(UNKNOWN_UUID, found, &count, true));
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to get virtual machine ") + UNKNOWN_UUID + " moref"))
      << log.dump();
    EXPECT_EQ(-7, count);
    EXPECT_EQ(nullptr, found);
  }
  {
    // A fresh capture: the line logged by the look-up above would otherwise be counted here.
    Log_Capture log;
    EXPECT_FALSE(ws->vm_exists(UNKNOWN_UUID, false));
    EXPECT_EQ(0u, log.count("Failed to get virtual machine")) << log.dump();
  }
  // The call returns false for an unknown uuid but must still clear the flag, so the true set here
  // may not survive.
  bool conflict = true;
  EXPECT_FALSE(ws->check_uuid_conflict(UNKNOWN_UUID, conflict));
  EXPECT_FALSE(conflict);
  // Both calls below get the same string. A failed look-up must leave the caller's text alone,
  // neither clearing it nor writing part of an answer.
  std::string text = "kept";
  EXPECT_FALSE(ws->get_vm_name(UNKNOWN_UUID, text));
  EXPECT_FALSE(ws->get_vm_moref_value(UNKNOWN_UUID, text));
  EXPECT_EQ("kept", text);

  struct Bad
  {
    const char *uuid;
    const char *line;
  };
  for (const Bad &bad : {Bad{nullptr, "uuid is NULL or \"\""}, Bad{"", "uuid is NULL or \"\""}})
  {
    Log_Capture log;
    EXPECT_FALSE(ws->get_vm_moref(bad.uuid, found));
    EXPECT_FALSE(ws->vm_exists(bad.uuid));
    EXPECT_FALSE(ws->check_uuid_conflict(bad.uuid, conflict));
    EXPECT_TRUE(log.contains(LM_EMERGENCY, bad.line)) << log.dump();
  }

  // Never logged in. The uuid passed is not empty, which leaves the missing login as the reason
  // for the refusal.
  WebService_Util logged_out;
  Log_Capture log;
  EXPECT_FALSE(logged_out.get_vm_moref("abc", found));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false")) << log.dump();
}

// Machines whose uuids are changed: duplicates, an instance uuid that is
// another machine's BIOS uuid, templates.
class Vm_Lookup_Changed : public ::testing::Test
{
protected:
  // Googletest runs this once, before the first test of the suite. The changed uuids and templates
  // stay on the server for the rest of the suite, so it gets a simulator of its own and not the
  // one vcenter() hands to other tests.
  static void SetUpTestSuite()
  {
    // Three machines per host and pool, so that every test changes
    // machines of its own.
    Vcsim_Options options;
    options.machines = 3;
    sim_ = new Vcsim_Process(options);
    ASSERT_TRUE(sim_->start()) << sim_->last_error();
  }
  static void TearDownTestSuite()
  {
    delete sim_;
    sim_ = nullptr;
  }
  // Each test logs in anew, but the inventory carries over from the test before. A failed
  // assertion here keeps the test body from running.
  void SetUp() override
  {
    ASSERT_NE(nullptr, sim_);
    ws_ = login(*sim_);
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. Tests only borrow
  // it.
  static Vcsim_Process *sim_;
  // Destroyed with the fixture object after each test, so the session is gone before
  // TearDownTestSuite deletes the simulator.
  std::unique_ptr<WebService_Util> ws_;
};
Vcsim_Process *Vm_Lookup_Changed::sim_ = nullptr;

// After the change one uuid fits two machines, the first by instance uuid and the second by BIOS
// uuid. The look-up must settle on the first and not call the uuid duplicated, which holds only as
// long as instance uuids are searched first and a hit ends the look-up.
TEST_F(Vm_Lookup_Changed, Instance_Uuids_Come_Before_BIOS_Uuids)
{
  Vm_Ids const first = ids_of(*ws_, "DC0_H0_VM0");
  Vm_Ids const second = ids_of(*ws_, "DC0_H0_VM1");
  // The second machine's BIOS uuid becomes the first one's instance uuid.
  ASSERT_TRUE(set_vm_uuids(*ws_, second.moid, first.instance_uuid, ""));
  ns1__ManagedObjectReference *found = nullptr;
  ASSERT_TRUE(ws_->get_vm_moref(first.instance_uuid.c_str(), found));
  EXPECT_EQ(first.moid, found->__item);
}

// Here both machines share a BIOS uuid, so the instance search has no hit and the BIOS search has
// two. Picking either one would be arbitrary, so the look-up fails and reports the number.
TEST_F(Vm_Lookup_Changed, A_Duplicated_Uuid_Is_Refused_And_Counted)
{
  Vm_Ids const first = ids_of(*ws_, "DC0_C0_RP0_VM0");
  Vm_Ids const second = ids_of(*ws_, "DC0_C0_RP0_VM1");
  ASSERT_TRUE(set_vm_uuids(*ws_, second.moid, first.uuid, ""));

  Log_Capture log;
  ns1__ManagedObjectReference *found = nullptr;
  int count = 0;
  EXPECT_FALSE(ws_->get_vm_moref(first.uuid.c_str(), found, &count, true));
  EXPECT_EQ(2, count);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to find VM, uuid " + first.uuid + " is duplicated.")) << log.dump();
  bool conflict = false;
  // The return value says whether the uuid was found, the flag whether more than one machine has
  // it. Callers need both: true with false is a single machine, true with true a duplicate, false
  // with false an unknown uuid.
  EXPECT_TRUE(ws_->check_uuid_conflict(first.uuid.c_str(), conflict));
  EXPECT_TRUE(conflict);
  // False although two machines carry the uuid: the answer is whether it leads to exactly one
  // machine, not whether it is in use.
  EXPECT_FALSE(ws_->vm_exists(first.uuid.c_str(), false));

  // Quiet: no line of its own.
  log.clear();
  EXPECT_FALSE(ws_->vm_exists(first.uuid.c_str(), false));
  EXPECT_EQ(0u, log.count("is duplicated")) << log.dump();
}

TEST_F(Vm_Lookup_Changed, Templates_Are_Found_By_The_Scan_When_The_Search_Index_Fails)
{
  Vm_Ids const ids = ids_of(*ws_, "DC0_H0_VM2");
  ASSERT_TRUE(make_template(*ws_, ids.moid));

  json_spirit::Array rows;
  // Listed without a filter and matched by moid. A template appears among the machines and is told
  // apart by its state.
  ASSERT_TRUE(ws_->get_vms("", "", rows, nullptr));
  const json_spirit::Object *row = find_row(rows, "moid", ids.moid);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ("template", str(*row, "state"));

  for (const std::string &uuid : {ids.instance_uuid, ids.uuid})
  {
    ns1__ManagedObjectReference *found = nullptr;
    ASSERT_TRUE(ws_->find_template_by_uuid(uuid.c_str(), found)) << uuid;
    EXPECT_EQ(ids.moid, found->__item);

    // A search of the index that fails is no answer: the look-up fails
    // instead of reading "not found" into it, even for a template that the
    // scan would find.
    ASSERT_TRUE(sim_->reset_call_counts());
    ASSERT_TRUE(sim_->fail_with_fault("FindAllByUuid", 1, "injected", "NotSupported"));
    // Still points at the template found above, so without this the null check after the failed
    // look-up would see the old result.
    found = nullptr;
    Log_Capture log;
    // The last argument is false, yet the error line is expected: it silences "not found"
    // messages, not a search that failed.
    EXPECT_FALSE(ws_->get_vm_moref(uuid.c_str(), found, nullptr, false)) << uuid;
    EXPECT_EQ(nullptr, found);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to look up virtual machine " + uuid + ": the search by uuid failed"))
      << log.dump();
    // An ordinary miss on the instance uuid leads to a second search for the BIOS uuid. A failed
    // search ends the look-up at once, so one call is seen, and no container view means that the
    // scan for templates never began.
    EXPECT_EQ(1, sim_->call_count("FindAllByUuid"));
    EXPECT_EQ(0, sim_->call_count("CreateContainerView"));
  }

  // A machine that is no template is not found by the scan.
  Vm_Ids const plain = ids_of(*ws_, "DC0_C0_RP0_VM2");
  ns1__ManagedObjectReference *found = nullptr;
  EXPECT_FALSE(ws_->find_template_by_uuid(plain.uuid.c_str(), found));
  EXPECT_EQ(nullptr, found);
}

TEST(Vm_Listing, Machines_Below_Containers_With_A_Name_Filter)
{
  auto ws = login(rich_vcenter());
  std::string const cluster = moid_of(*ws, "ClusterComputeResource", "DC0_C1");
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const vapp = moid_of(*ws, "VirtualApp", "DC0_C0_APP0");

  // Each case gives a scope, a filter and the names expected. The filter ignores case and matches
  // anywhere, so "h0_vm" finds DC0_H0_VM0; null and "" both mean no filter. A cluster includes the
  // machines in its resource pool as well as those in its vApp.
  const Scope_Case cases[] = {
    {"", "", "h0_vm", {"DC0_H0_VM0", "DC0_H0_VM1"}},
    {"ClusterComputeResource", cluster, nullptr,
     {"DC0_C1_RP0_VM0", "DC0_C1_RP0_VM1", "DC0_C1_APP0_VM0", "DC0_C1_APP0_VM1"}},
    {"ClusterComputeResource", cluster, "APP0_VM1", {"DC0_C1_APP0_VM1"}},
    {"HostSystem", host, "", {"DC0_H0_VM0", "DC0_H0_VM1"}},
    {"VirtualApp", vapp, nullptr, {"DC0_C0_APP0_VM0", "DC0_C0_APP0_VM1"}},
    {"", "", "no such machine", {}},
  };
  for (const Scope_Case &c : cases)
  {
    json_spirit::Array rows;
    // A filter without a match is no error: the last case expects true and no rows.
    ASSERT_TRUE(ws->get_vms(c.type, c.moid, rows, c.needle)) << c.type;
    EXPECT_EQ(c.names, column_set(rows, "name")) << c.type << " " << (c.needle ? c.needle : "");
    json_spirit::Array detailed;
    ASSERT_TRUE(ws->get_vms_with_details(c.type, c.moid, detailed, c.needle)) << c.type;
    EXPECT_EQ(c.names, column_set(detailed, "name"));
  }

  json_spirit::Array rows;
  ASSERT_TRUE(ws->get_vms("HostSystem", host, rows, nullptr));
  // Relies on DC0_H0 having machines, as its case in the table expects; with no rows this index
  // would be invalid.
  const json_spirit::Object &row = rows[0].get_obj();
  EXPECT_EQ("VirtualMachine", str(row, "type"));
  EXPECT_EQ("poweron", str(row, "state"));
  EXPECT_EQ(host, str(row, "host"));
  EXPECT_EQ(1048576u, row.at("size").get_uint64());
  // The eight are moid, name, uuid, instance_uuid, type, state, host and size. A column added to
  // the brief listing fails here, which keeps the costlier details out of it.
  EXPECT_EQ(8u, row.size());
  EXPECT_FALSE(has(row, "guest"));
  EXPECT_FALSE(has(row, "used_size"));

  json_spirit::Array detailed;
  ASSERT_TRUE(ws->get_vms_with_details("HostSystem", host, detailed, nullptr));
  const json_spirit::Object &details = detailed[0].get_obj();
  EXPECT_TRUE(has(details, "used_size"));
  EXPECT_TRUE(has(details, "provisioned_size"));
  // Provisioned space includes the space already used, so the two may be equal but never the other
  // way round.
  EXPECT_GE(details.at("provisioned_size").get_uint64(), details.at("used_size").get_uint64());
  EXPECT_FALSE(has(details, "ip"));
}

// A large answer comes in pages; the rows do not change with the page size.
TEST(Vm_Listing, Large_Answers_Come_In_Pages_With_The_Same_Rows)
{
  Vcsim_Process &sim = rich_vcenter();
  auto ws = login(sim);
  // Reads the machines in four ways and turns each answer into text, so comparing strings covers
  // the order of rows and every value. The refs for the last two reads come from the first, so a
  // change in its order would show in them too.
  auto read_all = [&ws](std::string &listed, std::string &detailed, std::string &info, std::string &uuids) {
    json_spirit::Array rows, details, info_rows, uuid_rows;
    EXPECT_TRUE(ws->get_vms("", "", rows, nullptr));
    EXPECT_TRUE(ws->get_vms_with_details("", "", details, nullptr));
    json_spirit::Array refs;
    for (const json_spirit::Value &row : rows)
      refs.push_back(json_spirit::Object{{"moid", row.get_obj().at("moid")}, {"type", json_spirit::Value(VM_STR)}});
    EXPECT_TRUE(ws->get_vms_info(refs, info_rows));
    EXPECT_TRUE(ws->get_vms_instance_uuid(refs, uuid_rows));
    listed = json_spirit::write_string(json_spirit::Value(rows));
    detailed = json_spirit::write_string(json_spirit::Value(details));
    info = json_spirit::write_string(json_spirit::Value(info_rows));
    uuids = json_spirit::write_string(json_spirit::Value(uuid_rows));
    return rows.size();
  };
  std::string listed, detailed, info, uuids;
  size_t const machines = read_all(listed, detailed, info, uuids);
  // More than seven machines make at least three pages of three, so a page in the middle is
  // covered and not just a first and a last one.
  ASSERT_GT(machines, 7u);

  // Set after the first round, which has to run with the default page size to serve as the
  // reference.
  Access::set_page_objects(*ws, 3);
  ASSERT_TRUE(sim.reset_call_counts());
  std::string paged_listed, paged_detailed, paged_info, paged_uuids;
  EXPECT_EQ(machines, read_all(paged_listed, paged_detailed, paged_info, paged_uuids));
  EXPECT_EQ(listed, paged_listed);
  EXPECT_EQ(detailed, paged_detailed);
  EXPECT_EQ(info, paged_info);
  EXPECT_EQ(uuids, paged_uuids);
  // Four reads, each in pages of three machines.
  EXPECT_EQ(4, sim.call_count("RetrievePropertiesEx"));
  // The first page comes with the opening call, each further page with one continue call. Eight
  // machines make pages of 3, 3 and 2, and (8 - 1) / 3 = 2 continue calls; nine also need 2, ten
  // need 3. Each of the four reads pays this.
  EXPECT_EQ(4 * static_cast<int>((machines - 1) / 3), sim.call_count("ContinueRetrievePropertiesEx"));
}

TEST(Vm_Listing, Machines_On_A_Datastore)
{
  for (Vcsim_Process *sim : {&vcenter(), &esx()})
  {
    auto ws = login(*sim);
    std::string const datastore = moid_of(*ws, "Datastore", "LocalDS_0");
    json_spirit::Array all;
    ASSERT_TRUE(ws->get_vms("", "", all, nullptr));

    json_spirit::Array rows;
    ASSERT_TRUE(ws->get_vms("Datastore", datastore, rows, nullptr));
    EXPECT_EQ(column_set(all, "name"), column_set(rows, "name"));
    for (const json_spirit::Value &row : rows)
    {
      // Rows listed from a datastore are narrower than the eight columns of the other scopes:
      // name, uuid and instance_uuid only.
      EXPECT_EQ(3u, row.get_obj().size());
      // A uuid in text form has 32 hex digits and 4 hyphens.
      EXPECT_EQ(36u, str(row.get_obj(), "uuid").size());
      EXPECT_EQ(36u, str(row.get_obj(), "instance_uuid").size());
    }
    json_spirit::Array filtered;
    ASSERT_TRUE(ws->get_vms_from_datastore(datastore, filtered, "VM1"));
    // Machines come in pairs ending in VM0 and VM1, so the filter keeps half: two of four, for
    // instance.
    EXPECT_EQ(rows.size() / 2, filtered.size());

    // Datastores are no containers of views.
    Log_Capture log;
    json_spirit::Array refused;
    EXPECT_FALSE(ws->get_vms_with_details("Datastore", datastore, refused, nullptr));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create container view")) << log.dump();
    // An unknown datastore fails, unlike a filter without a match, which succeeds with no rows.
    EXPECT_FALSE(ws->get_vms("Datastore", "datastore-404", refused, nullptr));
    EXPECT_TRUE(refused.empty());
  }
}

TEST(Vm_Listing, Connection_State_And_vApps)
{
  auto ws = login(rich_vcenter());
  Vm_Ids const plain = ids_of(*ws, "DC0_H0_VM0");
  Vm_Ids const in_vapp = ids_of(*ws, "DC0_C0_APP0_VM1");
  EXPECT_EQ(VM_CONN_STATE_CONNECTED, ws->get_vm_connection_state(plain.moid));
  // An unknown machine and a missing login both give the same state, so callers cannot tell the
  // two apart by it.
  EXPECT_EQ(VM_CONN_STATE_UNKNOWN, ws->get_vm_connection_state("vm-404404"));
  WebService_Util logged_out;
  EXPECT_EQ(VM_CONN_STATE_UNKNOWN, logged_out.get_vm_connection_state(plain.moid));

  EXPECT_EQ(nullptr, ws->get_root_vapp_from_vm(nullptr));
  // Null is the normal answer for a machine outside any vApp, the same as for a null reference.
  EXPECT_EQ(nullptr, ws->get_root_vapp_from_vm(moref(*ws, "VirtualMachine", plain.moid)));
  ns1__ManagedObjectReference *vapp = ws->get_root_vapp_from_vm(moref(*ws, "VirtualMachine", in_vapp.moid));
  ASSERT_NE(nullptr, vapp);
  EXPECT_EQ(moid_of(*ws, "VirtualApp", "DC0_C0_APP0"), vapp->__item);
  EXPECT_EQ("VirtualApp", vapp->type);
}
