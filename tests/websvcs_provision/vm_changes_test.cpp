// Disks, CD-ROM drives and extra configuration added to machines, disks
// removed and attached again, configuration files reloaded, and machines
// unregistered and registered back from their configuration files.

#include "provision_fixture.h"

#include <filesystem>
#include <fstream>
#include <typeinfo>

using namespace provision_test;

namespace
{
// What the tests need to address a machine they made, since the calls differ in whether they take
// a uuid, an instance uuid or a moid. A controller key that is still 0 means that no such
// controller was found.
struct Made_Vm
{
  std::string name;
  std::string moid;
  std::string uuid;
  std::string instance_uuid;
  int scsi_key = 0; // key of its SCSI controller
  int sata_key = 0; // key of its SATA controller
};

// A machine with one SCSI and one SATA controller and one adapter.
Made_Vm make_vm(WebService_Util &ws, const std::string &name, const Placement &place)
{
  VM_Info info;
  info.vm_name = name;
  info.datastore = place.datastore;
  info.memory_size = 32;
  info.cpu_num = 1;
  info.guestos_id = "otherGuest64";
  info.firmware = "bios";
  info.folder_moid = place.folder;
  info.host_moid = place.host;
  info.resource_pool_moid = place.pool;
  // Only the controller types are set here; their keys are read back after creation.
  VM_Controller scsi, sata;
  scsi.type = VM_CTRL_P_SCSI;
  sata.type = VM_CTRL_SATA;
  VM_Network nic;
  nic.type = VM_NIC_VMXNET3;
  nic.backing_type = VM_NIC_BACKING_NETWORK;
  nic.name = "VM Network";
  Made_Vm vm;
  vm.name = name;
  // Fills both uuids and the moid of the result. EXPECT is used because the ASSERT macros return
  // without a value and so do not compile in a function that returns one.
  EXPECT_TRUE(ws.create_vm(info, {scsi, sata}, {nic}, vm.uuid, vm.instance_uuid, vm.moid));
  // The server decides the controller keys, so they are taken from the machine as it was created.
  // Disks and drives are later attached by these keys.
  for (ns1__VirtualDevice *device : devices(ws, vm.moid))
  {
    // typeid compares the exact class of the device, so a controller of a base or derived class is
    // not taken for this one.
    if (typeid(*device) == typeid(ns1__ParaVirtualSCSIController))
      vm.scsi_key = device->key;
    if (typeid(*device) == typeid(ns1__VirtualSATAController))
      vm.sata_key = device->key;
  }
  return vm;
}

// Gives null both for a disk without backing and for one with another kind of backing.
ns1__VirtualDiskFlatVer2BackingInfo *flat_backing(ns1__VirtualDisk *disk)
{
  return dynamic_cast<ns1__VirtualDiskFlatVer2BackingInfo *>(disk->backing);
}

// Compares the whole datastore path, such as "[LocalDS_0] detach_vm/data.vmdk". The devices are
// read from the server on each call, so a disk pointer obtained earlier shows the older state, and
// tests look the disk up again after a change.
ns1__VirtualDisk *disk_named(WebService_Util &ws, const std::string &vm_moid, const std::string &file)
{
  for (ns1__VirtualDisk *disk : devices_of<ns1__VirtualDisk>(ws, vm_moid))
    if (flat_backing(disk) != nullptr && flat_backing(disk)->fileName == file)
      return disk;
  return nullptr;
}

// The marker keeps a property that is missing or not a string apart from one that is an empty
// string.
std::string text_property(WebService_Util &ws, const std::string &moid, const std::string &path)
{
  auto *text = dynamic_cast<xsd__string *>(property(ws, "VirtualMachine", moid, path));
  return text != nullptr ? text->__item : std::string("<none>");
}

// Returns true once the task has finished successfully, not when it was merely accepted, so the
// caller can rely on the machine being on. The wait is skipped when the call fails, as there is no
// task then.
bool power_on(WebService_Util &ws, const std::string &moid)
{
  ns1__PowerOnVMRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", moid);
  _ns1__PowerOnVM_USCORETaskResponse res;
  return Access::poweron_vm_task(ws, &req, res) && Access::wait_for_task(ws, res.returnval);
}

// Class names of the devices, by kind, to compare two machines.
std::vector<std::string> device_outline(WebService_Util &ws, const std::string &moid)
{
  // Records the class, the disk file and the backing class in device order. Keys and moids are
  // left out, so the outline of a machine can be compared with that of the same machine registered
  // again.
  std::vector<std::string> outline;
  for (ns1__VirtualDevice *device : devices(ws, moid))
  {
    std::string line = typeid(*device).name();
    if (auto *disk = dynamic_cast<ns1__VirtualDisk *>(device))
      line += " " + (flat_backing(disk) != nullptr ? flat_backing(disk)->fileName : std::string("?"));
    if (device->backing != nullptr)
      line += std::string(" ") + typeid(*device->backing).name();
    outline.push_back(line);
  }
  return outline;
}
}

