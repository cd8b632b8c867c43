// WebService_Util: creating and registering machines, adding and removing
// their disks and CD-ROM drives, extra configuration, reloading and
// unregistering.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/extract.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>

namespace
{
  // These type names are written into references and also compared with the types the server
  // reports in is_in_vapp, so they must match vSphere's own spelling exactly.
  const char RESOURCE_POOL_STR[] = "ResourcePool";
  const char VAPP_STR[] = "VirtualApp";
  const char FOLDER_STR[] = "Folder";
  const char ANNOTATION[] = "VirtualMachine Annotation";

  // A parent chain longer than this is not an inventory (vApps nest a few deep).
  const int MAX_POOL_DEPTH = 64;

  // Overwrites both halves of a reference the caller owns. The id alone does not identify an
  // object in a request, because the type goes out with it.
  void set_moref(ns1__ManagedObjectReference &moref, const char *type, const std::string &value)
  {
    moref.type = type;
    moref.__item = value;
  }

  // The objects of one request that are made for it in the proxy's SOAP context
  // live as long as its answers; the texts they point to live here until the
  // call has been sent.
  class Request_Texts
  {
  public:
    // Stores a copy, so a temporary such as "[" + name + "]" may be passed in. The returned
    // pointer survives later calls because a std::list does not move its elements; a vector would
    // leave earlier pointers dangling when it grew.
    std::string *add(const std::string &text)
    {
      texts_.push_back(text);
      return &texts_.back();
    }

  private:
    std::list<std::string> texts_;
  };

  // The controller device of a controller type; null for types that add none.
  ns1__VirtualController *new_controller(struct soap *soap, CONTROLLER_TYPE type, bool &known)
  {
    // Null has two meanings here, and known tells them apart. False means the type is not in the
    // list and create_vm leaves the controller out; true with a null result means the allocation
    // failed and create_vm gives up.
    known = true;
    switch (type)
    {
    case VM_CTRL_LSI:
      return soap_new_ns1__VirtualLsiLogicController(soap);
    case VM_CTRL_LSI_SAS:
      return soap_new_ns1__VirtualLsiLogicSASController(soap);
    case VM_CTRL_V_SCSI:
      return soap_new_ns1__VirtualSCSIController(soap);
    case VM_CTRL_BUS_LOGIC:
      return soap_new_ns1__VirtualBusLogicController(soap);
    case VM_CTRL_P_SCSI:
      return soap_new_ns1__ParaVirtualSCSIController(soap);
    case VM_CTRL_SATA:
      return soap_new_ns1__VirtualSATAController(soap);
    case VM_CTRL_AHCI_SATA:
      return soap_new_ns1__VirtualAHCIController(soap);
    case VM_CTRL_NVME:
      return soap_new_ns1__VirtualNVMEController(soap);
    default:
      known = false;
      return nullptr;
    }
  }

  // Follows the same contract as new_controller: known is false for a type that is not listed, and
  // a null result with known true means memory ran out.
  ns1__VirtualEthernetCard *new_network_adapter(struct soap *soap, NETWORK_TYPE type, bool &known)
  {
    known = true;
    switch (type)
    {
    case VM_NIC_E1000:
      return soap_new_ns1__VirtualE1000(soap);
    case VM_NIC_E1000E:
      return soap_new_ns1__VirtualE1000e(soap);
    case VM_NIC_PCNET32:
      return soap_new_ns1__VirtualPCNet32(soap);
    case VM_NIC_SRIOV:
      return soap_new_ns1__VirtualSriovEthernetCard(soap);
    case VM_NIC_VMXNET:
      return soap_new_ns1__VirtualVmxnet(soap);
    case VM_NIC_VMXNET3:
      return soap_new_ns1__VirtualVmxnet3(soap);
    default:
      known = false;
      return nullptr;
    }
  }

