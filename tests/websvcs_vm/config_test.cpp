// A machine's configuration, host, disks and files against the simulated
// vCenter, compared with what the server itself answers.

#include "vm_test_env.h"

#include "vim25_enums.h"

#include <set>

namespace
{
// It has the shape of a real uuid, so a refusal comes from looking the machine up and not from the
// check for an empty uuid, which is tested on its own.
const char NO_SUCH_UUID[] = "00000000-0000-4000-8000-0000000c0f16";

// The helpers are of two kinds. Some ask the server for one value by a separate request, so that a
// test has something to compare the module's answer with; the others build vim25 objects for a
// request or a hand-made configuration. What soap_new_ makes belongs to the soap context of ws(),
// so no test deletes it.
class Configuration : public Vm_Test
{
protected:
  // Reads a property that holds a single reference. A property that is unset or of another type
  // fails the cast and comes back as an empty string, without a failure being recorded, so a
  // caller comparing two results must also rule out that both are empty.
  std::string reference_of(const std::string &type, const std::string &moid, const char *property)
  {
    ns1__DynamicProperty value;
    EXPECT_TRUE(Access::get_dynamic_property(ws(), moref(type, moid), property, value)) << property;
    auto *ref = dynamic_cast<ns1__ManagedObjectReference *>(value.val);
    return ref != nullptr ? ref->__item : std::string();
  }

  std::string name_of(const std::string &type, const std::string &moid)
  {
    std::string name;
    EXPECT_TRUE(ws().get_moref_name(moref(type, moid), name));
    return name;
  }

  // Returns the first SCSI controller in the order of get_controllers. The failure is recorded
  // with ADD_FAILURE because the fatal assertions of GoogleTest only compile in functions
  // returning void; the test therefore goes on with key 0.
  int scsi_controller_key(const Vm_Ref &vm)
  {
    std::vector<VM_Controller> controllers;
    EXPECT_TRUE(ws().get_controllers(vm.uuid.c_str(), controllers));
    for (const VM_Controller &controller : controllers)
      if (is_SCSI(controller.type))
        return controller.key;
    ADD_FAILURE() << "no SCSI controller on " << vm.name;
    return 0;
  }

  ns1__VirtualDisk *new_disk(int controller_key, int unit, ns1__VirtualDeviceBackingInfo *backing)
  {
    ns1__VirtualDisk *disk = soap_new_ns1__VirtualDisk(Access::soap(ws()));
    // New devices carry negative keys that differ within one request: units 1, 2 and 3 give -2, -3
    // and -4. Tests find the disk again by its name, or by controller and unit, not by this key.
    disk->key = -unit - 1;
    disk->controllerKey = number(controller_key);
    disk->unitNumber = number(unit);
    // In kilobytes, while the module reports bytes: 2048 here is read back as 2048 * 1024 =
    // 2097152.
    disk->capacityInKB = 2048;
    disk->backing = backing;
    return disk;
  }

  // Leaves thinProvisioned, eagerlyScrub and parent unset. A test sets those it needs, since an
  // unset flag is a case of its own for the provisioning that is read back.
  ns1__VirtualDiskFlatVer2BackingInfo *flat(const std::string &file)
  {
    auto *backing = soap_new_ns1__VirtualDiskFlatVer2BackingInfo(Access::soap(ws()));
    backing->fileName = file;
    backing->diskMode = "persistent";
    return backing;
  }