// Adds one disk per provisioning kind and follows it from the request to the device read back and
// the file on the datastore. A last attempt reuses an occupied slot.
TEST(VM_Disks, Added_By_Provisioning)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  Made_Vm const vm = make_vm(*ws, "disks_vm", place);
  // Without a controller key the disks below would have nothing to attach to, so the test stops
  // here.
  ASSERT_NE(0, vm.scsi_key);

  struct Case
  {
    DISK_DELTA_FLAG flag;
    uint64_t size;
    std::string uuid;
    bool thin;
    bool eagerly_scrub;
    long long kib;
  };
  // Sizes are given in bytes and expected in whole KiB with the rest dropped: 1048576 gives 1024,
  // 1048575 gives 1023 and 4096 gives 4. Zeroed thick is the kind with both flags false; the
  // second case also carries a uuid of its own.
  const Case cases[] = {
    {DISK_THIN_PROVISION, 1048576, "", true, false, 1024},
    {DISK_ZEROED_THICK, 1048575, "6000C291-aaaa-bbbb-cccc-000000000001", false, false, 1023},
    {DISK_EAGER_ZEROED_THICK, 4096, "", false, true, 4},
  };
  // Serves both as the slot on the controller and as the number in the file name, so no two cases
  // share either.
  int unit = 0;
  for (const Case &c : cases)
  {
    std::string const file = "[LocalDS_0] disks_vm/disk" + std::to_string(unit) + ".vmdk";
    SCOPED_TRACE(file);
    // Lives for one case, so the count of one request below is for this disk alone, and its hook
    // is removed before the next case sets its own.
    Wire_Capture wire(*ws);
    ASSERT_TRUE(ws->add_disk(vm.instance_uuid.c_str(), place.datastore_moid.c_str(), file.c_str(), c.uuid,
                             vm.scsi_key, unit, c.size, c.flag));
    std::vector<std::string> const sent = wire.requests("ReconfigVM_Task");
    ASSERT_EQ(1u, sent.size());
    // The needle stops after the value, so it does not depend on how the element is closed.
    EXPECT_EQ(1u, count_of(sent[0], "<ns1:thinProvisioned>" + std::string(c.thin ? "true" : "false")));
    EXPECT_EQ(1u, count_of(sent[0], "<ns1:eagerlyScrub>" + std::string(c.eagerly_scrub ? "true" : "false")));
    EXPECT_EQ(1u, count_of(sent[0], "<ns1:capacityInKB>" + std::to_string(c.kib) + "<"));
    EXPECT_EQ(1u, count_of(sent[0], "<ns1:fileOperation>create<"));
    // For a case without uuid the needle becomes "<ns1:uuid><", and the count of 0 says that no
    // empty element was sent.
    EXPECT_EQ(c.uuid.empty() ? 0u : 1u, count_of(sent[0], "<ns1:uuid>" + c.uuid + "<"));

    ns1__VirtualDisk *disk = disk_named(*ws, vm.moid, file);
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(c.kib, disk->capacityInKB);
    // Optional members are pointers in these classes, so each is checked before it is read.
    ASSERT_NE(nullptr, disk->controllerKey);
    EXPECT_EQ(vm.scsi_key, *disk->controllerKey);
    ASSERT_NE(nullptr, disk->unitNumber);
    EXPECT_EQ(unit, *disk->unitNumber);
    // Cannot be null here: disk_named returns a disk only after finding its flat backing.
    ns1__VirtualDiskFlatVer2BackingInfo *backing = flat_backing(disk);
    EXPECT_EQ("persistent", backing->diskMode);
    ASSERT_NE(nullptr, backing->thinProvisioned);
    EXPECT_EQ(c.thin, *backing->thinProvisioned);
    ASSERT_NE(nullptr, backing->eagerlyScrub);
    EXPECT_EQ(c.eagerly_scrub, *backing->eagerlyScrub);
    ASSERT_NE(nullptr, backing->datastore);
    EXPECT_EQ(place.datastore_moid, backing->datastore->__item);
    if (!c.uuid.empty())
    {
      ASSERT_NE(nullptr, backing->uuid);
      EXPECT_EQ(c.uuid, *backing->uuid);
    }
    EXPECT_TRUE(file_exists(sim.datastore_dir("LocalDS_0") + "/disks_vm/disk" + std::to_string(unit) + ".vmdk"));
    ++unit;
  }

  // The same slot twice: the server refuses the second disk.
  Log_Capture log;
  // Slot 0 belongs to the first disk of the loop. The file name is new, so the occupied slot is
  // the one conflict.
  EXPECT_FALSE(ws->add_disk(vm.instance_uuid.c_str(), place.datastore_moid.c_str(),
                            "[LocalDS_0] disks_vm/again.vmdk", "", vm.scsi_key, 0, 4096, DISK_THIN_PROVISION));
  EXPECT_TRUE(log.contains(LM_ERROR, "Task is failed")) << log.dump();
}

