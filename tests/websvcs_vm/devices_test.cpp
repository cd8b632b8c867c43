// A machine's devices as the module's records, and its custom attribute
// values, against the simulated vCenter (and a simulated ESXi host).

#include "vm_test_env.h"

#include "vim25_enums.h"

#include <set>

namespace
{
const char NO_SUCH_UUID[] = "00000000-0000-4000-8000-0000000de71c";

// The builders fill in a device and hand back the same pointer, so calls can be nested in the list
// given to add_devices. The templates keep the concrete type, which lets a test set further fields
// on the result, as it does for the vmxnet3 card.
class Devices : public Vm_Test
{
protected:
  // Inside the class the name soap means this method, so the type has to be written as struct
  // soap.
  struct soap *soap() { return Access::soap(ws()); }

  template <typename Controller>
  Controller *controller(Controller *device, int bus)
  {
    // Bus 1 gives -101 and bus 3 gives -103. Controllers of different kinds on the same bus number
    // thus share a key in the request; ControllersOfEveryKind checks that the keys read back are
    // all different.
    device->key = -100 - bus;
    device->busNumber = bus;
    return device;
  }

  template <typename Card>
  Card *card(Card *device, ns1__VirtualDeviceBackingInfo *backing)
  {
    // Each card asks with the same key; the tests tell the adapters apart by their order in the
    // answer.
    device->key = -1;
    device->backing = backing;
    return device;
  }

  ns1__VirtualEthernetCardNetworkBackingInfo *network(const std::string &name)
  {
    auto *backing = soap_new_ns1__VirtualEthernetCardNetworkBackingInfo(Access::soap(ws()));
    // The backing's device name is the name of the network, which the module returns as the
    // adapter's name.
    backing->deviceName = name;
    return backing;
  }

  ns1__VirtualCdrom *cdrom(int controller_key, int unit, ns1__VirtualDeviceBackingInfo *backing)
  {
    ns1__VirtualCdrom *device = soap_new_ns1__VirtualCdrom(Access::soap(ws()));
    // Unit 0 gives -200 and unit 6 gives -206, so the drives of one request do not collide with
    // each other or with a controller made above on a low bus number.
    device->key = -200 - unit;
    device->controllerKey = number(controller_key);
    device->unitNumber = number(unit);
    device->backing = backing;
    return device;
  }

  template <typename Backing>
  Backing *remote(Backing *backing, const char *device_name)
  {
    // Serves the backings that stand for a device and not for a file. An empty name is allowed,
    // and is used for the remote ones.
    backing->deviceName = device_name;
    return backing;
  }

  // A custom field definition of the vCenter, for machines.
  int define_field(const std::string &name)
  {
    // Sent as hand-written XML on a session beside ws(). The name goes into the text as it is, so
    // it must not contain characters with a meaning in XML.
    Raw_Soap raw(sim());
    std::string answer;
    EXPECT_TRUE(raw.call("<AddCustomFieldDef xmlns=\"urn:vim25\"><_this type=\"CustomFieldsManager\">"
                         "CustomFieldsManager</_this><name>" +
                             name + "</name><moType>VirtualMachine</moType></AddCustomFieldDef>",
                         answer))
        << answer;
    // atoi gives 0 when the answer has no key, so two failed definitions would return the same
    // number; the caller's check that its keys differ catches that.
    return std::atoi(Raw_Soap::element(answer, "key").c_str());
  }