  // Sets no diskMode, uuid or changeId, so a mapping straight from here shows what the module
  // makes of absent fields.
  ns1__VirtualDiskRawDiskMappingVer1BackingInfo *rdm(const std::string &file, const char *mode)
  {
    auto *backing = soap_new_ns1__VirtualDiskRawDiskMappingVer1BackingInfo(Access::soap(ws()));
    backing->fileName = file;
    backing->compatibilityMode = text(mode);
    // The mode is appended so that the two kinds of mapping get different values.
    backing->lunUuid = text(std::string("0200000000600508b1001c") + mode);
    return backing;
  }
};

TEST_F(Configuration, VmInfoAsTheServerTellsIt)
{
  // The local variable hides the method of the same name from its own initializer on, hence
  // this->.
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  ns1__VirtualMachineConfigInfo *config = config_of(vm);
  ASSERT_NE(nullptr, config);
  ASSERT_NE(nullptr, config->hardware);

  VM_Info info;
  // The counters are cleared after config_of has made its own requests, so the counts below belong
  // to get_vm_info alone.
  ASSERT_TRUE(sim().reset_call_counts());
  ASSERT_TRUE(ws().get_vm_info(vm.uuid.c_str(), info)) << log_.dump();
  // The machine in one request, its pool and host in another (after the
  // look-up by uuid), not one request per field.
  EXPECT_EQ(2, calls("RetrieveProperties") + calls("RetrievePropertiesEx"));
  EXPECT_EQ(2, calls("FindAllByUuid")); // by BIOS uuid: instance uuids first
  EXPECT_EQ(vm.moid, info.vm_moid);
  EXPECT_EQ(config->uuid, info.vm_uuid);
  EXPECT_EQ(vm.instance_uuid, info.instance_uuid);
  EXPECT_EQ(config->version, info.version);
  EXPECT_EQ(config->guestId, info.guestos_id);
  // The server's numbers are signed and those of VM_Info unsigned; the cast keeps the comparison
  // between like types.
  EXPECT_EQ(static_cast<unsigned>(config->hardware->numCPU), info.cpu_num);
  EXPECT_EQ(static_cast<unsigned>(config->hardware->memoryMB), info.memory_size);
  EXPECT_EQ("LocalDS_0", info.datastore);
  EXPECT_EQ(reference_of(VM_STR, vm.moid, "parent"), info.folder_moid);
  // The pool's moid is read from the machine first, because its name can only be asked for by that
  // moid.
  std::string pool = reference_of(VM_STR, vm.moid, "resourcePool");
  EXPECT_EQ(pool, info.resource_pool_moid);
  EXPECT_EQ(name_of("ResourcePool", pool), info.resource_pool_name);
  EXPECT_EQ(VM_STATE_POWERON, info.power_state);
  EXPECT_EQ(6u, info.host_version.major_);
  EXPECT_EQ(5u, info.host_version.minor_);
  EXPECT_FALSE(info.host_moid.empty());
  EXPECT_EQ(name_of(HOST_STR, info.host_moid), info.host_name);
  EXPECT_FALSE(info.host_uuid.empty());
  EXPECT_EQ("DC0_H0_VM0", info.vm_name);

  // The narrower calls must agree with what get_vm_info found. This also ties down host_uuid,
  // which was only checked for not being empty above.
  std::string uuid, name, moid;
  EXPECT_TRUE(ws().get_host_info(vm.uuid.c_str(), uuid, name, moid));
  EXPECT_EQ(info.host_uuid, uuid);
  EXPECT_EQ(info.host_moid, moid);
  VM_Version version;
  EXPECT_TRUE(ws().get_vm_host_version(vm.uuid.c_str(), version));
  EXPECT_EQ(6u, version.major_);
}

// A machine of a vApp lives in the folder of its outermost vApp.
TEST_F(Configuration, VmInfoOfAMachineInAVApp)
{
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM0");
  VM_Info info;
  ASSERT_TRUE(ws().get_vm_info(vm.uuid.c_str(), info)) << log_.dump();
  // The expected folder takes two steps: from the machine to its vApp, then from the vApp to
  // parentFolder.
  std::string vapp = reference_of(VM_STR, vm.moid, "parentVApp");
  ASSERT_FALSE(vapp.empty());
  EXPECT_EQ(reference_of("VirtualApp", vapp, "parentFolder"), info.folder_moid);
  // reference_of gives an empty string when there is no reference, so the comparison above would
  // also hold for two empty values.
  EXPECT_FALSE(info.folder_moid.empty());
}

TEST_F(Configuration, UnknownMachineChangesNothing)
{
  VM_Info info;
  // Seeded with a value so that an output cleared or overwritten on the way to the failure would
  // be noticed.
  info.vm_name = "kept";
  EXPECT_FALSE(ws().get_vm_info(NO_SUCH_UUID, info));
  EXPECT_EQ("kept", info.vm_name);
  EXPECT_TRUE(info.vm_moid.empty());
  std::vector<VM_Disk_Info> disks;
  EXPECT_FALSE(ws().get_disk_info(NO_SUCH_UUID, 0, disks));
  std::string path = "kept";
  EXPECT_FALSE(ws().get_config_path(NO_SUCH_UUID, path));
  EXPECT_EQ("kept", path);
  std::string uuid, name, moid;
  EXPECT_FALSE(ws().get_host_info(NO_SUCH_UUID, uuid, name, moid));
  VM_Version version;
  EXPECT_FALSE(ws().get_vm_host_version(NO_SUCH_UUID, version));
  // Here the machine exists but has no snapshot with id 99. That must fail too, and not fall back
  // to the current disks, which id 0 stands for.
  EXPECT_FALSE(ws().get_disk_info(vm("DC0_H0_VM0").uuid.c_str(), 99, disks));
  EXPECT_TRUE(disks.empty());

  // An empty uuid is refused with a message of its own, unlike a uuid that is merely unknown.
  EXPECT_FALSE(ws().get_vm_info("", info));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "vm_uuid is NULL or"));
}

