// Machines created with their controllers and network adapters: what goes on
// the wire, what the server made of it, and where the machine was placed.

#include "provision_fixture.h"

#include <typeinfo>

using namespace provision_test;

namespace
{
// A complete description that create_vm accepts as it stands. Tests change or clear single fields
// afterwards, so a refusal can be put down to that one field. The uuids are not set here.
VM_Info info_for(const std::string &name, const Placement &place)
{
  VM_Info info;
  info.vm_name = name;
  info.datastore = place.datastore;
  // In megabytes: the identity test reads the same 64 back from memoryMB.
  info.memory_size = 64;
  info.cpu_num = 2;
  info.cpu_cores_per_socket = 1;
  info.guestos_id = "otherGuest64";
  info.firmware = "bios";
  info.version = "vmx-13";
  info.folder_moid = place.folder;
  info.host_moid = place.host;
  info.resource_pool_moid = place.pool;
  return info;
}

// The bus number is the caller's to choose. Controllers of the SCSI family on one machine need
// different ones, hence 0 to 3 in the table below, while a SATA controller may use 0 next to a
// SCSI controller on 0.
VM_Controller controller(CONTROLLER_TYPE type, int bus)
{
  VM_Controller c;
  c.type = type;
  c.bus_num = bus;
  return c;
}

// Enough for an adapter on a plain network. One backed by a distributed switch also needs
// switch_uuid and port_group_key, which the caller fills in, as is done for dv_port. The MAC type
// and the MAC work as a pair: the type is not sent without an address.
VM_Network adapter(NETWORK_TYPE type, NETWORK_BACKING_TYPE backing, const std::string &name,
                   const std::string &mac_type = "", const std::string &mac = "")
{
  VM_Network n;
  n.type = type;
  n.backing_type = backing;
  n.name = name;
  n.mac_type = mac_type;
  n.mac = mac;
  return n;
}

// The exact class names of the devices of some kinds, in order.
std::vector<std::string> class_names(const std::vector<ns1__VirtualDevice *> &list,
                                     const std::vector<const std::type_info *> &kinds)
{
  std::vector<std::string> names;
  // The result follows the order of the devices, not of the kinds. typeid compares the exact
  // class, where a dynamic_cast would also count an LSI Logic controller as its base,
  // VirtualSCSIController, and list it twice. The list must hold no null pointer, since typeid
  // throws on one.
  for (ns1__VirtualDevice *device : list)
    for (const std::type_info *kind : kinds)
      if (typeid(*device) == *kind)
        names.push_back(kind->name());
  return names;
}

std::string vapp_moid(WebService_Util &ws)
{
  return moid_of(ws, "VirtualApp", "DC0_C0_APP0");
}
}