// Follows one disk through detaching, attaching again from its file and destruction, and checks at
// each step the request, the device list and the file on disk.
TEST(VM_Disks, Removed_And_Attached_Again)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  Made_Vm const vm = make_vm(*ws, "detach_vm", place);
  std::string const dir = sim.datastore_dir("LocalDS_0") + "/detach_vm/";
  std::string const file = "[LocalDS_0] detach_vm/data.vmdk";
  ASSERT_TRUE(ws->add_disk(vm.uuid.c_str(), place.datastore_moid.c_str(), file.c_str(), "", vm.scsi_key, 1, 65536,
                           DISK_THIN_PROVISION));
  ns1__VirtualDisk *disk = disk_named(*ws, vm.moid, file);
  ASSERT_NE(nullptr, disk);
  // Kept by value, because the removal needs the key and the disk is looked up afresh afterwards.
  int const key = disk->key;

  // Detached, the file stays; no controller key and no file operation sent.
  Wire_Capture wire(*ws);
  // The 0 stands for no controller key and false for keeping the file; the counts below show that
  // both elements are then absent from the request.
  ASSERT_TRUE(ws->remove_disk(vm.moid, key, 0, false));
  std::vector<std::string> sent = wire.requests("ReconfigVM_Task");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0u, count_of(sent[0], "controllerKey"));
  EXPECT_EQ(0u, count_of(sent[0], "fileOperation"));
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:operation>remove<"));
  EXPECT_EQ(nullptr, disk_named(*ws, vm.moid, file));
  EXPECT_TRUE(file_exists(dir + "data.vmdk"));

  // Attached again from the file.
  wire.clear();
  // Uses slot 2 where the disk had slot 1, so the slot read back must come from this call.
  ASSERT_TRUE(ws->add_existing_disk(vm.moid, place.datastore_moid.c_str(), file.c_str(), vm.scsi_key, 2));
  sent = wire.requests("ReconfigVM_Task");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0u, count_of(sent[0], "fileOperation"));
  EXPECT_EQ(0u, count_of(sent[0], "thinProvisioned"));
  // The file exists already, so no size is asked for: the capacity goes out as 0 and there is no
  // create operation.
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:capacityInKB>0<"));
  disk = disk_named(*ws, vm.moid, file);
  ASSERT_NE(nullptr, disk);
  ASSERT_NE(nullptr, disk->unitNumber);
  EXPECT_EQ(2, *disk->unitNumber);

  // Removed with its file.
  wire.clear();
  // Takes the key from the disk just read, since attaching may have given it a different one. With
  // a controller key and true, the request carries both the controller and the destroy operation.
  ASSERT_TRUE(ws->remove_disk(vm.moid, disk->key, vm.scsi_key, true));
  sent = wire.requests("ReconfigVM_Task");
  EXPECT_EQ(1u, count_of(sent.at(0), "<ns1:controllerKey>" + std::to_string(vm.scsi_key) + "<"));
  EXPECT_EQ(1u, count_of(sent.at(0), "<ns1:fileOperation>destroy<"));
  EXPECT_EQ(nullptr, disk_named(*ws, vm.moid, file));
  EXPECT_FALSE(file_exists(dir + "data.vmdk"));

  // A key the machine does not have.
  Log_Capture log;
  // The server accepts this request and the task then fails, which logs the task's name as well.
  // For the unknown machine below, the call itself fails and there is no task; the log is cleared
  // in between to keep the two apart.
  EXPECT_FALSE(ws->remove_disk(vm.moid, 9999, 0, false));
  EXPECT_TRUE(log.contains(LM_ERROR, "Task is failed")) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "Task name is: ")) << log.dump();
  log.clear();
  EXPECT_FALSE(ws->remove_disk("vm-404", 2000, 0, false));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call ReconfigVM_USCORETask")) << log.dump();
}

namespace
{
// Sends one change of a disk (its device as read, changed by the caller).
bool change_disk(WebService_Util &ws, const std::string &vm_moid, ns1__VirtualDisk *disk, std::string operation,
                 const char *file_operation)
{
  // The request points at these local objects instead of copying them, so they have to stay alive
  // until the call has been sent. That is why the operations are held as strings here.
  std::string file_op = file_operation != nullptr ? file_operation : "";
  ns1__VirtualDeviceConfigSpec change;
  change.operation = &operation;
  // With a null file_operation the member stays unset and the element is left out, which is what
  // an edit of an existing disk needs.
  if (file_operation != nullptr)
    change.fileOperation = &file_op;
  change.device = disk;
  ns1__VirtualMachineConfigSpec spec;
  spec.deviceChange.push_back(&change);
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", vm_moid);
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  // The task reference in the response is used only after the call succeeded.
  return Access::reconfig_vm_task(ws, &req, res) && Access::wait_for_task(ws, res.returnval);
}

// The sectors of the extent line of a disk descriptor, -1 without one.
long long extent_sectors(const std::string &descriptor)
{
  // For a line that starts with "RW 10241 ", the text after the first three characters is parsed
  // up to the next space, which gives 10241.
  std::ifstream in(descriptor);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RW ", 0) == 0)
      return std::stoll(line.substr(3));
  return -1;
}
}