TEST_F(Configuration, ModelDisk)
{
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  std::vector<VM_Disk_Info> disks(1); // appended to
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), 0, disks));
  ASSERT_EQ(2u, disks.size());
  // Index 0 is the element put in beforehand; the machine's own disk follows it.
  const VM_Disk_Info &disk = disks[1];
  EXPECT_EQ("[LocalDS_0] DC0_H0_VM0/disk1.vmdk", disk.disk_name);
  // A flat disk without a parent is its own base. FlatDisks has the case of a chain, where the two
  // names differ.
  EXPECT_EQ(disk.disk_name, disk.base_disk_name);
  // 1 << 20 is 1048576 bytes, one mebibyte.
  EXPECT_EQ(1u << 20, disk.disk_size);
  EXPECT_EQ(scsi_controller_key(vm), disk.disk_ctrl_key);
  EXPECT_EQ(0, disk.disk_unit_number);
  EXPECT_EQ(DISK_MODE_PERSIS, disk.mode);
  EXPECT_EQ(RDM_UNKNOWN, disk.rdm);
  // The usual text form of a uuid: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(36u, disk.disk_uuid.size()) << disk.disk_uuid;
  EXPECT_TRUE(disk.change_id.empty());
  ns1__DynamicProperty datastores;
  // This property is an array of references, which reference_of would turn into an empty string,
  // so it is read and cast here. The single entry makes it clear which datastore the disk must
  // name.
  ASSERT_TRUE(Access::get_dynamic_property(ws(), moref(VM_STR, vm.moid), "datastore", datastores));
  auto *refs = dynamic_cast<ns1__ArrayOfManagedObjectReference *>(datastores.val);
  ASSERT_TRUE(refs != nullptr && refs->ManagedObjectReference.size() == 1);
  EXPECT_EQ(refs->ManagedObjectReference[0]->__item, disk.datastore_moid);
  EXPECT_EQ(0u, disk.disk_set_size);
  EXPECT_TRUE(disk.cbt_info.empty());

  std::string name;
  int key = -1;
  EXPECT_TRUE(ws().get_disk_info_from_controller(vm.uuid.c_str(), disk.disk_ctrl_key, 0, name, key));
  EXPECT_EQ(disk.disk_name, name);
  EXPECT_EQ(disk.disk_key, key);
  // Two ways to miss: an existing controller with nothing at unit 5, then a controller key that
  // the machine does not have.
  EXPECT_FALSE(ws().get_disk_info_from_controller(vm.uuid.c_str(), disk.disk_ctrl_key, 5, name, key));
  EXPECT_FALSE(ws().get_disk_info_from_controller(vm.uuid.c_str(), 4242, 0, name, key));
}