// Follows each machine along the whole way: the request as it went out, the devices the server
// lists afterwards, and the ids returned against those in the machine's config.
TEST(Create_VM, Controllers_And_Adapters_As_Sent_And_Made)
{
  auto ws = login(vcenter());
  Placement const place = placement(*ws, "DC0_H0");
  json_spirit::Array networks;
  ASSERT_TRUE(ws->get_network("ClusterComputeResource", moid_of(*ws, "ClusterComputeResource", "DC0_C0"), networks,
                              "DC0_DVPG0"));
  ASSERT_EQ(1u, networks.size());
  std::string const dvs = networks[0].get_obj().at("switch_moid").get_str();
  std::string const portgroup = networks[0].get_obj().at("moid").get_str();
  // The backing names the switch by its uuid and the port group by its key, not by moid, so both
  // have to be read as properties of the two objects.
  auto *switch_uuid = dynamic_cast<xsd__string *>(property(*ws, "DistributedVirtualSwitch", dvs, "uuid"));
  ASSERT_NE(nullptr, switch_uuid);
  auto *portgroup_key = dynamic_cast<xsd__string *>(property(*ws, "DistributedVirtualPortgroup", portgroup, "key"));
  ASSERT_NE(nullptr, portgroup_key);
  VM_Network dv_port = adapter(VM_NIC_PCNET32, VM_NIC_BACKING_SWITCH, "DC0_DVPG0");
  dv_port.switch_uuid = switch_uuid->__item;
  dv_port.port_group_key = portgroup_key->__item;

  // Devices of other classes are ignored, so whatever the server adds by itself does not upset the
  // comparison. A class missing from this list cannot be noticed either: a new controller or
  // adapter kind has to be added here as well as to its case.
  const std::vector<const std::type_info *> kinds = {
    &typeid(ns1__VirtualLsiLogicController), &typeid(ns1__VirtualLsiLogicSASController),
    &typeid(ns1__VirtualSCSIController), &typeid(ns1__VirtualBusLogicController),
    &typeid(ns1__ParaVirtualSCSIController), &typeid(ns1__VirtualSATAController),
    &typeid(ns1__VirtualAHCIController), &typeid(ns1__VirtualNVMEController),
    &typeid(ns1__VirtualE1000), &typeid(ns1__VirtualE1000e), &typeid(ns1__VirtualPCNet32),
    &typeid(ns1__VirtualVmxnet), &typeid(ns1__VirtualVmxnet3)};
  // Expected names come from the same name() call as the actual ones, because its text differs
  // between compilers and cannot be written out.
  auto names = [](std::initializer_list<const std::type_info *> list) {
    std::vector<std::string> out;
    for (const std::type_info *t : list)
      out.push_back(t->name());
    return out;
  };

  struct Case
  {
    // Also part of the machine's name. The checks after the loop look up
    // create_adapters_and_backings, so renaming that case breaks them.
    std::string name;
    std::vector<VM_Controller> controllers;
    std::vector<VM_Network> networks;
    std::vector<std::string> keys_sent; // the temporary keys, in order
    std::vector<std::string> made;      // device classes, in order
    size_t shared_bus;                  // "noSharing" elements sent
  };
  // Keys count down from -1, controllers first, then adapters. A controller left out takes no key:
  // LSI -1, SATA -2, then the adapter -3, with the IDE entry skipped. An adapter without a known
  // backing does use one up, which is why the last case jumps from -2 to -4. Only SCSI controllers
  // carry the bus sharing element, so SATA, AHCI and NVMe add nothing to the last number.
  const Case cases[] = {
    {"ide_is_left_out",
     {controller(VM_CTRL_LSI, 0), controller(VM_CTRL_IDE, 0), controller(VM_CTRL_SATA, 0)},
     {adapter(VM_NIC_E1000, VM_NIC_BACKING_NETWORK, "VM Network")},
     {"-1", "-2", "-3"},
     names({&typeid(ns1__VirtualLsiLogicController), &typeid(ns1__VirtualSATAController), &typeid(ns1__VirtualE1000)}),
     1},
    {"every_scsi_kind",
     {controller(VM_CTRL_LSI_SAS, 0), controller(VM_CTRL_V_SCSI, 1), controller(VM_CTRL_BUS_LOGIC, 2),
      controller(VM_CTRL_P_SCSI, 3), controller(VM_CTRL_UNKNOW, 0)},
     {},
     {"-1", "-2", "-3", "-4"},
     names({&typeid(ns1__VirtualLsiLogicSASController), &typeid(ns1__VirtualSCSIController),
            &typeid(ns1__VirtualBusLogicController), &typeid(ns1__ParaVirtualSCSIController)}),
     4},
    {"ahci_and_nvme",
     {controller(VM_CTRL_AHCI_SATA, 0), controller(VM_CTRL_NVME, 0)},
     {},
     {"-1", "-2"},
     names({&typeid(ns1__VirtualAHCIController), &typeid(ns1__VirtualNVMEController)}),
     0},
    {"adapters_and_backings",
     {},
     {adapter(VM_NIC_E1000E, VM_NIC_BACKING_NETWORK, "VM Network", "manual", "00:50:56:01:02:03"),
      adapter(VM_NIC_VMXNET3, VM_NIC_BACKING_NETWORK, "VM Network", "manual", ""),
      adapter(VM_NIC_VMXNET, VM_NIC_BACKING_UNKNOW, "VM Network"), dv_port,
      adapter(VM_NIC_UNKNOW, VM_NIC_BACKING_NETWORK, "VM Network")},
     {"-1", "-2", "-4"},
     names({&typeid(ns1__VirtualE1000e), &typeid(ns1__VirtualVmxnet3), &typeid(ns1__VirtualPCNet32)}),
     0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    VM_Info info = info_for("create_" + c.name, place);
    std::string uuid, instance_uuid, moid;
    // Created inside the loop, so it holds the requests of this case alone and the single
    // CreateVM_Task expected below is its own.
    Wire_Capture wire(*ws);
    ASSERT_TRUE(ws->create_vm(info, c.controllers, c.networks, uuid, instance_uuid, moid));
    std::vector<std::string> const sent = wire.requests("CreateVM_Task");
    ASSERT_EQ(1u, sent.size());
    std::vector<std::string> keys;
    // Collects the negative keys, which stand in until the server assigns real ones. The search
    // text ends in the minus sign, but "<ns1:key>" is 9 characters long, so at + 9 is the sign
    // itself: "<ns1:key>-1<" gives "-1". Positive keys are passed over.
    for (size_t at = sent[0].find("<ns1:key>-"); at != std::string::npos; at = sent[0].find("<ns1:key>-", at + 1))
      keys.push_back(sent[0].substr(at + 9, sent[0].find('<', at + 9) - at - 9));
    EXPECT_EQ(c.keys_sent, keys);
    EXPECT_EQ(c.shared_bus, count_of(sent[0], ">noSharing<"));
    EXPECT_EQ(0u, count_of(sent[0], "controllerKey")) << "adapters and controllers carry no controller key";

    EXPECT_EQ(c.made, class_names(devices(*ws, moid), kinds));
    // No uuid was asked for, so the values returned can only be checked against the machine's own
    // config.
    auto *config_uuid = dynamic_cast<xsd__string *>(property(*ws, "VirtualMachine", moid, "config.uuid"));
    auto *config_instance = dynamic_cast<xsd__string *>(property(*ws, "VirtualMachine", moid, "config.instanceUuid"));
    ASSERT_NE(nullptr, config_uuid);
    ASSERT_NE(nullptr, config_instance);
    EXPECT_EQ(config_uuid->__item, uuid);
    EXPECT_EQ(config_instance->__item, instance_uuid);
  }

  // What the adapters were made with.
  std::string const moid = vm_ids(*ws, "create_adapters_and_backings").moid;
  auto cards = devices_of<ns1__VirtualEthernetCard>(*ws, moid);
  // Five adapters were asked for, but those of unknown backing and unknown type were not made.
  // What remains is the E1000e at 0, the VMXNET3 at 1 and the PCNet32 on the distributed port at
  // 2; the indexes below rely on that order.
  ASSERT_EQ(3u, cards.size());
  ASSERT_NE(nullptr, cards[0]->macAddress);
  EXPECT_EQ("00:50:56:01:02:03", *cards[0]->macAddress);
  ASSERT_NE(nullptr, cards[0]->addressType);
  EXPECT_EQ("manual", *cards[0]->addressType);
  auto *network = dynamic_cast<ns1__VirtualEthernetCardNetworkBackingInfo *>(cards[1]->backing);
  ASSERT_NE(nullptr, network);
  EXPECT_EQ("VM Network", network->deviceName);
  auto *port = dynamic_cast<ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo *>(cards[2]->backing);
  ASSERT_NE(nullptr, port);
  ASSERT_NE(nullptr, port->port);
  EXPECT_EQ(switch_uuid->__item, port->port->switchUuid);
  ASSERT_NE(nullptr, port->port->portgroupKey);
  EXPECT_EQ(portgroup_key->__item, *port->port->portgroupKey);

  // A MAC type without a MAC sends neither.
  Wire_Capture wire(*ws);
  VM_Info info = info_for("create_half_mac", place);
  std::string uuid, instance_uuid, half_mac;
  ASSERT_TRUE(ws->create_vm(info, {}, {adapter(VM_NIC_E1000, VM_NIC_BACKING_NETWORK, "VM Network", "manual", "")},
                            uuid, instance_uuid, half_mac));
  // at() throws when nothing was captured, which fails the test, where an index would read past
  // the end.
  EXPECT_EQ(0u, count_of(wire.requests("CreateVM_Task").at(0), "addressType"));
  EXPECT_EQ(0u, count_of(wire.requests("CreateVM_Task").at(0), "macAddress"));
}

TEST(Create_VM, Identity_Hardware_And_Placement)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_C0_H0");
  // With an empty pool here, the comparison after create_vm would hold even if no default had been
  // filled in.
  ASSERT_FALSE(place.pool.empty());

  // Given uuids are kept; an empty pool becomes the host's root pool.
  VM_Info info = info_for("create_identity", place);
  info.resource_pool_moid.clear();
  info.vm_uuid = "420c1a3e-1111-2222-3333-444455556666";
  info.instance_uuid = "500c1a3e-1111-2222-3333-444455556666";
  // The CPU count has to be a multiple of this; 2 CPUs with 2 cores each make one socket.
  info.cpu_cores_per_socket = 2;
  Log_Capture log;
  std::string uuid, instance_uuid, moid;
  ASSERT_TRUE(ws->create_vm(info, {}, {}, uuid, instance_uuid, moid));
  // create_vm writes the pool it chose into the caller's VM_Info, so using the same object again
  // would no longer ask for the default.
  EXPECT_EQ(place.pool, info.resource_pool_moid);
  EXPECT_TRUE(log.contains(LM_DEBUG, "VM create_identity use default ResourcePool")) << log.dump();
  EXPECT_TRUE(log.contains(LM_DEBUG, "name: create_identity, uuid: 420c1a3e-1111-2222-3333-444455556666"));
  EXPECT_EQ(info.vm_uuid, uuid);
  EXPECT_EQ(info.instance_uuid, instance_uuid);
  auto *pool = dynamic_cast<ns1__ManagedObjectReference *>(property(*ws, "VirtualMachine", moid, "resourcePool"));
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(place.pool, pool->__item);
  auto *memory = dynamic_cast<xsd__int *>(property(*ws, "VirtualMachine", moid, "config.hardware.memoryMB"));
  ASSERT_NE(nullptr, memory);
  EXPECT_EQ(64, memory->__item);
  auto *cpus = dynamic_cast<xsd__int *>(property(*ws, "VirtualMachine", moid, "config.hardware.numCPU"));
  ASSERT_NE(nullptr, cpus);
  EXPECT_EQ(2, cpus->__item);
  auto *guest = dynamic_cast<xsd__string *>(property(*ws, "VirtualMachine", moid, "config.guestId"));
  ASSERT_NE(nullptr, guest);
  EXPECT_EQ("otherGuest64", guest->__item);
  auto *path = dynamic_cast<xsd__string *>(property(*ws, "VirtualMachine", moid, "config.files.vmPathName"));
  ASSERT_NE(nullptr, path);
  // The machine's name serves as both the folder and the file name on the datastore.
  EXPECT_EQ("[LocalDS_0] create_identity/create_identity.vmx", path->__item);

  // A vApp gets the machine through CreateChildVM_Task.
  std::string const vapp = vapp_moid(*ws);
  // An empty moid would ask for the host's root pool instead, and the vApp route would not be
  // taken.
  ASSERT_FALSE(vapp.empty());
  // The id of the vApp itself counts as being in one. This answer decides which of the two
  // creation calls is used.
  EXPECT_TRUE(ws->is_in_vapp(vapp));
  EXPECT_FALSE(ws->is_in_vapp(place.pool));
  EXPECT_FALSE(ws->is_in_vapp(""));
  VM_Info in_vapp = info_for("create_in_vapp", place);
  in_vapp.resource_pool_moid = vapp;
  // The machine created above went through CreateVM_Task, which has to be out of the count before
  // zero calls can be expected.
  ASSERT_TRUE(sim.reset_call_counts());
  ASSERT_TRUE(ws->create_vm(in_vapp, {}, {}, uuid, instance_uuid, moid));
  EXPECT_EQ(1, sim.call_count("CreateChildVM_Task"));
  EXPECT_EQ(0, sim.call_count("CreateVM_Task"));
  pool = dynamic_cast<ns1__ManagedObjectReference *>(property(*ws, "VirtualMachine", moid, "resourcePool"));
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(vapp, pool->__item);
}