  // The adapter's backing; null with known false for a backing type that
  // leaves the adapter out, null with known true when memory ran out.
  ns1__VirtualDeviceBackingInfo *new_network_backing(struct soap *soap, const VM_Network &network,
                                                     Request_Texts &texts, bool &known)
  {
    known = true;
    if (network.backing_type == VM_NIC_BACKING_NETWORK)
    {
      // A standard network is addressed by its name alone, so no reference object has to be built
      // for it.
      ns1__VirtualEthernetCardNetworkBackingInfo *backing = soap_new_ns1__VirtualEthernetCardNetworkBackingInfo(soap);
      if (backing != nullptr)
        backing->deviceName = network.name;
      return backing;
    }
    if (network.backing_type == VM_NIC_BACKING_SWITCH)
    {
      ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo *backing =
          soap_new_ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo(soap);
      // A distributed switch port is addressed by the switch's uuid and the port group's key. Both
      // objects are allocated before the check; if only one succeeded, it stays with the SOAP
      // context, so nothing is freed here.
      ns1__DistributedVirtualSwitchPortConnection *port = soap_new_ns1__DistributedVirtualSwitchPortConnection(soap);
      if (backing == nullptr || port == nullptr)
        return nullptr;
      port->switchUuid = network.switch_uuid;
      // portgroupKey is a pointer, unlike switchUuid, so its text has to live in texts until the
      // request is sent.
      port->portgroupKey = texts.add(network.port_group_key);
      backing->port = port;
      return backing;
    }
    known = false;
    return nullptr;
  }

  // Builds the backing of one drive. Known false tells add_cdroms to skip the drive, while null
  // with known true means memory ran out, as in the two functions for controllers and adapters.
  ns1__VirtualDeviceBackingInfo *new_cdrom_backing(struct soap *soap, const VM_CDROM &cdrom, bool &known)
  {
    known = true;
    switch (cdrom.type)
    {
    case VM_CDROM_ISO:
    {
      ns1__VirtualCdromIsoBackingInfo *backing = soap_new_ns1__VirtualCdromIsoBackingInfo(soap);
      ns1__ManagedObjectReference *datastore = soap_new_ns1__ManagedObjectReference(soap);
      if (backing == nullptr || datastore == nullptr)
        return nullptr;
      backing->fileName = cdrom.iso_file;
      // The ISO's datastore is named by its managed object id, separately from the path in
      // fileName.
      set_moref(*datastore, DATASTORE_STR, cdrom.iso_ds_moid);
      backing->datastore = datastore;
      return backing;
    }
    case VM_CDROM_REMOTE_ATAPI:
      return soap_new_ns1__VirtualCdromRemoteAtapiBackingInfo(soap);
    case VM_CDROM_ATAPI:
    {
      ns1__VirtualCdromAtapiBackingInfo *backing = soap_new_ns1__VirtualCdromAtapiBackingInfo(soap);
      // useAutoDetect is a pointer, so the flag is allocated in the SOAP context. A local bool
      // would be gone before add_cdroms sends the request.
      bool *auto_detect = soap_new_bool(soap);
      if (backing == nullptr || auto_detect == nullptr)
        return nullptr;
      *auto_detect = true;
      backing->useAutoDetect = auto_detect;
      return backing;
    }
    case VM_CDROM_REMOTE_PASS:
      return soap_new_ns1__VirtualCdromRemotePassthroughBackingInfo(soap);
    case VM_CDROM_PASS:
      return soap_new_ns1__VirtualCdromPassthroughBackingInfo(soap);
    default:
      known = false;
      return nullptr;
    }
  }

  // An "add" change without file operation for the device.
  ns1__VirtualDeviceConfigSpec *new_add_change(struct soap *soap, ns1__VirtualDevice *device, Request_Texts &texts)
  {
    ns1__VirtualDeviceConfigSpec *change = soap_new_ns1__VirtualDeviceConfigSpec(soap);
    if (change == nullptr)
      return nullptr;
    // The operation is held by pointer too, so each change gets its own copy of the word in texts.
    // The caller must keep texts alive until the call has been sent.
    change->operation = texts.add(ns1__VirtualDeviceConfigSpecOperation__add);
    change->device = device;
    return change;
  }