// Flat disks of every provisioning, added to a machine and read back.
TEST_F(Configuration, FlatDisks)
{
  // The disks are not removed at the end, and the counts below rely on the machine starting with
  // its model disk only.
  Vm_Ref vm = this->vm("DC0_H0_VM4");
  int scsi = scsi_controller_key(vm);
  const std::string dir = "[LocalDS_0] DC0_H0_VM4/";

  // The file in use is the child and parent leads back from it: 000002 to 000001 to chained.vmdk.
  // The module must follow the links to the last one to find the base disk, not stop at the first.
  ns1__VirtualDiskFlatVer2BackingInfo *chained = flat(dir + "chained-000002.vmdk");
  chained->thinProvisioned = flag(true);
  chained->parent = flat(dir + "chained-000001.vmdk");
  chained->parent->parent = flat(dir + "chained.vmdk");
  ns1__VirtualDiskFlatVer2BackingInfo *eager = flat(dir + "eager.vmdk");
  // Thick is said explicitly here and eagerlyScrub tells eager zeroing apart. The thick disk below
  // leaves both flags unset and must read back as DISK_ZEROED_THICK.
  eager->thinProvisioned = flag(false);
  eager->eagerlyScrub = flag(true);
  eager->diskMode = "nonpersistent";
  ns1__VirtualDiskFlatVer2BackingInfo *thick = flat(dir + "thick.vmdk");
  thick->diskMode = "independent_persistent";
  ASSERT_TRUE(add_devices(vm.moid, {new_disk(scsi, 1, chained), new_disk(scsi, 2, eager), new_disk(scsi, 3, thick)},
                          ns1__VirtualDeviceConfigSpecFileOperation__create))
      << log_.dump();

  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), 0, disks)) << log_.dump();
  // Found by name, so the test does not depend on the order of the answer. Disks with equal names
  // would fall together in the map, and the size of 4 (the model's and three added) would not be
  // reached.
  std::map<std::string, VM_Disk_Info> by_name;
  for (const VM_Disk_Info &disk : disks)
    by_name[disk.disk_name] = disk;
  ASSERT_EQ(4u, by_name.size());

  struct Case
  {
    std::string file;
    int unit;
    int delta_flag;
    DISK_MODE mode;
    std::string base;
  } const cases[] = {
      {"chained-000002.vmdk", 1, DISK_THIN_PROVISION, DISK_MODE_PERSIS, dir + "chained.vmdk"},
      {"eager.vmdk", 2, DISK_EAGER_ZEROED_THICK, DISK_MODE_NON_PERSIS, dir + "eager.vmdk"},
      {"thick.vmdk", 3, DISK_ZEROED_THICK, DISK_MODE_INDEP_PERSIS, dir + "thick.vmdk"},
  };
  // A set drops duplicates, so a size of 3 means that each added disk has a uuid different from
  // the others; the count of "" then rules out that one of them is empty.
  std::set<std::string> uuids;
  for (const Case &c : cases)
  {
    auto found = by_name.find(dir + c.file);
    ASSERT_NE(by_name.end(), found) << c.file;
    const VM_Disk_Info &disk = found->second;
    EXPECT_EQ(scsi, disk.disk_ctrl_key) << c.file;
    EXPECT_EQ(c.unit, disk.disk_unit_number) << c.file;
    EXPECT_EQ(2048u * 1024, disk.disk_size) << c.file;
    EXPECT_EQ(c.delta_flag, disk.disk_delta_flag) << c.file;
    EXPECT_EQ(c.mode, disk.mode) << c.file;
    EXPECT_EQ(RDM_UNKNOWN, disk.rdm) << c.file;
    EXPECT_EQ(c.base, disk.base_disk_name) << c.file;
    EXPECT_TRUE(disk.lun_uuid.empty()) << c.file;
    uuids.insert(disk.disk_uuid);
  }
  EXPECT_EQ(3u, uuids.size());
  EXPECT_EQ(0u, uuids.count(""));

  std::string name;
  // Unit 2 is where the eager disk was put, so both its name and the key the server gave it must
  // come back.
  int key = 0;
  EXPECT_TRUE(ws().get_disk_info_from_controller(vm.uuid.c_str(), scsi, 2, name, key));
  EXPECT_EQ(dir + "eager.vmdk", name);
  EXPECT_EQ(by_name[dir + "eager.vmdk"].disk_key, key);

  std::vector<std::string> descriptors;
  EXPECT_TRUE(ws().get_disk_desc_path(vm.uuid.c_str(), descriptors));
  EXPECT_EQ(6u, descriptors.size()) << "the model disk, a chain of three, two more";
}