// Checks that bytes, KiB, the flat file and the descriptor agree after a disk is made and each
// time it grows, and that growing leaves the data in place.
TEST(VM_Disks, Capacities_And_Growth_As_A_Host_Keeps_Them)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  Made_Vm const vm = make_vm(*ws, "capacity_vm", place);
  std::string const dir = sim.datastore_dir("LocalDS_0") + "/capacity_vm/";
  // 5 MiB and one sector, 5243392 bytes. This is 10241 sectors but 5120.5 KiB, so capacityInKB
  // reads 5120 and only the byte value is exact.
  long long const odd = (5ll << 20) + 512;

  // Made with its exact size: both capacities, files of that size.
  std::string const file = "[LocalDS_0] capacity_vm/odd.vmdk";
  ASSERT_TRUE(ws->add_disk(vm.instance_uuid.c_str(), place.datastore_moid.c_str(), file.c_str(), "", vm.scsi_key, 0,
                           static_cast<uint64_t>(odd), DISK_THIN_PROVISION));
  ns1__VirtualDisk *disk = disk_named(*ws, vm.moid, file);
  ASSERT_NE(nullptr, disk);
  ASSERT_NE(nullptr, disk->capacityInBytes);
  EXPECT_EQ(odd, *disk->capacityInBytes);
  EXPECT_EQ(5120, disk->capacityInKB);
  EXPECT_EQ(odd, static_cast<long long>(std::filesystem::file_size(dir + "odd-flat.vmdk")));
  EXPECT_EQ(odd / 512, extent_sectors(dir + "odd.vmdk"));

  // Data the growth must keep, in the last sector.
  {
    // Opened for reading and writing together, because opening for output alone would empty the
    // file. The enclosing block closes the stream, so the data is on disk before the disk is
    // grown.
    std::fstream flat(dir + "odd-flat.vmdk", std::ios::in | std::ios::out | std::ios::binary);
    flat.seekp(odd - 512);
    flat << std::string(512, 'k');
  }

  // Grown through either member: the one changed counts; the flat file and
  // the descriptor's extent grow, the data stays.
  struct Case
  {
    const char *how;
    long long bytes;  // 0: capacityInBytes left as read
    long long kib;    // 0: capacityInKB left as read
    long long capacity;
  };
  // The order matters, as each case must be larger than the size before it. The first grows to
  // 8389632 bytes, which is 8193 KiB and 16386 sectors; the second to 10240 KiB, which is 10485760
  // bytes and 20480 sectors.
  const Case cases[] = {
    {"bytes", (8ll << 20) + 1024, 0, (8ll << 20) + 1024},
    {"kib", 0, 10240, 10ll << 20},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.how);
    // Read again for each case, so the member that is not changed holds the current size and
    // disagrees with the changed one when the edit is sent.
    disk = disk_named(*ws, vm.moid, file);
    ASSERT_NE(nullptr, disk);
    if (c.bytes != 0)
      *disk->capacityInBytes = c.bytes;
    if (c.kib != 0)
      disk->capacityInKB = c.kib;
    ASSERT_TRUE(change_disk(*ws, vm.moid, disk, "edit", nullptr));
    disk = disk_named(*ws, vm.moid, file);
    ASSERT_NE(nullptr, disk);
    ASSERT_NE(nullptr, disk->capacityInBytes);
    EXPECT_EQ(c.capacity, *disk->capacityInBytes);
    EXPECT_EQ(c.capacity / 1024, disk->capacityInKB);
    EXPECT_EQ(c.capacity, static_cast<long long>(std::filesystem::file_size(dir + "odd-flat.vmdk")));
    EXPECT_EQ(c.capacity / 512, extent_sectors(dir + "odd.vmdk"));
    std::ifstream flat(dir + "odd-flat.vmdk", std::ios::binary);
    // The offset of the original last sector, not of the new end, since that is where the marked
    // data was written.
    flat.seekg(odd - 512);
    std::string kept(512, '\0');
    flat.read(&kept[0], 512);
    EXPECT_EQ(std::string(512, 'k'), kept);
  }

  // Made with the KiB alone, as clients before 5.5 make disks: the host
  // gives the bytes too.
  disk = disk_named(*ws, vm.moid, file);
  ASSERT_NE(nullptr, disk);
  // Built by hand because this request must leave capacityInBytes unset. The disk read above lends
  // its controller key and its datastore reference.
  ns1__VirtualDisk *plain = soap_new_ns1__VirtualDisk(Access::soap(*ws));
  // A negative key marks a device that does not exist yet; the server replaces it with one of its
  // own.
  plain->key = -1;
  plain->controllerKey = disk->controllerKey;
  // plain keeps a pointer to this variable, so it must live until the change has been sent.
  int unit = 1;
  plain->unitNumber = &unit;
  ns1__VirtualDiskFlatVer2BackingInfo *backing = soap_new_ns1__VirtualDiskFlatVer2BackingInfo(Access::soap(*ws));
  backing->fileName = "[LocalDS_0] capacity_vm/kib.vmdk";
  backing->diskMode = ns1__VirtualDiskMode__persistent;
  backing->datastore = flat_backing(disk)->datastore;
  plain->backing = backing;
  plain->capacityInKB = 3072;
  ASSERT_TRUE(change_disk(*ws, vm.moid, plain, "add", "create"));
  disk = disk_named(*ws, vm.moid, "[LocalDS_0] capacity_vm/kib.vmdk");
  ASSERT_NE(nullptr, disk);
  ASSERT_NE(nullptr, disk->capacityInBytes);
  // 3072 KiB are 3145728 bytes, which the server has to work out, as the request did not give
  // them.
  EXPECT_EQ(3ll << 20, *disk->capacityInBytes);
  EXPECT_EQ(3072, disk->capacityInKB);
  EXPECT_TRUE(ws->delete_vm(vm.moid));
}