  // Turns the values into pairs, which EXPECT_EQ can compare as a whole list. The order is that of
  // the answer, so a test also checks in which order the fields come.
  std::vector<std::pair<int, std::string>> fields(const std::string &moid)
  {
    std::vector<Custom_Field> values;
    EXPECT_TRUE(ws().get_custom_field(moid, values));
    std::vector<std::pair<int, std::string>> result;
    for (const Custom_Field &field : values)
      result.emplace_back(field.id, field.value);
    return result;
  }
};

TEST_F(Devices, EveryDeviceHasItsPlace)
{
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  ns1__VirtualMachineConfigInfo *config = config_of(vm);
  ASSERT_NE(nullptr, config);
  std::vector<VM_Device> devices(1); // appended to
  ASSERT_TRUE(ws().get_all_devices(vm.uuid.c_str(), devices));
  ASSERT_EQ(config->hardware->device.size() + 1, devices.size());
  // The list began with one element, so device i of the server is record i + 1 of the module.
  for (size_t i = 0; i < config->hardware->device.size(); ++i)
  {
    const ns1__VirtualDevice *device = config->hardware->device[i];
    // Both fields are optional on the server's side. Where one is absent the record must say 0; a
    // controller that hangs on no other one is such a case.
    EXPECT_EQ(device->controllerKey != nullptr ? *device->controllerKey : 0, devices[i + 1].controller_key);
    EXPECT_EQ(device->unitNumber != nullptr ? *device->unitNumber : 0, devices[i + 1].unit_number);
  }
}

TEST_F(Devices, ControllersOfEveryKind)
{
  Vm_Ref vm = this->vm("DC0_H0_VM6");
  ASSERT_TRUE(add_devices(vm.moid, {controller(soap_new_ns1__VirtualLsiLogicController(soap()), 1),
                                    controller(soap_new_ns1__VirtualLsiLogicSASController(soap()), 2),
                                    controller(soap_new_ns1__VirtualSCSIController(soap()), 3),
                                    controller(soap_new_ns1__VirtualBusLogicController(soap()), 3),
                                    controller(soap_new_ns1__VirtualSATAController(soap()), 0),
                                    controller(soap_new_ns1__VirtualAHCIController(soap()), 1),
                                    controller(soap_new_ns1__VirtualNVMEController(soap()), 0),
                                    controller(soap_new_ns1__VirtualUSBController(soap()), 0)}))
      << log_.dump();

  // Of the eight added, the USB controller must be missing: 3 + 8 - 1 = 10.
  std::vector<VM_Controller> controllers;
  ASSERT_TRUE(ws().get_controllers(vm.uuid.c_str(), controllers));
  std::vector<std::pair<int, int>> kinds; // type, bus
  for (const VM_Controller &c : controllers)
    kinds.emplace_back(c.type, c.bus_num);
  // The model's two IDE controllers and its paravirtual SCSI one, then the
  // added ones in order; the USB controller is no storage controller.
  ASSERT_EQ(10u, kinds.size());
  typedef std::vector<std::pair<int, int>> Kinds;
  Kinds const model = {{VM_CTRL_IDE, 0}, {VM_CTRL_IDE, 1}, {VM_CTRL_P_SCSI, 0}};
  Kinds const added = {{VM_CTRL_LSI, 1},  {VM_CTRL_LSI_SAS, 2},   {VM_CTRL_V_SCSI, 3}, {VM_CTRL_BUS_LOGIC, 3},
                       {VM_CTRL_SATA, 0}, {VM_CTRL_AHCI_SATA, 1}, {VM_CTRL_NVME, 0}};
  // The first three are compared apart from the rest, so a failure shows whether the model or the
  // added controllers are at fault.
  EXPECT_EQ(model, Kinds(kinds.begin(), kinds.begin() + 3));
  EXPECT_EQ(added, Kinds(kinds.begin() + 3, kinds.end()));
  // The request repeated some keys, for example for the two controllers on bus 3. As a set drops
  // duplicates, equal sizes mean that each controller now has a key of its own.
  std::set<int> keys;
  for (const VM_Controller &c : controllers)
    keys.insert(c.key);
  EXPECT_EQ(controllers.size(), keys.size());
}

TEST_F(Devices, NetworkAdaptersAndTheirNetworks)
{
  Vm_Ref vm = this->vm("DC0_H0_VM7");
  // Built ahead of the request because it needs an address and a slot, which card does not set. It
  // goes in last and is therefore adapters[5].
  auto *vmxnet3 = card(soap_new_ns1__VirtualVmxnet3(soap()), network("VM Network"));
  vmxnet3->addressType = text("manual");
  vmxnet3->macAddress = text("00:50:56:00:00:01");
  auto *slot = soap_new_ns1__VirtualDevicePciBusSlotInfo(Access::soap(ws()));
  slot->pciSlotNumber = 192;
  vmxnet3->slotInfo = slot;
  // The PCNet32 card gets an opaque network as backing, a kind the module does not know: the
  // adapter must still be listed, with an unknown backing and no name.
  ASSERT_TRUE(add_devices(vm.moid, {card(soap_new_ns1__VirtualE1000e(soap()), network("VM Network")),
                                    card(soap_new_ns1__VirtualPCNet32(soap()), 
                                        soap_new_ns1__VirtualEthernetCardOpaqueNetworkBackingInfo(Access::soap(ws()))),
                                    card(soap_new_ns1__VirtualSriovEthernetCard(soap()), network("VM Network")),
                                    card(soap_new_ns1__VirtualVmxnet(soap()), network("VM Network")), vmxnet3}))
      << log_.dump();

  std::vector<VM_Network> adapters;
  ASSERT_TRUE(ws().get_network_adapters(vm.uuid.c_str(), adapters)) << log_.dump();
  // The model's own adapter and the five added ones.
  ASSERT_EQ(6u, adapters.size());

  // The model's adapter sits on a distributed port group.
  const VM_Network &model = adapters[0];
  EXPECT_EQ(VM_NIC_E1000, model.type);
  EXPECT_EQ(VM_NIC_BACKING_SWITCH, model.backing_type);
  EXPECT_FALSE(model.switch_uuid.empty());
  EXPECT_FALSE(model.port_group_key.empty());
  EXPECT_EQ("DC0_DVPG0", model.name);
  EXPECT_FALSE(model.mac.empty());

  // The rows follow the order of the request above. Row i belongs to adapter i + 1, since the
  // model's adapter comes first.
  struct Case
  {
    NETWORK_TYPE type;
    NETWORK_BACKING_TYPE backing;
    const char *name;
  } const cases[] = {
      {VM_NIC_E1000E, VM_NIC_BACKING_NETWORK, "VM Network"},
      {VM_NIC_PCNET32, VM_NIC_BACKING_UNKNOW, ""},
      {VM_NIC_SRIOV, VM_NIC_BACKING_NETWORK, "VM Network"},
      {VM_NIC_VMXNET, VM_NIC_BACKING_NETWORK, "VM Network"},
      {VM_NIC_VMXNET3, VM_NIC_BACKING_NETWORK, "VM Network"},
  };
  for (size_t i = 0; i < 5; ++i)
  {
    const VM_Network &adapter = adapters[i + 1];
    EXPECT_EQ(cases[i].type, adapter.type) << i;
    EXPECT_EQ(cases[i].backing, adapter.backing_type) << i;
    EXPECT_EQ(cases[i].name, adapter.name) << i;
    EXPECT_TRUE(adapter.switch_uuid.empty()) << i;
    EXPECT_NE(0, adapter.key) << i;
  }
  EXPECT_EQ("manual", adapters[5].mac_type);
  EXPECT_EQ("00:50:56:00:00:01", adapters[5].mac);
  EXPECT_EQ(192, adapters[5].slot_num);

  // The switch of the model's port group.
  ns1__DynamicProperty value;
  // The port group's key is used as its moid here, so this step relies on the two being the same
  // in the simulator.
  ASSERT_TRUE(Access::get_dynamic_property(ws(), moref("DistributedVirtualPortgroup", model.port_group_key), "config",
                                           value));
  auto *port_group = dynamic_cast<ns1__DVPortgroupConfigInfo *>(value.val);
  ASSERT_NE(nullptr, port_group);
  ASSERT_NE(nullptr, port_group->distributedVirtualSwitch);
  std::string uuid;
  // The same uuid is reached by another way, from the port group to its switch and from there to
  // the uuid, and must match what the adapter reported.
  EXPECT_TRUE(ws().get_switch_uuid(port_group->distributedVirtualSwitch->__item, uuid)) << log_.dump();
  EXPECT_EQ(model.switch_uuid, uuid);
  uuid = "kept";
  EXPECT_FALSE(ws().get_switch_uuid("dvs-404", uuid));
  EXPECT_EQ("kept", uuid);
}

TEST_F(Devices, CdromBackings)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM6");
  ASSERT_TRUE(add_devices(vm.moid, {controller(soap_new_ns1__VirtualAHCIController(soap()), 1)}));
  // The key is only known once the controller has been added, so it is looked up by type; 0 stands
  // for not found and ends the test below.
  int ahci = 0;
  std::vector<VM_Controller> controllers;
  ASSERT_TRUE(ws().get_controllers(vm.uuid.c_str(), controllers));
  for (const VM_Controller &c : controllers)
    if (c.type == VM_CTRL_AHCI_SATA)
      ahci = c.key;
  ASSERT_NE(0, ahci);