// Raw device mappings, sparse disks and disks on a device rather than a
// file: the simulator keeps flat disks only, so the configuration is made
// here, as a server would send it.
TEST_F(Configuration, OtherDiskBackings)
{
  // No machine is looked up in this test: the overload behind Access takes the configuration
  // itself, so backings can be given that add_devices could not bring about.
  struct soap *soap = Access::soap(ws());
  ns1__VirtualMachineConfigInfo config;
  config.hardware = soap_new_ns1__VirtualHardware(soap);
  // new_disk derives a negative key from the unit, which is then replaced: key 2001 gives unit 1
  // and first -2, then 2001. The fixed keys are what the checks and the log messages below refer
  // to.
  auto add = [&](int key, ns1__VirtualDeviceBackingInfo *backing) {
    ns1__VirtualDisk *disk = new_disk(1000, key - 2000, backing);
    disk->key = key;
    config.hardware->device.push_back(disk);
  };
  // This mapping has every optional field that is checked below, while the virtual one stays as
  // rdm makes it, so its mode must come out as unknown.
  ns1__VirtualDiskRawDiskMappingVer1BackingInfo *physical = rdm("[ds] vm/physical.vmdk", "physicalMode");
  physical->diskMode = text("independent_persistent");
  physical->uuid = text("6000C291-0000-0000-0000-000000000001");
  physical->changeId = text("52 aa/3");
  add(2001, physical);
  add(2002, rdm("[ds] vm/virtual.vmdk", "virtualMode"));
  // It has a file name like the others and is still skipped: the type of the backing decides, not
  // whether a name is there.
  auto *sparse = soap_new_ns1__VirtualDiskSparseVer2BackingInfo(soap);
  sparse->fileName = "[ds] vm/sparse.vmdk";
  add(2003, sparse);
  auto *device = soap_new_ns1__VirtualDiskRawDiskVer2BackingInfo(soap);
  device->deviceName = "/vmfs/devices/disks/naa.600508b1001c";
  add(2004, device);
  // An empty entry in the device list must be stepped over without ending the walk, as must the CD
  // drive added last.
  config.hardware->device.push_back(nullptr);
  add(2005, nullptr); // no backing: not a disk the module can read
  config.hardware->device.push_back(soap_new_ns1__VirtualCdrom(soap));

  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(Access::get_disk_info(ws(), &config, disks));
  // Seven entries went in: four disks with a backing, an empty entry, a disk without one and a CD
  // drive. Only the two raw device mappings come out, in their original order.
  ASSERT_EQ(2u, disks.size());
  EXPECT_EQ(2001, disks[0].disk_key);
  EXPECT_EQ(RDM_PHYSICAL, disks[0].rdm);
  EXPECT_EQ(DISK_MODE_INDEP_PERSIS, disks[0].mode);
  EXPECT_EQ(DISK_ZEROED_THICK, disks[0].disk_delta_flag);
  EXPECT_EQ("0200000000600508b1001cphysicalMode", disks[0].lun_uuid);
  EXPECT_EQ("6000C291-0000-0000-0000-000000000001", disks[0].disk_uuid);
  EXPECT_EQ("52 aa/3", disks[0].change_id);
  // Unlike a flat disk without a parent, a mapping does not name itself as its base.
  EXPECT_TRUE(disks[0].base_disk_name.empty());
  EXPECT_EQ(2u * 1024 * 1024, disks[0].disk_size);
  EXPECT_EQ(RDM_VIRTUAL, disks[1].rdm);
  EXPECT_EQ(DISK_MODE_UNKNOWN, disks[1].mode);
  EXPECT_TRUE(log_.contains(LM_WARNING, "Skipping virtual disk, device key is 2003, unknown virtual disk backing type\n"));
  EXPECT_TRUE(log_.contains(LM_WARNING, "Skipping virtual disk, device key is 2004"));
  // A disk without a backing is dropped silently, while an unknown backing is worth a warning.
  EXPECT_FALSE(log_.contains("device key is 2005"));

  // Without hardware, or without a configuration at all, the call fails and leaves the two disks
  // of the first reading in the list.
  ns1__VirtualMachineConfigInfo no_hardware;
  EXPECT_FALSE(Access::get_disk_info(ws(), &no_hardware, disks));
  EXPECT_FALSE(Access::get_disk_info(ws(), static_cast<ns1__VirtualMachineConfigInfo *>(nullptr), disks));
  EXPECT_EQ(2u, disks.size());
}