  // A flat disk file on a datastore, at a controller slot. Its parts point at
  // each other and at the caller's slot numbers, so it stays where it is made.
  struct Flat_Disk
  {
    // The slot numbers are taken by reference because the disk stores their addresses. Passing
    // variables that end before the request is sent would leave controllerKey and unitNumber
    // dangling; the callers here pass their own parameters, which last until the wait is over.
    Flat_Disk(const std::string &datastore_moid, const char *name, int &ctrl_key, int &unit_num)
    {
      set_moref(datastore, DATASTORE_STR, datastore_moid);
      backing.fileName = name;
      backing.diskMode = ns1__VirtualDiskMode__persistent;
      backing.datastore = &datastore;
      // The disk is the only device in its request and no other device refers to it, so it needs
      // no distinct temporary key such as create_vm hands out.
      disk.key = 0;
      disk.controllerKey = &ctrl_key;
      disk.unitNumber = &unit_num;
      disk.backing = &backing;
    }
    Flat_Disk(const Flat_Disk &) = delete;
    Flat_Disk &operator=(const Flat_Disk &) = delete;

    ns1__ManagedObjectReference datastore;
    ns1__VirtualDiskFlatVer2BackingInfo backing;
    ns1__VirtualDisk disk;
  };

  // A configuration change of one device; file_operation may be null.
  struct One_Device_Change
  {
    // Links the operation texts, the change and the spec so that a caller only has to pass on
    // &spec. The device is not owned and must outlive this object.
    One_Device_Change(const char *operation_name, const char *file_operation_name, ns1__VirtualDevice *device)
      : operation(operation_name)
    {
      change.operation = &operation;
      // Without a file operation the pointer stays unset, so the request changes the machine's
      // device list and asks for nothing to be done to the disk file. An empty text would be sent
      // as an operation instead.
      if (file_operation_name != nullptr)
      {
        file_operation = file_operation_name;
        change.fileOperation = &file_operation;
      }
      change.device = device;
      spec.deviceChange.push_back(&change);
    }
    One_Device_Change(const One_Device_Change &) = delete;
    One_Device_Change &operator=(const One_Device_Change &) = delete;

    std::string operation, file_operation;
    ns1__VirtualDeviceConfigSpec change;
    ns1__VirtualMachineConfigSpec spec;
  };

  // Lets a caller set errno and return false in one statement. Objects already allocated for the
  // request need no clean-up there, as they belong to the SOAP context.
  bool out_of_memory()
  {
    errno = ENOMEM;
    return false;
  }
}

bool WebService_Util::reconfig_vm_and_wait(ns1__ManagedObjectReference *vm_moref, ns1__VirtualMachineConfigSpec *spec)
{
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = vm_moref;
  req.spec = spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  // The first call only starts a task on the server, and its success does not mean the change was
  // made. The wait is skipped when the task could not be started, since there is then no task to
  // wait for.
  return reconfig_vm_task(&req, res) && wait_for_task(res.returnval);
}

// Same as above for callers that have only the machine's id. The reference can live on the stack
// because the call does not return before the wait is over.
bool WebService_Util::reconfig_vm_and_wait(const std::string &vm_moid, ns1__VirtualMachineConfigSpec *spec)
{
  ns1__ManagedObjectReference vm_moref;
  set_moref(vm_moref, VM_STR, vm_moid);
  return reconfig_vm_and_wait(&vm_moref, spec);
}