  ns1__VirtualMachineConfigInfo *config = config_of(vm);
  ASSERT_NE(nullptr, config);
  // Takes the datastore from a file the machine already uses, so that the iso refers to one that
  // exists. A device without a backing gives a null cast and is passed over.
  std::string datastore;
  for (ns1__VirtualDevice *device : config->hardware->device)
    if (auto *backing = dynamic_cast<ns1__VirtualDeviceFileBackingInfo *>(device->backing))
      if (backing->datastore != nullptr)
        datastore = backing->datastore->__item;
  ASSERT_FALSE(datastore.empty());

  auto *iso = soap_new_ns1__VirtualCdromIsoBackingInfo(soap());
  iso->fileName = "[LocalDS_0] iso/install.iso";
  iso->datastore = moref("Datastore", datastore);
  // An iso backing with neither file nor datastore: the type must still be recognised, and both
  // texts stay empty.
  auto *empty_iso = soap_new_ns1__VirtualCdromIsoBackingInfo(soap());
  // Units 0 to 6 follow the rows of cases below. The last drive has a backing meant for a floppy,
  // to reach the unknown type.
  ASSERT_TRUE(add_devices(
      vm.moid, {cdrom(ahci, 0, iso), cdrom(ahci, 1, empty_iso),
                cdrom(ahci, 2, remote(soap_new_ns1__VirtualCdromRemoteAtapiBackingInfo(soap()), "")),
                cdrom(ahci, 3, remote(soap_new_ns1__VirtualCdromAtapiBackingInfo(soap()), "/dev/cdrom")),
                cdrom(ahci, 4, remote(soap_new_ns1__VirtualCdromRemotePassthroughBackingInfo(soap()), "")),
                cdrom(ahci, 5, remote(soap_new_ns1__VirtualCdromPassthroughBackingInfo(soap()), "/dev/sr0")),
                cdrom(ahci, 6, remote(soap_new_ns1__VirtualFloppyRemoteDeviceBackingInfo(soap()), ""))}))
      << log_.dump();