// Checks how names are chosen when the folder a new machine would use is taken, and that deleting
// the machine leaves that older folder alone.
TEST(VM_Disks, Placed_In_The_Machines_Own_Folder)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  std::string const root = sim.datastore_dir("LocalDS_0") + "/";
  // The folder of a machine set aside, unregistered, holding its files.
  std::filesystem::create_directories(root + "placed_vm");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // machine is made.
  std::ofstream(root + "placed_vm/placed_vm.vmdk") << "old";
  Made_Vm const vm = make_vm(*ws, "placed_vm", place);
  // Only the folder gets the suffix; the configuration file inside it keeps the machine's name.
  EXPECT_EQ("[LocalDS_0] placed_vm_1/placed_vm.vmx", text_property(*ws, vm.moid, "config.files.vmPathName"));

  // Disks named by their datastore only: into the machine's own folder.
  for (int unit = 0; unit < 2; ++unit)
    ASSERT_TRUE(ws->add_disk(vm.instance_uuid.c_str(), place.datastore_moid.c_str(), "[LocalDS_0]", "", vm.scsi_key,
                             unit, 1 << 20, DISK_THIN_PROVISION));
  // The first disk takes the machine's name. The second finds that name in use and becomes
  // placed_vm_1.vmdk; this suffix is unrelated to the equal one of the folder.
  EXPECT_NE(nullptr, disk_named(*ws, vm.moid, "[LocalDS_0] placed_vm_1/placed_vm.vmdk"));
  EXPECT_NE(nullptr, disk_named(*ws, vm.moid, "[LocalDS_0] placed_vm_1/placed_vm_1.vmdk"));
  EXPECT_TRUE(file_exists(root + "placed_vm_1/placed_vm_1-flat.vmdk"));

  // Its removal takes its own folder only.
  EXPECT_TRUE(ws->delete_vm(vm.moid));
  EXPECT_FALSE(file_exists(root + "placed_vm_1/placed_vm.vmx"));
  EXPECT_TRUE(file_exists(root + "placed_vm/placed_vm.vmdk"));
  // No machine owns this folder, so the test removes it itself; otherwise a later machine of that
  // name would be moved aside as well.
  std::filesystem::remove_all(root + "placed_vm");
}

TEST(VM_Disks, Refused_Arguments)
{
  auto ws = login(vcenter());
  Placement const place = placement(*ws, "DC0_H0");
  // The uuid of a real machine, so that in the cases that use it the one bad argument is what gets
  // refused. The table keeps pointers into this string, which therefore has to outlive it.
  std::string const uuid = vm_ids(*ws, "DC0_H0_VM0").uuid;
  struct Case
  {
    WebService_Util *ws;
    const char *uuid;
    const char *datastore;
    const char *name;
    std::string line;
  };
  WebService_Util offline;
  // Each row spoils one thing. A null and an empty uuid must be refused with the same message, and
  // a well-formed but unknown uuid gets as far as the machine lookup.
  const Case cases[] = {
    {&offline, uuid.c_str(), "ds", "[ds] a.vmdk", "inited_ is false"},
    {ws.get(), nullptr, "ds", "[ds] a.vmdk", "vm_uuid is NULL or \"\""},
    {ws.get(), "", "ds", "[ds] a.vmdk", "vm_uuid is NULL or \"\""},
    {ws.get(), uuid.c_str(), nullptr, "[ds] a.vmdk", "datastore is NULL or \"\""},
    {ws.get(), uuid.c_str(), "ds", "", "name is NULL or \"\""},
    {ws.get(), "4c4c4544-0000-0000-0000-000000000404", "ds", "[ds] a.vmdk",
     "Failed to get virtual machine 4c4c4544-0000-0000-0000-000000000404 moref"},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    EXPECT_FALSE(c.ws->add_disk(c.uuid, c.datastore, c.name, "", 1000, 0, 4096, DISK_THIN_PROVISION)) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }

  Log_Capture log;
  // "vm-1" need not exist: the expected messages are about the other arguments, or about the
  // client that was not logged in.
  EXPECT_FALSE(ws->add_existing_disk("vm-1", nullptr, "[ds] a.vmdk", 1000, 0));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "datastore_moid is NULL or \"\""));
  EXPECT_FALSE(ws->add_existing_disk("vm-1", place.datastore_moid.c_str(), "", 1000, 0));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "name is NULL or \"\""));
  EXPECT_FALSE(offline.remove_disk("vm-1", 2000, 0, false));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false"));
}