// Builds the whole specification first, then finds the pool, sends one creation request, waits for
// its task and reads the new ids from it. The specification holds pointers to locals of this
// function, so those must stay in scope until the request is sent. An empty
// info.resource_pool_moid is filled in for the caller.
bool WebService_Util::create_vm(VM_Info &info, const std::vector<VM_Controller> &controllers,
                                const std::vector<VM_Network> &networks, std::string &vm_uuid,
                                std::string &instance_uuid, std::string &vm_moid,
                                const std::map<std::string, std::string> &extra_config)
{
  if (!inited_)
    return false;
  ACE_DEBUG((LM_DEBUG,
             ACE_TEXT("VM info:\nname: %C, uuid: %C, instance_uuid: %C, datastore: %C, memory: %Q, cpu: %d, version: %C, ")
                 ACE_TEXT("guestos_id: %C, firmware: %C, pool: %C, folder: %C, host_moid: %C\n"),
             info.vm_name.c_str(), info.vm_uuid.c_str(), info.instance_uuid.c_str(), info.datastore.c_str(),
             static_cast<ACE_UINT64>(info.memory_size), static_cast<int>(info.cpu_num), info.version.c_str(),
             info.guestos_id.c_str(), info.firmware.c_str(), info.resource_pool_moid.c_str(), info.folder_moid.c_str(),
             info.host_moid.c_str()));
  if (info.folder_moid.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VM %C, missing params\n"), info.vm_name.c_str()));
    return false;
  }

  struct soap *soap = vim_->soap;
  Request_Texts texts;
  ns1__VirtualMachineConfigSpec spec;
  spec.name = texts.add(info.vm_name);
  // Empty ids are left unset, so the server assigns them instead of receiving an empty text.
  if (!info.vm_uuid.empty())
    spec.uuid = texts.add(info.vm_uuid);
  if (!info.instance_uuid.empty())
    spec.instanceUuid = texts.add(info.instance_uuid);
  spec.annotation = texts.add(ANNOTATION);
  ns1__VirtualMachineFileInfo files;
  // info.datastore is a name here, not an id: "ds1" becomes "[ds1]". With no path after the
  // brackets, the server picks the machine's directory.
  files.vmPathName = texts.add("[" + info.datastore + "]");
  spec.files = &files;
  // The value is passed on without conversion, so memory_size must already be in MiB. The local
  // exists because the specification takes an address.
  LONG64 memory = info.memory_size;
  spec.memoryMB = &memory;
  int cpus = static_cast<int>(info.cpu_num);
  spec.numCPUs = &cpus;
  // Zero means the caller gave no value; the field is then left out and the server decides.
  int cores_per_socket = static_cast<int>(info.cpu_cores_per_socket);
  if (cores_per_socket != 0)
    spec.numCoresPerSocket = &cores_per_socket;
  if (!info.version.empty())
    spec.version = texts.add(info.version);
  spec.guestId = texts.add(info.guestos_id);
  spec.firmware = texts.add(info.firmware);
  // Both vectors get their final size before the loop, because the specification keeps the
  // addresses of their elements. Growing them with push_back could move the elements and leave
  // those pointers dangling.
  std::vector<xsd__string> option_texts(extra_config.size());
  std::vector<ns1__OptionValue> options(extra_config.size());
  size_t option = 0;
  for (const std::map<std::string, std::string>::value_type &item : extra_config)
  {
    option_texts[option].__item = item.second;
    options[option].key = item.first;
    options[option].value = &option_texts[option];
    spec.extraConfig.push_back(&options[option]);
    ++option;
  }

  // Controllers first, then adapters, on one count of temporary keys.
  int key = -1;
  // New devices carry negative temporary keys, which must differ within one request. A type that
  // is not known uses none: LSI, an unknown type and NVMe give -1 and -2, and the first adapter
  // then gets -3.
  for (const VM_Controller &controller : controllers)
  {
    bool known = false;
    ns1__VirtualController *device = new_controller(soap, controller.type, known);
    if (!known)
      continue;
    if (device == nullptr)
      return out_of_memory();
    device->key = key--;
    device->busNumber = controller.bus_num;
    // sharedBus exists only in the SCSI classes. The static_cast checks nothing at run time, so
    // is_SCSI may hold only for types that new_controller builds as a class derived from
    // VirtualSCSIController.
    if (is_SCSI(controller.type))
      static_cast<ns1__VirtualSCSIController *>(device)->sharedBus = ns1__VirtualSCSISharing__noSharing;
    ns1__VirtualDeviceConfigSpec *change = new_add_change(soap, device, texts);
    if (change == nullptr)
      return out_of_memory();
    spec.deviceChange.push_back(change);
  }
  for (const VM_Network &network : networks)
  {
    bool known = false;
    ns1__VirtualEthernetCard *adapter = new_network_adapter(soap, network.type, known);
    if (!known)
      continue;
    if (adapter == nullptr)
      return out_of_memory();
    adapter->key = key--;
    ns1__VirtualDeviceBackingInfo *backing = new_network_backing(soap, network, texts, known);
    // An adapter with an unknown backing type is dropped and the machine is created without it.
    // Its key is already used up, which leaves a gap, for example -3 followed by -5; the keys only
    // have to be distinct.
    if (!known)
      continue;
    if (backing == nullptr)
      return out_of_memory();
    adapter->backing = backing;
    // The address is sent only together with its type. If either is empty, both are left out and
    // the server chooses the address.
    if (!network.mac_type.empty() && !network.mac.empty())
    {
      adapter->addressType = texts.add(network.mac_type);
      adapter->macAddress = texts.add(network.mac);
    }
    ns1__VirtualDeviceConfigSpec *change = new_add_change(soap, adapter, texts);
    if (change == nullptr)
      return out_of_memory();
    spec.deviceChange.push_back(change);
  }

  if (info.resource_pool_moid.empty())
  {
    json_spirit::Array pools;
    // The default is taken only when the host yields exactly one pool. With none or several there
    // is no clear choice, and creation fails before anything is sent.
    if (!get_resource_pool(HOST_STR, info.host_moid, pools) || pools.size() != 1)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get root ResourcePool from host %C\n"), info.host_moid.c_str()));
      return false;
    }
    try
    {
      std::string name, moid;
      json_spirit::extract_or_throw(pools[0].get_obj())("name", name)("moid", moid);
      // Written back to info, so the references below use it and the caller learns which pool was
      // chosen.
      info.resource_pool_moid = moid;
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("VM %C use default ResourcePool %C\n"), info.vm_name.c_str(), name.c_str()));
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get root ResourcePool from host %C, %C\n"), info.host_moid.c_str(),
                 e.what()));
      return false;
    }
  }

  ns1__ManagedObjectReference pool, folder, host;
  set_moref(pool, RESOURCE_POOL_STR, info.resource_pool_moid);
  set_moref(folder, FOLDER_STR, info.folder_moid);
  set_moref(host, HOST_STR, info.host_moid);
  // Without a host id the host is omitted from the request, and the choice of host is left to the
  // server.
  ns1__ManagedObjectReference *target_host = info.host_moid.empty() ? nullptr : &host;

  ns1__ManagedObjectReference *task = nullptr;
  // A vApp's machines are created through the pool itself, and the folder is not sent. Elsewhere
  // the folder creates the machine and the pool is an argument.
  if (is_in_vapp(info.resource_pool_moid))
  {
    ns1__CreateChildVMRequestType req;
    req._USCOREthis = &pool;
    req.config = &spec;
    req.host = target_host;
    _ns1__CreateChildVM_USCORETaskResponse res;
    if (!create_child_vm_task(&req, res))
      return false;
    // Only the pointer leaves this block, while res ends with it. The task reference itself lives
    // in the SOAP context, where gSOAP puts the objects it reads.
    task = res.returnval;
  }
  else
  {
    ns1__CreateVMRequestType req;
    req._USCOREthis = &folder;
    req.config = &spec;
    req.pool = &pool;
    req.host = target_host;
    _ns1__CreateVM_USCORETaskResponse res;
    if (!create_vm_task(&req, res))
      return false;
    task = res.returnval;
  }
  if (!wait_for_task(task))
    return false;
  return get_vm_uuids_from_task(task, vm_uuid, instance_uuid, vm_moid);
}

