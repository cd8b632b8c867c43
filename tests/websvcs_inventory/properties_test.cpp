// Property reads of many objects at once, the JSON batch readers of the
// management interface, and the state and size readers built on them.

#include "inventory_fixture.h"

#include "vim25_enums.h"

using namespace inventory_test;

namespace
{
// A well-formed moid that the simulator does not know, used in place of a machine deleted since it
// was listed.
const char STALE_VM[] = "vm-404404";

// Builds the element the batch readers accept: an object whose moid and type are both strings.
json_spirit::Object ref_row(const std::string &moid, const std::string &type)
{
  return json_spirit::Object{{"moid", json_spirit::Value(moid)}, {"type", json_spirit::Value(type)}};
}

// Gives each test its own session on the shared vCenter, along with the moids of one host and two
// machines: vm0_ runs on that host, vm1_ belongs to a cluster.
class Properties : public ::testing::Test
{
protected:
  void SetUp() override
  {
    sim_ = &vcenter();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // session and the moids.
    ASSERT_TRUE(sim_->running());
    ws_ = login(*sim_);
    vm0_ = vm_moid(*ws_, "DC0_H0_VM0");
    vm1_ = vm_moid(*ws_, "DC0_C0_RP0_VM1");
    host_ = moid_of(*ws_, "HostSystem", "DC0_H0");
    // The lookups return an empty string when they find nothing, which would otherwise surface
    // later as a puzzling server error.
    ASSERT_FALSE(vm0_.empty());
    ASSERT_FALSE(vm1_.empty());
    ASSERT_FALSE(host_.empty());
    // Comes last, so that the login and the lookups above are not part of the call counts the
    // tests check.
    ASSERT_TRUE(sim_->reset_call_counts());
  }

  // Not owned: the simulator is shared by the tests of this executable.
  Vcsim_Process *sim_ = nullptr;
  // References made with moref live in this object's SOAP context and must not be used after it is
  // gone.
  std::unique_ptr<WebService_Util> ws_;
  std::string vm0_;
  std::string vm1_;
  std::string host_;
};
}

TEST_F(Properties, Many_Objects_Of_Several_Types_Are_Read_In_One_Request)
{
  // The host stands between the two machines, so the answers cannot simply be matched by type.
  std::vector<ns1__ManagedObjectReference *> morefs{moref(*ws_, "VirtualMachine", vm0_), moref(*ws_, "HostSystem", host_),
                                                    moref(*ws_, "VirtualMachine", vm1_)};
  std::map<std::string, ns1__DynamicProperty *> names;
  ASSERT_TRUE(Access::get_dynamic_property(*ws_, morefs, "name", names));
  // Fatal, because names[...] below would insert a null pointer for a moid that is missing. The
  // map is keyed by moid.
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("DC0_H0_VM0", dynamic_cast<xsd__string *>(names[vm0_]->val)->__item);
  EXPECT_EQ("DC0_H0", dynamic_cast<xsd__string *>(names[host_]->val)->__item);

  std::map<std::string, std::vector<ns1__DynamicProperty *>> both;
  // With a list of paths each object gets a vector of properties, one for each path.
  ASSERT_TRUE(Access::get_dynamic_property(*ws_, morefs, {"name", "runtime"}, both));
  ASSERT_EQ(3u, both.size());
  for (const auto &entry : both)
    EXPECT_EQ(2u, entry.second.size()) << entry.first;
  // Index 1 is expected to hold runtime, the second path asked for.
  EXPECT_NE(nullptr, dynamic_cast<ns1__HostRuntimeInfo *>(both[host_][1]->val));

  // One request for each of the two reads above, however many objects they cover.
  EXPECT_EQ(2, sim_->call_count("RetrieveProperties"));
}