// Adds drives of all kinds in one request and checks the temporary keys sent and the backing
// classes that come back.
TEST(VM_CDROMs, Added_By_Kind)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  Made_Vm const vm = make_vm(*ws, "cdrom_vm", place);
  ASSERT_NE(0, vm.sata_key);
  make_dirs(sim.datastore_dir("LocalDS_0") + "/iso");
  ASSERT_TRUE(write_file(sim.datastore_dir("LocalDS_0") + "/iso/tools.iso", "iso"));

  // Only an ISO drive needs a file and the datastore that holds it; for the other kinds both
  // fields stay at their defaults.
  auto cdrom = [&](CDROM_TYPE type, int unit) {
    VM_CDROM c;
    c.type = type;
    c.ctrl_key = vm.sata_key;
    c.unit_num = unit;
    if (type == VM_CDROM_ISO)
    {
      c.iso_file = "[LocalDS_0] iso/tools.iso";
      c.iso_ds_moid = place.datastore_moid;
    }
    return c;
  };
  // The unknown kind stands in the middle on purpose: it must be skipped without using up a key.
  // Six entries therefore give the five keys -1 to -5, and -6 must not appear.
  std::vector<VM_CDROM> const drives = {cdrom(VM_CDROM_ISO, 0),         cdrom(VM_CDROM_REMOTE_ATAPI, 1),
                                        cdrom(VM_CDROM_UNKNOW, 9),      cdrom(VM_CDROM_ATAPI, 2),
                                        cdrom(VM_CDROM_REMOTE_PASS, 3), cdrom(VM_CDROM_PASS, 4)};
  Wire_Capture wire(*ws);
  ASSERT_TRUE(ws->add_cdroms(vm.instance_uuid.c_str(), drives));
  std::vector<std::string> sent = wire.requests("ReconfigVM_Task");
  ASSERT_EQ(1u, sent.size());
  for (int key = -1; key >= -5; --key)
    EXPECT_EQ(1u, count_of(sent[0], "<ns1:key>" + std::to_string(key) + "<")) << key;
  EXPECT_EQ(0u, count_of(sent[0], "<ns1:key>-6<"));
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:useAutoDetect>true<"));

  struct Expected
  {
    int unit;
    const std::type_info *backing;
  };
  // The order of the drives above without the skipped one, so row i belongs to the i-th drive
  // made.
  const Expected expected[] = {
    {0, &typeid(ns1__VirtualCdromIsoBackingInfo)},
    {1, &typeid(ns1__VirtualCdromRemoteAtapiBackingInfo)},
    {2, &typeid(ns1__VirtualCdromAtapiBackingInfo)},
    {3, &typeid(ns1__VirtualCdromRemotePassthroughBackingInfo)},
    {4, &typeid(ns1__VirtualCdromPassthroughBackingInfo)},
  };
  std::vector<ns1__VirtualCdrom *> made;
  // Counts only drives on the SATA controller given in the request, so a drive that hangs on
  // another controller does not disturb the indexes.
  for (ns1__VirtualCdrom *drive : devices_of<ns1__VirtualCdrom>(*ws, vm.moid))
    if (drive->controllerKey != nullptr && *drive->controllerKey == vm.sata_key)
      made.push_back(drive);
  // Stops the test on any other count, which also keeps the index below within the five expected
  // rows.
  ASSERT_EQ(5u, made.size());
  for (size_t i = 0; i < made.size(); ++i)
  {
    ASSERT_NE(nullptr, made[i]->unitNumber);
    EXPECT_EQ(expected[i].unit, *made[i]->unitNumber);
    ASSERT_NE(nullptr, made[i]->backing);
    EXPECT_EQ(expected[i].backing->name(), std::string(typeid(*made[i]->backing).name()));
  }
  auto *iso = dynamic_cast<ns1__VirtualCdromIsoBackingInfo *>(made[0]->backing);
  EXPECT_EQ("[LocalDS_0] iso/tools.iso", iso->fileName);
  ASSERT_NE(nullptr, iso->datastore);
  EXPECT_EQ(place.datastore_moid, iso->datastore->__item);

  // Nothing to add still reconfigures, and waits.
  wire.clear();
  EXPECT_TRUE(ws->add_cdroms(vm.instance_uuid.c_str(), {}));
  // A list with nothing but an unknown kind comes down to an empty list: the request is still
  // sent, and the call succeeds.
  EXPECT_TRUE(ws->add_cdroms(vm.instance_uuid.c_str(), {cdrom(VM_CDROM_UNKNOW, 5)}));
  sent = wire.requests("ReconfigVM_Task");
  EXPECT_EQ(2u, sent.size());
  EXPECT_EQ(0u, count_of(sent.at(0), "deviceChange"));

  Log_Capture log;
  EXPECT_FALSE(ws->add_cdroms("4c4c4544-0000-0000-0000-000000000404", drives));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get virtual machine 4c4c4544-0000-0000-0000-000000000404 moref"));
  WebService_Util offline;
  EXPECT_FALSE(offline.add_cdroms(vm.instance_uuid.c_str(), drives));
}