// Climbs from the pool through its parents until it meets a vApp. A pool inside a vApp reports
// ResourcePool in the first round and its parent reports VirtualApp in the second, giving true. An
// ordinary chain ends at the compute resource, giving false. A failed parent lookup also gives
// false, so callers then take the folder route.
bool WebService_Util::is_in_vapp(const std::string &pool_moid)
{
  if (pool_moid.empty())
    return false;
  ns1__ManagedObjectReference start;
  set_moref(start, RESOURCE_POOL_STR, pool_moid);
  ns1__ManagedObjectReference *current = &start;
  for (int depth = 0; depth < MAX_POOL_DEPTH; ++depth)
  {
    // Ends the climb at the first object that is neither a pool nor a vApp. Null comes from the
    // cast below, when the parent property held no reference.
    if (current == nullptr || (current->type != RESOURCE_POOL_STR && current->type != VAPP_STR))
      return false;
    // The server reports the object's own type, also for a pool named by
    // the "ResourcePool" supertype.
    ns1__DynamicProperty name;
    std::string reported_type;
    // The name itself is not used; the property is read to obtain the reported type. If the read
    // fails the climb goes on, because the parent may still be readable.
    if (get_dynamic_property(current, "name", name, &reported_type) && reported_type == VAPP_STR)
      return true;
    ns1__DynamicProperty parent;
    if (!get_dynamic_property(current, "parent", parent))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get parent from %C\n"), current->__item.c_str()));
      return false;
    }
    current = dynamic_cast<ns1__ManagedObjectReference *>(parent.val);
  }
  return false;
}