// One machine deleted between listing and reading used to fail the whole read;
// now the server reports it missing and it simply gets no entry.
TEST_F(Properties, A_Stale_Object_Gets_No_Entry_And_The_Others_Are_Read)
{
  // What vCenter does without being asked to report missing objects: the
  // whole read fails.
  ns1__ObjectSpec object_spec;
  object_spec.obj = moref(*ws_, "VirtualMachine", STALE_VM);
  ns1__PropertySpec property_spec;
  property_spec.type = "VirtualMachine";
  property_spec.pathSet.push_back("name");
  ns1__PropertyFilterSpec filter;
  // The request only points to these local objects, so they have to stay in scope until the call
  // has returned.
  filter.propSet.push_back(&property_spec);
  filter.objectSet.push_back(&object_spec);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = Access::service_content(*ws_)->propertyCollector;
  req.specSet.push_back(&filter);
  _ns1__RetrievePropertiesResponse res;
  EXPECT_FALSE(Access::retrieve_properties(*ws_, &req, res));

  std::vector<ns1__ManagedObjectReference *> morefs{moref(*ws_, "VirtualMachine", vm0_),
                                                    moref(*ws_, "VirtualMachine", STALE_VM)};
  std::map<std::string, ns1__DynamicProperty *> names;
  ASSERT_TRUE(Access::get_dynamic_property(*ws_, morefs, "name", names));
  // The stale machine has no key at all, not a key with a null value.
  EXPECT_EQ(1u, names.size());
  EXPECT_EQ(1u, names.count(vm0_));

  const json_spirit::Array input{ref_row(vm0_, "VirtualMachine"), ref_row(STALE_VM, "VirtualMachine")};
  json_spirit::Array rows;
  ASSERT_TRUE(ws_->get_managed_objects_name(input, rows));
  EXPECT_EQ(std::vector<std::string>{vm0_}, column(rows, "moid"));
  // Cleared between the readers, so that each answer is judged on its own.
  rows.clear();
  ASSERT_TRUE(ws_->get_vms_info(input, rows));
  EXPECT_EQ(std::vector<std::string>{vm0_}, column(rows, "moid"));
  rows.clear();
  ASSERT_TRUE(ws_->get_vms_instance_uuid(input, rows));
  EXPECT_EQ(std::vector<std::string>{vm0_}, column(rows, "moid"));
  rows.clear();
  ASSERT_TRUE(ws_->get_managed_objects_parent_type_and_moid(input, rows));
  EXPECT_EQ(std::vector<std::string>{vm0_}, column(rows, "moid"));
}