// Sets one option through the API, then replaces the configuration file on disk and checks which
// of its lines a reload turns into which properties.
TEST(VM_Configuration, Extra_Option_And_Reload)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  Made_Vm const vm = make_vm(*ws, "config_vm", place);

  ASSERT_TRUE(ws->add_vm_extra_config(vm.moid, "dataSetsMgr.diskStoreFile", "[LocalDS_0] config_vm/datasets.dsf"));
  EXPECT_EQ("[LocalDS_0] config_vm/datasets.dsf", extra_config(*ws, vm.moid)["dataSetsMgr.diskStoreFile"]);

  // The host reads the edited configuration file again.
  std::string const vmx = sim.datastore_dir("LocalDS_0") + "/config_vm/config_vm.vmx";
  ASSERT_TRUE(file_exists(vmx));
  // Replaces the whole file. Each line tests something different: a plain option, a directory, a
  // memory size other than the 32 the machine was made with, and a device line.
  ASSERT_TRUE(write_file(vmx, "displayName = \"config_vm\"\n"
                              "workingDir = \"[LocalDS_0] config_vm/work\"\n"
                              "snapshot.redoNotWithParent = \"TRUE\"\n"
                              "memSize = \"128\"\n"
                              "scsi0:0.fileName = \"disk.vmdk\"\n"));
  ASSERT_TRUE(ws->reload(vm.moid));
  std::map<std::string, std::string> options = extra_config(*ws, vm.moid);
  EXPECT_EQ("TRUE", options["snapshot.redoNotWithParent"]);
  // A line that describes a device must not turn up among the extra options. The count is used
  // because reading the key with [] would insert it.
  EXPECT_EQ(0u, options.count("scsi0:0.fileName"));
  EXPECT_EQ("[LocalDS_0] config_vm/work", text_property(*ws, vm.moid, "config.files.snapshotDirectory"));
  auto *memory = dynamic_cast<xsd__int *>(property(*ws, "VirtualMachine", vm.moid, "config.hardware.memoryMB"));
  ASSERT_NE(nullptr, memory);
  EXPECT_EQ(128, memory->__item);

  Log_Capture log;
  // An unknown machine is refused by the server and logged as a failed call. An empty moid is
  // caught in the client and logged as an emergency.
  EXPECT_FALSE(ws->reload("vm-404"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call Reload")) << log.dump();
  EXPECT_FALSE(ws->reload(""));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_moid is empty")) << log.dump();
  log.clear();
  EXPECT_FALSE(ws->add_vm_extra_config("", "a", "b"));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "vm_moid is empty")) << log.dump();
  EXPECT_FALSE(ws->add_vm_extra_config("vm-404", "a", "b"));
}

// Unregisters a machine and registers it back from its file, first into a resource pool and then
// into a vApp. Identity and devices must survive, as they can come from nothing but the files.
TEST(VM_Registration, Unregistered_And_Registered_Back)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_C0_H1");
  Made_Vm const vm = make_vm(*ws, "register_vm", place);
  ASSERT_TRUE(ws->add_disk(vm.uuid.c_str(), place.datastore_moid.c_str(), "[LocalDS_0] register_vm/disk.vmdk", "",
                           vm.scsi_key, 0, 1 << 20, DISK_THIN_PROVISION));
  VM_CDROM drive;
  drive.type = VM_CDROM_ATAPI;
  drive.ctrl_key = vm.sata_key;
  drive.unit_num = 0;
  ASSERT_TRUE(ws->add_cdroms(vm.uuid.c_str(), {drive}));
  // Taken while the machine has its disk and drive, to be compared after both registrations.
  std::vector<std::string> const outline = device_outline(*ws, vm.moid);

  // Powered off first, then unregistered.
  ASSERT_TRUE(power_on(*ws, vm.moid));
  ASSERT_TRUE(ws->unregister_vm(vm.moid, true));
  EXPECT_TRUE(vm_ids(*ws, "register_vm").moid.empty());

  VM_Info info;
  info.vm_name = "register_vm";
  info.resource_pool_moid = place.pool;
  info.host_moid = place.host;
  info.folder_moid = place.folder;
  // Resets the counters, so the count below covers this registration alone.
  ASSERT_TRUE(sim.reset_call_counts());
  ASSERT_TRUE(ws->register_vm("[LocalDS_0] register_vm/register_vm.vmx", info));
  EXPECT_EQ(1, sim.call_count("RegisterVM_Task"));
  EXPECT_FALSE(info.vm_moid.empty());
  EXPECT_EQ(vm.uuid, info.vm_uuid);
  EXPECT_EQ(vm.instance_uuid, info.instance_uuid);
  // The new moid is compared with the inventory and not with the old one, because registering may
  // create a new object. The uuids above, in contrast, must be the old ones.
  EXPECT_EQ(info.vm_moid, vm_ids(*ws, "register_vm").moid);
  EXPECT_EQ(outline, device_outline(*ws, info.vm_moid));
  auto *host = dynamic_cast<ns1__ManagedObjectReference *>(property(*ws, "VirtualMachine", info.vm_moid, "runtime.host"));
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(place.host, host->__item);

  // Into a vApp, under another name.
  ASSERT_TRUE(ws->unregister_vm(info.vm_moid, false));
  VM_Info child = info;
  child.vm_name = "register_child";
  // The vApp's moid goes into the field for the resource pool. register_vm must notice this and
  // call RegisterChildVM_Task in place of RegisterVM_Task, which the two counts below confirm.
  child.resource_pool_moid = moid_of(*ws, "VirtualApp", "DC0_C0_APP0");
  ASSERT_TRUE(sim.reset_call_counts());
  ASSERT_TRUE(ws->register_vm("[LocalDS_0] register_vm/register_vm.vmx", child));
  EXPECT_EQ(1, sim.call_count("RegisterChildVM_Task"));
  EXPECT_EQ(0, sim.call_count("RegisterVM_Task"));
  EXPECT_EQ(vm.uuid, child.vm_uuid);
  auto *pool = dynamic_cast<ns1__ManagedObjectReference *>(property(*ws, "VirtualMachine", child.vm_moid, "resourcePool"));
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(child.resource_pool_moid, pool->__item);
  EXPECT_EQ(outline, device_outline(*ws, child.vm_moid));

  // A file that is not there, and a name that the folder holds already.
  Log_Capture log;
  // A copy, since register_vm writes its results into the structure it is given.
  VM_Info missing = info;
  EXPECT_FALSE(ws->register_vm("[LocalDS_0] nowhere/nowhere.vmx", missing));
  EXPECT_TRUE(log.contains(LM_ERROR, "Task is failed")) << log.dump();
  log.clear();
  VM_Info taken = info;
  // Relies on the machine registered into the vApp just above, which still holds this name.
  taken.vm_name = "register_child";
  EXPECT_FALSE(ws->register_vm("[LocalDS_0] register_vm/register_vm.vmx", taken));
  EXPECT_TRUE(log.contains(LM_ERROR, "Task is failed")) << log.dump();
}