// Registers a machine whose files already exist at path. Unlike create_vm, it looks up no default
// pool and requires pool, host and folder. On success the ids in info are overwritten with those
// the server reports.
bool WebService_Util::register_vm(std::string path, VM_Info &info)
{
  ZOLM_RETURN_VAL_IF_EMPTY(path, false);
  ZOLM_RETURN_VAL_IF_EMPTY(info.resource_pool_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(info.host_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(info.folder_moid, false);
  ACE_DEBUG((LM_DEBUG,
             ACE_TEXT("VM info:\nname: %C, uuid: %C, datastore: %C, memory: %Q, cpu: %d, version: %C, guestos_id: %C, ")
                 ACE_TEXT("firmware: %C, pool: %C, folder: %C, host: %C\n"),
             info.vm_name.c_str(), info.vm_uuid.c_str(), info.datastore.c_str(),
             static_cast<ACE_UINT64>(info.memory_size), static_cast<int>(info.cpu_num), info.version.c_str(),
             info.guestos_id.c_str(), info.firmware.c_str(), info.resource_pool_moid.c_str(), info.folder_moid.c_str(),
             info.host_moid.c_str()));

  ns1__ManagedObjectReference pool, folder, host;
  set_moref(pool, RESOURCE_POOL_STR, info.resource_pool_moid);
  set_moref(folder, FOLDER_STR, info.folder_moid);
  set_moref(host, HOST_STR, info.host_moid);
  std::string name = info.vm_name;

  ns1__ManagedObjectReference *task = nullptr;
  if (is_in_vapp(info.resource_pool_moid))
  {
    ns1__RegisterChildVMRequestType req;
    req._USCOREthis = &pool;
    req.path = path;
    req.name = &name;
    req.host = &host;
    _ns1__RegisterChildVM_USCORETaskResponse res;
    if (!register_child_vm_task(&req, res))
      return false;
    task = res.returnval;
  }
  else
  {
    ns1__RegisterVMRequestType req;
    req._USCOREthis = &folder;
    req.path = path;
    req.name = &name;
    // Registered as a machine rather than a template, which is why a pool has to go with the
    // request.
    req.asTemplate = false;
    req.pool = &pool;
    req.host = &host;
    _ns1__RegisterVM_USCORETaskResponse res;
    if (!register_vm_task(&req, res))
      return false;
    task = res.returnval;
  }
  if (!wait_for_task(task))
    return false;
  return get_vm_uuids_from_task(task, info.vm_uuid, info.instance_uuid, info.vm_moid);
}

bool WebService_Util::add_disk(const char *vm_uuid, const char *datastore, const char *name, std::string disk_uuid,
                               int ctrl_key, int unit_num, uint64_t size, DISK_DELTA_FLAG flag)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(datastore, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(name, false);
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref, nullptr, true))
    return false;

  // datastore is used as a managed object id, unlike info.datastore in create_vm, which is a name.
  Flat_Disk flat(datastore, name, ctrl_key, unit_num);
  if (!disk_uuid.empty())
    flat.backing.uuid = &disk_uuid;
  // The two flags are never both true. Thin gives true and false, eager zeroing gives false and
  // true, and any other flag gives two false values, which is a thick disk zeroed on first write.
  bool thin = flag == DISK_THIN_PROVISION;
  bool eagerly_scrub = flag == DISK_EAGER_ZEROED_THICK;
  flat.backing.thinProvisioned = &thin;
  flat.backing.eagerlyScrub = &eagerly_scrub;
  // The exact size: the KiB value alone would cut a disk that is not a whole
  // number of KiB; endpoints that know only KiB read that one.
  LONG64 bytes = static_cast<LONG64>(size);
  flat.disk.capacityInBytes = &bytes;
  // The shift rounds down: a size of 1536 bytes is sent as 1536 in capacityInBytes but as 1 here.
  flat.disk.capacityInKB = static_cast<LONG64>(size >> 10);
  One_Device_Change change(ns1__VirtualDeviceConfigSpecOperation__add,
                           ns1__VirtualDeviceConfigSpecFileOperation__create, &flat.disk);
  return reconfig_vm_and_wait(vm_moref, &change.spec);
}