TEST_F(Configuration, FilePaths)
{
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  std::string path;
  EXPECT_TRUE(ws().get_config_path(vm.uuid.c_str(), path));
  EXPECT_EQ("[LocalDS_0] DC0_H0_VM0/DC0_H0_VM0.vmx", path);
  EXPECT_TRUE(ws().get_nvram_path(vm.uuid.c_str(), path));
  EXPECT_EQ("[LocalDS_0] DC0_H0_VM0/DC0_H0_VM0.nvram", path);
  // This call replaces the content of the list, whereas get_disk_info appends to it.
  std::vector<std::string> descriptors = {"cleared"};
  EXPECT_TRUE(ws().get_disk_desc_path(vm.uuid.c_str(), descriptors));
  EXPECT_EQ(std::vector<std::string>{"[LocalDS_0] DC0_H0_VM0/disk1.vmdk"}, descriptors);

  // The machine has no such path to report, so the call fails and the caller's string stays as it
  // was.
  path = "kept";
  EXPECT_FALSE(ws().get_dataset_path(vm.uuid.c_str(), path));
  EXPECT_EQ("kept", path);
}

// The snapshot's own configuration, not the machine's later one.
TEST_F(Configuration, DisksOfASnapshot)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM5");
  int id = 0;
  std::string moid;
  ASSERT_TRUE(ws().create_snapshot(vm.uuid.c_str(), "Kestrum3_config", id, moid, false));
  // Read before the new disk is added, as the measure for what the snapshot must still say
  // afterwards.
  std::vector<VM_Disk_Info> before;
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), id, before));
  ASSERT_TRUE(add_devices(vm.moid, {new_disk(scsi_controller_key(vm), 8, flat("[LocalDS_0] DC0_C0_RP0_VM5/later.vmdk"))},
                          ns1__VirtualDeviceConfigSpecFileOperation__create));

  std::vector<VM_Disk_Info> at_snapshot, now;
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), id, at_snapshot));
  // Id 0 asks for the current configuration. It must have exactly one disk more: with one disk in
  // the snapshot, two now.
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), 0, now));
  EXPECT_EQ(before.size(), at_snapshot.size());
  EXPECT_EQ(at_snapshot.size() + 1, now.size());
  // Takes the moid, unlike the snapshot calls above, which take the uuid.
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}
}