TEST(Create_VM, Refused)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  std::string uuid, instance_uuid, moid;

  // Both checks for zero CreateVM_Task calls count from here, so nothing that creates a machine
  // may be put between this line and the second one. Zero shows that create_vm refused by itself,
  // without asking the server.
  ASSERT_TRUE(sim.reset_call_counts());
  Log_Capture log;
  VM_Info no_folder = info_for("create_no_folder", place);
  no_folder.folder_moid.clear();
  EXPECT_FALSE(ws->create_vm(no_folder, {}, {}, uuid, instance_uuid, moid));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create VM create_no_folder, missing params")) << log.dump();
  EXPECT_EQ(0, sim.call_count("CreateVM_Task"));

  // A host without a root pool to offer.
  for (const std::string &host : {std::string("host-404"), std::string()})
  {
    // Needed for the second pass: with an empty host the expected text ends after "host ", and the
    // line about host-404 contains that too.
    log.clear();
    VM_Info no_pool = info_for("create_no_pool", place);
    no_pool.resource_pool_moid.clear();
    no_pool.host_moid = host;
    EXPECT_FALSE(ws->create_vm(no_pool, {}, {}, uuid, instance_uuid, moid));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get root ResourcePool from host " + host)) << log.dump();
    // The pool is written back only on success; a refused request leaves the field empty.
    EXPECT_TRUE(no_pool.resource_pool_moid.empty());
  }
  EXPECT_EQ(0, sim.call_count("CreateVM_Task"));

  // A pool that does not exist: the walk stops at its parent, the server refuses.
  log.clear();
  // False covers both "not in a vApp" and "could not find out"; only the log line tells them
  // apart.
  EXPECT_FALSE(ws->is_in_vapp("resgroup-404"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get parent from resgroup-404")) << log.dump();
  VM_Info bad_pool = info_for("create_bad_pool", place);
  bad_pool.resource_pool_moid = "resgroup-404";
  EXPECT_FALSE(ws->create_vm(bad_pool, {}, {}, uuid, instance_uuid, moid));

  // A name that is taken fails the task.
  VM_Info twice = info_for("create_twice", place);
  // Has to succeed, so that the taken name is the one thing that changes for the second attempt.
  ASSERT_TRUE(ws->create_vm(twice, {}, {}, uuid, instance_uuid, moid));
  log.clear();
  EXPECT_FALSE(ws->create_vm(twice, {}, {}, uuid, instance_uuid, moid));

  WebService_Util offline;
  log.clear();
  VM_Info info = info_for("create_offline", place);
  EXPECT_FALSE(offline.create_vm(info, {}, {}, uuid, instance_uuid, moid));
  // Without a login create_vm returns false and logs nothing, so the return value is all a caller
  // gets.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(Create_VM, On_A_Standalone_Host)
{
  auto ws = login(esx());
  Placement place = placement(*ws, "localhost.localdomain");
  // A standalone host has fixed ids for its machine folder and root pool, so both can be compared
  // with literals here, unlike on a vCenter.
  ASSERT_EQ("ha-folder-vm", place.folder);
  VM_Info info = info_for("esx_created", place);
  // The default pool has to be found on a standalone host too, and is expected back in info below.
  info.resource_pool_moid.clear();
  std::string uuid, instance_uuid, moid;
  ASSERT_TRUE(ws->create_vm(info, {controller(VM_CTRL_P_SCSI, 0)},
                            {adapter(VM_NIC_VMXNET3, VM_NIC_BACKING_NETWORK, "VM Network")}, uuid, instance_uuid,
                            moid));
  EXPECT_EQ("ha-root-pool", info.resource_pool_moid);
  EXPECT_EQ(1u, devices_of<ns1__ParaVirtualSCSIController>(*ws, moid).size());
  EXPECT_EQ(1u, devices_of<ns1__VirtualVmxnet3>(*ws, moid).size());
  // Looks the machine up by name to show that the moid returned belongs to the one just created.
  EXPECT_EQ(moid, vm_ids(*ws, "esx_created").moid);
}