bool WebService_Util::add_existing_disk(std::string vm_moid, const char *datastore_moid, const char *name,
                                        int ctrl_key, int unit_num)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(datastore_moid, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(name, false);

  Flat_Disk flat(datastore_moid, name, ctrl_key, unit_num);
  // capacityInKB is a plain value and not a pointer, so it cannot be left unset. The disk file
  // already exists and has its own size.
  flat.disk.capacityInKB = 0;
  // No file operation is given, because "create" would ask for a new file instead of attaching the
  // existing one.
  One_Device_Change change(ns1__VirtualDeviceConfigSpecOperation__add, nullptr, &flat.disk);
  return reconfig_vm_and_wait(vm_moid, &change.spec);
}

// The device is found by its key, so no backing or file name is needed. A ctrl_key of 0 means the
// controller is not stated. With delete_file false the disk is only detached and its file stays on
// the datastore.
bool WebService_Util::remove_disk(const std::string &vm_moid, int key, int ctrl_key, bool delete_file)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__VirtualDisk disk;
  disk.key = key;
  if (ctrl_key != 0)
    disk.controllerKey = &ctrl_key;

  One_Device_Change change(ns1__VirtualDeviceConfigSpecOperation__remove,
                           delete_file ? ns1__VirtualDeviceConfigSpecFileOperation__destroy : nullptr, &disk);
  return reconfig_vm_and_wait(vm_moid, &change.spec);
}

// Adds all drives in one reconfiguration, so there is one task to wait for. Drives of an unknown
// type are skipped; if none is left, the request is still sent, without device changes.
bool WebService_Util::add_cdroms(const char *instance_uuid, const std::vector<VM_CDROM> &cd_roms)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(instance_uuid, vm_moref, nullptr, true))
    return false;

  struct soap *soap = vim_->soap;
  Request_Texts texts;
  ns1__VirtualMachineConfigSpec spec;
  int key = -1;
  for (const VM_CDROM &cdrom : cd_roms)
  {
    bool known = false;
    ns1__VirtualDeviceBackingInfo *backing = new_cdrom_backing(soap, cdrom, known);
    if (!known)
      continue;
    ns1__VirtualCdrom *drive = soap_new_ns1__VirtualCdrom(soap);
    // Each drive needs its own pair of numbers at a lasting address. Variables local to the loop
    // body would end with the round, before the request is sent after the loop.
    int *controller_key = soap_new_int(soap);
    int *unit_number = soap_new_int(soap);
    if (backing == nullptr || drive == nullptr || controller_key == nullptr || unit_number == nullptr)
      return out_of_memory();
    drive->key = key--;
    *controller_key = cdrom.ctrl_key;
    *unit_number = cdrom.unit_num;
    drive->controllerKey = controller_key;
    drive->unitNumber = unit_number;
    drive->backing = backing;
    ns1__VirtualDeviceConfigSpec *change = new_add_change(soap, drive, texts);
    if (change == nullptr)
      return out_of_memory();
    spec.deviceChange.push_back(change);
  }
  return reconfig_vm_and_wait(vm_moref, &spec);
}