// First the arguments that register_vm refuses, then the situations in which unregister_vm must
// leave the machine registered.
TEST(VM_Registration, Refused)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_H0");
  VM_Info complete;
  complete.vm_name = "refused";
  complete.resource_pool_moid = place.pool;
  complete.host_moid = place.host;
  complete.folder_moid = place.folder;
  struct Case
  {
    std::string path;
    // A pointer to the member to blank, so each row spoils one field of an otherwise complete
    // structure. It is null in the first row, where the path is what is missing.
    std::string VM_Info::*cleared;
    std::string line;
  };
  const Case cases[] = {
    {"", nullptr, "path is empty"},
    {"[LocalDS_0] a/a.vmx", &VM_Info::resource_pool_moid, "info.resource_pool_moid is empty"},
    {"[LocalDS_0] a/a.vmx", &VM_Info::host_moid, "info.host_moid is empty"},
    {"[LocalDS_0] a/a.vmx", &VM_Info::folder_moid, "info.folder_moid is empty"},
  };
  ASSERT_TRUE(sim.reset_call_counts());
  for (const Case &c : cases)
  {
    VM_Info info = complete;
    if (c.cleared != nullptr)
      (info.*c.cleared).clear();
    Log_Capture log;
    EXPECT_FALSE(ws->register_vm(c.path, info)) << c.line;
    EXPECT_TRUE(log.contains(LM_EMERGENCY, c.line)) << log.dump();
  }
  // All four cases must be refused before a request reaches the server.
  EXPECT_EQ(0, sim.call_count("RegisterVM_Task"));

  // A machine that stays on is not unregistered; nor one whose power-off fails.
  Made_Vm const vm = make_vm(*ws, "stays_vm", place);
  ASSERT_TRUE(power_on(*ws, vm.moid));
  Log_Capture log;
  // With false the machine is not powered off first, so the server refuses to unregister it while
  // it runs.
  EXPECT_FALSE(ws->unregister_vm(vm.moid, false));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call UnregisterVM")) << log.dump();
  ASSERT_TRUE(sim.reset_call_counts());
  // Makes the power-off itself fail. unregister_vm then has to stop: no UnregisterVM call may
  // follow, and the machine keeps its moid in the inventory.
  ASSERT_TRUE(sim.fail_with_fault("PowerOffVM_Task", 1, "refused", "InvalidState"));
  EXPECT_FALSE(ws->unregister_vm(vm.moid, true));
  EXPECT_EQ(0, sim.call_count("UnregisterVM"));
  EXPECT_EQ(vm.moid, vm_ids(*ws, "stays_vm").moid);
  EXPECT_FALSE(ws->unregister_vm("vm-404", false));

  WebService_Util offline;
  log.clear();
  EXPECT_FALSE(offline.unregister_vm(vm.moid, true));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "inited_ is false"));
}

// The same round trip without a vCenter. The machine was not turned on, so this also covers a
// request to power off first when it is off already.
TEST(VM_Registration, On_A_Standalone_Host)
{
  Vcsim_Process &sim = esx();
  auto ws = login(sim);
  Placement const place = placement(*ws, "localhost.localdomain");
  Made_Vm const vm = make_vm(*ws, "esx_registered", place);
  ASSERT_TRUE(ws->unregister_vm(vm.moid, true));
  VM_Info info;
  info.vm_name = "esx_registered";
  info.resource_pool_moid = place.pool;
  info.host_moid = place.host;
  info.folder_moid = place.folder;
  ASSERT_TRUE(ws->register_vm("[LocalDS_0] esx_registered/esx_registered.vmx", info));
  EXPECT_EQ(vm.uuid, info.vm_uuid);
  // The controller came from make_vm and is not mentioned in the registration, so finding exactly
  // one shows that the devices were read from the configuration file.
  EXPECT_EQ(1u, devices_of<ns1__ParaVirtualSCSIController>(*ws, info.vm_moid).size());
}