  std::vector<VM_CDROM> cdroms;
  ASSERT_TRUE(ws().get_cdrom_info(vm.uuid.c_str(), cdroms));
  ASSERT_EQ(8u, cdroms.size()); // the model's drive first
  struct Case
  {
    CDROM_TYPE type;
    const char *iso_file;
    bool iso_datastore;
  } const cases[] = {
      {VM_CDROM_ISO, "[LocalDS_0] iso/install.iso", true},
      {VM_CDROM_ISO, "", false},
      {VM_CDROM_REMOTE_ATAPI, "", false},
      {VM_CDROM_ATAPI, "", false},
      {VM_CDROM_REMOTE_PASS, "", false},
      {VM_CDROM_PASS, "", false},
      {VM_CDROM_UNKNOW, "", false},
  };
  for (int unit = 0; unit < 7; ++unit)
  {
    const VM_CDROM &drive = cdroms[unit + 1];
    EXPECT_EQ(cases[unit].type, drive.type) << unit;
    EXPECT_EQ(ahci, drive.ctrl_key) << unit;
    EXPECT_EQ(unit, drive.unit_num) << unit;
    EXPECT_EQ(cases[unit].iso_file, drive.iso_file) << unit;
    // Only the first iso names a datastore; for the other drives the moid must be empty and not
    // carried over from the drive before.
    EXPECT_EQ(cases[unit].iso_datastore ? datastore : std::string(), drive.iso_ds_moid) << unit;
  }
}