TEST_F(Properties, Batch_Readers_Without_A_Usable_Element_Send_Nothing_And_Keep_The_Answer)
{
  // In order: no elements, elements that are no objects, an object without a type, one without a
  // moid, and one whose moid is a number and not a string.
  const json_spirit::Array cases[] = {
    json_spirit::Array{},
    json_spirit::Array{json_spirit::Value("vm-1"), json_spirit::Value(7), json_spirit::Value()},
    json_spirit::Array{json_spirit::Object{{"moid", json_spirit::Value(vm0_)}}},
    json_spirit::Array{json_spirit::Object{{"type", json_spirit::Value("VirtualMachine")}}},
    json_spirit::Array{json_spirit::Object{{"moid", json_spirit::Value(96)}, {"type", json_spirit::Value("VirtualMachine")}}},
  };
  for (const json_spirit::Array &input : cases)
  {
    // The four readers share this array, so the marker must survive them all. Having nothing to
    // read counts as success.
    json_spirit::Array rows{json_spirit::Value("kept")};
    EXPECT_TRUE(ws_->get_managed_objects_name(input, rows));
    EXPECT_TRUE(ws_->get_managed_objects_parent_type_and_moid(input, rows));
    EXPECT_TRUE(ws_->get_vms_info(input, rows));
    EXPECT_TRUE(ws_->get_vms_instance_uuid(input, rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("kept", rows[0].get_str());
  }
  // Hosts only: the machine readers have nothing to read either.
  json_spirit::Array rows{json_spirit::Value("kept")};
  EXPECT_TRUE(ws_->get_vms_info(json_spirit::Array{ref_row(host_, "HostSystem")}, rows));
  EXPECT_EQ(1u, rows.size());
  // Counted since SetUp, so it covers every call made in this test.
  EXPECT_EQ(0, sim_->call_count("RetrieveProperties"));
}

TEST_F(Properties, Machine_Rows_Leave_Hosts_Out_And_Follow_The_Byte_Order_Of_Moids)
{
  // The host must be left out, and the machine given twice must yield one row: four elements, two
  // rows.
  const json_spirit::Array input{ref_row(vm0_, "VirtualMachine"), ref_row(host_, "HostSystem"),
                                 ref_row(vm1_, "VirtualMachine"), ref_row(vm0_, "VirtualMachine")};
  json_spirit::Array rows;
  ASSERT_TRUE(ws_->get_vms_info(input, rows));
  std::vector<std::string> expected{vm0_, vm1_};
  // Strings compare byte by byte, so vm-100 would come before vm-99; the rows follow this order
  // and not that of the numbers or of the input.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, column(rows, "moid"));
  const json_spirit::Object *row = find_row(rows, "moid", vm0_);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ("poweron", str(*row, "state"));
  EXPECT_EQ(1048576u, row->at("size").get_uint64());
  // The key is vm_uuid here, while the rows of the inventory tree call it uuid.
  EXPECT_EQ(36u, str(*row, "vm_uuid").size());
  EXPECT_EQ(36u, str(*row, "instance_uuid").size());
  // The four keys read above and the moid, and nothing else.
  EXPECT_EQ(5u, row->size());
  // One paged read of the paths the rows need.
  EXPECT_EQ(0, sim_->call_count("RetrieveProperties"));
  EXPECT_EQ(1, sim_->call_count("RetrievePropertiesEx"));

  rows.clear();
  ASSERT_TRUE(ws_->get_vms_instance_uuid(input, rows));
  EXPECT_EQ(expected, column(rows, "moid"));
  EXPECT_EQ(str(*find_row(rows, "moid", vm0_), "instance_uuid").size(), 36u);
}

// The input ends with the root folder, the one object here that has no parent to name.
TEST_F(Properties, Parent_Rows_Name_The_Parent_And_Skip_The_Root_Folder)
{
  ns1__ServiceContent *content = Access::service_content(*ws_);
  const json_spirit::Array input{ref_row(vm0_, "VirtualMachine"), ref_row(host_, "HostSystem"),
                                 ref_row(content->rootFolder->__item, "Folder")};
  json_spirit::Array rows;
  ASSERT_TRUE(ws_->get_managed_objects_parent_type_and_moid(input, rows));
  // Three objects went in; the root folder gets no row, not a row with empty members.
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("Folder", str(*find_row(rows, "moid", vm0_), "parent_type"));
  EXPECT_EQ("ComputeResource", str(*find_row(rows, "moid", host_), "parent_type"));
  EXPECT_FALSE(str(*find_row(rows, "moid", host_), "parent_moid").empty());
  EXPECT_EQ(nullptr, find_row(rows, "moid", content->rootFolder->__item));
}

TEST_F(Properties, Small_Readers_Of_One_Machine)
{
  ns1__ManagedObjectReference *vm = moref(*ws_, "VirtualMachine", vm0_);
  std::string uuid;
  std::string instance_uuid;
  ASSERT_TRUE(Access::get_vm_uuids(*ws_, vm, uuid, instance_uuid));
  EXPECT_EQ(36u, uuid.size());
  // The two must differ, or a reader that returned the same uuid twice would pass.
  EXPECT_NE(uuid, instance_uuid);

  std::string host_name;
  std::string host_moid;
  ASSERT_TRUE(Access::get_vm_host_name(*ws_, vm, host_name, host_moid));
  EXPECT_EQ("DC0_H0", host_name);
  // The host found through the machine must be the one SetUp looked up by name.
  EXPECT_EQ(host_, host_moid);

  EXPECT_EQ(VM_STATE_POWERON, Access::get_vm_state(*ws_, vm));
  // A machine that cannot be read gives the unknown state, as this reader has no other way to
  // report a failure.
  EXPECT_EQ(VM_STATE_UNKNOWN, Access::get_vm_state(*ws_, moref(*ws_, "VirtualMachine", STALE_VM)));

  // A property the server does not return: false, and no line of its own.
  Log_Capture log;
  ns1__DynamicProperty property;
  // This machine is in no vApp, so the property is unset on the server.
  EXPECT_FALSE(Access::get_dynamic_property(*ws_, vm, "parentVApp", property));
  EXPECT_FALSE(log.contains("Failed to get dynamic property")) << log.dump();
}

TEST(Property_States, Machine_And_Host_States_From_Runtime)
{
  struct Vm_Case
  {
    const char *connection;
    const char *power;
    VM_STATE_TYPE state;
  };
  // The connection is judged before the power: when it is not connected the state is abnormal,
  // whatever the power says. Only a connected machine is rated by its power state, and a value not
  // known there gives unknown.
  const Vm_Case vm_cases[] = {
    {"connected", "poweredOff", VM_STATE_POWEROFF},   {"connected", "poweredOn", VM_STATE_POWERON},
    {"connected", "suspended", VM_STATE_SUSPENDED},   {"connected", "somethingNew", VM_STATE_UNKNOWN},
    {"disconnected", "poweredOn", VM_STATE_ABNORMAL}, {"orphaned", "poweredOff", VM_STATE_ABNORMAL},
    {"inaccessible", "poweredOn", VM_STATE_ABNORMAL}, {"invalid", "suspended", VM_STATE_ABNORMAL},
  };
  for (const Vm_Case &c : vm_cases)
  {
    ns1__VirtualMachineRuntimeInfo runtime;
    runtime.connectionState = c.connection;
    runtime.powerState = c.power;
    EXPECT_EQ(c.state, Access::get_vm_state(&runtime)) << c.connection << " " << c.power;
  }
  // A null runtime is a valid input. The cast spells out which pointer type is meant.
  EXPECT_EQ(VM_STATE_UNKNOWN, Access::get_vm_state(static_cast<const ns1__VirtualMachineRuntimeInfo *>(nullptr)));

  // Each known connection state has its own value; the empty string stands for one that is not
  // recognised.
  const std::pair<const char *, HOST_STATE_TYPE> host_cases[] = {
    {"connected", HOST_STATE_CONNECTED},
    {"notResponding", HOST_STATE_UNRESPONSIVE},
    {"disconnected", HOST_STATE_DISCONNECTED},
    {"", HOST_STATE_UNKNOWN},
  };
  for (const auto &c : host_cases)
  {
    ns1__HostRuntimeInfo runtime;
    runtime.connectionState = c.first;
    EXPECT_EQ(c.second, Access::get_host_state(&runtime)) << c.first;
  }
  EXPECT_EQ(HOST_STATE_UNKNOWN, Access::get_host_state(nullptr));
}

// Builds a machine configuration in memory, with one disk for each kind of backing, and needs no
// simulator.
TEST(Property_Sizes, Only_Flat_And_Mapped_Disks_Count)
{
  ns1__VirtualDiskFlatVer2BackingInfo flat;
  ns1__VirtualDiskSparseVer2BackingInfo sparse;
  ns1__VirtualDiskRawDiskMappingVer1BackingInfo mapped;
  ns1__VirtualDiskRawDiskVer2BackingInfo raw_device;
  ns1__VirtualDisk disks[4];
  ns1__VirtualDeviceBackingInfo *backings[4] = {&flat, &sparse, &mapped, &raw_device};
  // 1 << 20 KB is 1 GiB, so the disks hold 1, 2, 3 and 4 GiB in the order of the backings.
  LONG64 const capacities_kb[4] = {1 << 20, 2 << 20, 3 << 20, 4 << 20};
  ns1__VirtualHardware hardware;
  ns1__VirtualCdrom cdrom;
  // A device that is not a disk comes first in the list and must be passed over.
  hardware.device.push_back(&cdrom);
  for (int i = 0; i < 4; ++i)
  {
    // The keys run from 2000 to 2003, so the log lines below can be traced to a disk: 2001 is the
    // sparse one, 2003 the raw device.
    disks[i].key = 2000 + i;
    disks[i].backing = backings[i];
    disks[i].capacityInKB = capacities_kb[i];
    hardware.device.push_back(&disks[i]);
  }
  ns1__VirtualMachineConfigInfo config;
  config.hardware = &hardware;

  Log_Capture log;
  // The flat and the mapped disk, 1 GiB and 3 GiB, given in bytes. The sum is 4294967296, one more
  // than 32 bits can hold, hence the ull.
  EXPECT_EQ((1ull + 3ull) << 30, Access::calc_disks_size(&config));
  EXPECT_TRUE(log.contains(LM_WARNING, "Skipping virtual disk, device key is 2001, unknown virtual disk backing type"))
    << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Skipping virtual disk, device key is 2003")) << log.dump();

  ns1__VirtualMachineConfigInfo no_hardware;
  // A configuration without hardware and a null configuration both count as zero bytes.
  EXPECT_EQ(0u, Access::calc_disks_size(&no_hardware));
  EXPECT_EQ(0u, Access::calc_disks_size(nullptr));
}