bool WebService_Util::add_vm_extra_config(std::string vm_moid, std::string key, std::string value)
{
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  // The option's value is a pointer to a general type, so the text is wrapped in xsd__string,
  // which tells the server it is a string. The wrapper and the option stay on the stack until the
  // wait is over.
  xsd__string text;
  text.__item = value;
  ns1__OptionValue option;
  option.key = key;
  option.value = &text;
  ns1__VirtualMachineConfigSpec spec;
  spec.extraConfig.push_back(&option);
  return reconfig_vm_and_wait(vm_moid, &spec);
}

// Reads the option for all machines with one property request. A machine without the key gets no
// entry in values, and entries already there are kept unless overwritten, so a true result does
// not mean that every machine has a value.
bool WebService_Util::get_vms_extra_config(const std::vector<std::string> &vm_moids, const std::string &key,
                                           std::map<std::string, std::string> &values)
{
  if (vm_moids.empty())
    return true;
  // Sized in advance because morefs keeps the addresses of its elements.
  std::vector<ns1__ManagedObjectReference> refs(vm_moids.size());
  std::vector<ns1__ManagedObjectReference *> morefs;
  for (size_t i = 0; i < vm_moids.size(); ++i)
  {
    set_moref(refs[i], VM_STR, vm_moids[i]);
    morefs.push_back(&refs[i]);
  }
  std::map<std::string, ns1__DynamicProperty *> found;
  if (!get_dynamic_property(morefs, "config.extraConfig", found))
    return false;
  for (const std::map<std::string, ns1__DynamicProperty *>::value_type &item : found)
  {
    const ns1__ArrayOfOptionValue *options =
      item.second != nullptr ? dynamic_cast<const ns1__ArrayOfOptionValue *>(item.second->val) : nullptr;
    if (options == nullptr)
      continue;
    for (const ns1__OptionValue *option : options->OptionValue)
    {
      if (option == nullptr || option->key != key)
        continue;
      // A value that is not a string fails the cast and is skipped. If a machine lists the key
      // more than once, the last string wins.
      const xsd__string *text = dynamic_cast<const xsd__string *>(option->value);
      if (text != nullptr)
        values[item.first] = text->__item;
    }
  }
  return true;
}

bool WebService_Util::reload(std::string vm_moid)
{
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  ns1__ManagedObjectReference vm_moref;
  set_moref(vm_moref, VM_STR, vm_moid);
  ns1__ReloadRequestType req;
  req._USCOREthis = &vm_moref;
  _ns1__ReloadResponse res;
  // Calls the overload that takes a request and a response, not this method again. The server
  // answers directly, so there is no task to wait for.
  return reload(&req, res);
}

bool WebService_Util::unregister_vm(std::string vm_moid, bool poweroff)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  // vSphere refuses to unregister a running machine, so the power-off comes first and a failure
  // there ends the call. With poweroff false the request is sent whatever the power state.
  if (poweroff && !power_vm(vm_moid, false))
    return false;
  ns1__ManagedObjectReference vm_moref;
  set_moref(vm_moref, VM_STR, vm_moid);
  ns1__UnregisterVMRequestType req;
  req._USCOREthis = &vm_moref;
  _ns1__UnregisterVMResponse res;
  // Removes the machine from the inventory only; its files stay on the datastore and can be
  // registered again with register_vm.
  return unregister_vm(&req, res);
}