TEST_F(Devices, UnknownMachine)
{
  std::vector<VM_Device> devices;
  EXPECT_FALSE(ws().get_all_devices(NO_SUCH_UUID, devices));
  std::vector<VM_Controller> controllers;
  EXPECT_FALSE(ws().get_controllers(NO_SUCH_UUID, controllers));
  std::vector<VM_Network> adapters;
  EXPECT_FALSE(ws().get_network_adapters(NO_SUCH_UUID, adapters));
  std::vector<VM_CDROM> cdroms;
  EXPECT_FALSE(ws().get_cdrom_info(NO_SUCH_UUID, cdroms));
  EXPECT_TRUE(devices.empty() && controllers.empty() && adapters.empty() && cdroms.empty());

  // This one has never logged in, so it must refuse before any machine is looked up; the log shows
  // that this was the reason.
  WebService_Util logged_out;
  EXPECT_FALSE(logged_out.get_controllers("x", controllers));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "inited_ is false"));
}

TEST_F(Devices, CustomFieldsSetAndRead)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM7");
  int owner = define_field("kestrum_owner");
  int tier = define_field("kestrum_tier");
  // With equal keys the second value would replace the first and the lists below could not hold
  // two fields.
  ASSERT_NE(owner, tier);

  // The definitions alone give the machine no values, and setting an empty list counts as success.
  EXPECT_TRUE(fields(vm.moid).empty());
  EXPECT_TRUE(ws().set_vm_custom_field(vm.moid, {}));

  ASSERT_TRUE(ws().set_vm_custom_field(vm.moid, {Custom_Field(owner, "ops"), Custom_Field(tier, "gold")}))
      << log_.dump();
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{owner, "ops"}, {tier, "gold"}}), fields(vm.moid));

  // Set again: replaced, not added.
  ASSERT_TRUE(ws().set_vm_custom_field(vm.moid, {Custom_Field(owner, "backup")}));
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{owner, "backup"}, {tier, "gold"}}), fields(vm.moid));

  // A key the server does not know stops the list there.
  log_.clear();
  // The sum plus 100 is above both defined keys: 1 and 2 would give 103. The value before it stays
  // written and the one after it is not tried, so a failed call can leave part of its list on the
  // server.
  EXPECT_FALSE(ws().set_vm_custom_field(
      vm.moid, {Custom_Field(owner, "first"), Custom_Field(owner + tier + 100, "x"), Custom_Field(tier, "never")}));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to add customfield, VM moid: " + vm.moid + ".\n"));
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{owner, "first"}, {tier, "gold"}}), fields(vm.moid));

  // A machine that does not exist: refused, nothing read.
  EXPECT_FALSE(ws().set_vm_custom_field("vm-404", {Custom_Field(owner, "x")}));
  // fields also expects the reading itself to succeed, so an unknown machine gives an empty list
  // here and not an error.
  EXPECT_TRUE(fields("vm-404").empty());
}

TEST_F(Devices, NoCustomFieldsOnAStandaloneHost)
{
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running()) << esx.last_error();
  // A second session beside ws(), which stays with the vCenter. Its messages are checked through
  // the same log_.
  WebService_Util on_esx(login_for(esx));
  ASSERT_TRUE(on_esx.login_status());
  json_spirit::Array rows;
  ASSERT_TRUE(on_esx.get_vms("", "", rows, nullptr));
  ASSERT_FALSE(rows.empty());
  std::string moid = *json_spirit::object_get_str(rows[0].get_obj(), "moid");

  // An empty list succeeds even here, as there is nothing to send. A real value fails, while
  // reading succeeds and finds nothing.
  EXPECT_TRUE(on_esx.set_vm_custom_field(moid, {}));
  EXPECT_FALSE(on_esx.set_vm_custom_field(moid, {Custom_Field(1, "x")}));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to add customfield, VM moid: " + moid + ".\n"));
  std::vector<Custom_Field> values;
  EXPECT_TRUE(on_esx.get_custom_field(moid, values));
  EXPECT_TRUE(values.empty());
}
}
