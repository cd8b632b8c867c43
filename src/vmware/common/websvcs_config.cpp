// WebService_Util: a machine as its configuration describes it: its summary,
// its host, its disks and the datastore paths of its files.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/utils.h"
#include "vmware/common/virtual_disk_capacity.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <map>

namespace
{
  // Snapshot chains are a few dozen deltas at most; a longer one is a broken answer.
  const int MAX_PARENT_DEPTH = 1024;

  // Compared letter for letter with the file types in the machine's layout, so neither spelling
  // nor case may change.
  const char KIND_CONFIG[] = "config";
  const char KIND_NVRAM[] = "nvram";
  const char KIND_DISK_DESCRIPTOR[] = "diskDescriptor";
  const char KIND_DATASET_STORE[] = "dataSetsDiskModeStore";

  // Null both for a property without a value and for a value of another type, so callers need one
  // test only.
  ns1__ManagedObjectReference *as_moref(const ns1__DynamicProperty &property)
  {
    return dynamic_cast<ns1__ManagedObjectReference *>(property.val);
  }

  // Only these two disk backings are read; other file backings are skipped.
  bool is_flat_backing(const ns1__VirtualDeviceBackingInfo *backing)
  {
    // Compares the exact type, which is what allows get_disk_info to static_cast the backing
    // afterwards. The pointer must not be null.
    return backing->soap_type() == SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo;
  }

  bool is_rdm_backing(const ns1__VirtualDeviceBackingInfo *backing)
  {
    return backing->soap_type() == SOAP_TYPE_ns1__VirtualDiskRawDiskMappingVer1BackingInfo;
  }

  // The controller key and unit number are optional in the answer; when absent, info keeps the
  // values it was created with.
  void fill_common(const ns1__VirtualDisk &disk, VM_Disk_Info &info)
  {
    info.disk_key = disk.key;
    if (disk.controllerKey != nullptr)
      info.disk_ctrl_key = *disk.controllerKey;
    if (disk.unitNumber != nullptr)
      info.disk_unit_number = *disk.unitNumber;
    info.disk_size = virtual_disk_capacity(disk);
  }

  // A template because both backing types carry these fields under the same names. The change id,
  // uuid and datastore may be missing and are then left alone.
  template <typename Backing>
  void fill_backing_ids(const Backing &backing, VM_Disk_Info &info)
  {
    info.disk_name = backing.fileName;
    if (backing.changeId != nullptr)
      info.change_id = *backing.changeId;
    if (backing.uuid != nullptr)
      info.disk_uuid = *backing.uuid;
    if (backing.datastore != nullptr)
      info.datastore_moid = backing.datastore->__item;
  }

  // Thin provisioning is tested first and wins over eager zeroing; a disk with neither flag set
  // counts as plain zeroed thick.
  void fill_flat(const ns1__VirtualDiskFlatVer2BackingInfo &backing, VM_Disk_Info &info)
  {
    fill_backing_ids(backing, info);
    if (backing.thinProvisioned != nullptr && *backing.thinProvisioned)
      info.disk_delta_flag = DISK_THIN_PROVISION;
    else if (backing.eagerlyScrub != nullptr && *backing.eagerlyScrub)
      info.disk_delta_flag = DISK_EAGER_ZEROED_THICK;
    else
      info.disk_delta_flag = DISK_ZEROED_THICK;
    const ns1__VirtualDiskFlatVer2BackingInfo *base = &backing;
    // Follows the parents down to the disk that has none: from web-000002.vmdk over
    // web-000001.vmdk to web.vmdk takes two steps. A disk without a parent is its own base. The
    // limit ends the walk even if the chain never does.
    for (int depth = 0; base->parent != nullptr && depth < MAX_PARENT_DEPTH; ++depth)
      base = base->parent;
    info.base_disk_name = base->fileName;
  }

  // Sets no base_disk_name, and leaves info.rdm alone when the compatibility mode is missing or is
  // neither of the two texts.
  void fill_rdm(const ns1__VirtualDiskRawDiskMappingVer1BackingInfo &backing, VM_Disk_Info &info)
  {
    fill_backing_ids(backing, info);
    info.disk_delta_flag = DISK_ZEROED_THICK;
    if (backing.compatibilityMode != nullptr && *backing.compatibilityMode == "physicalMode")
      info.rdm = RDM_PHYSICAL;
    else if (backing.compatibilityMode != nullptr && *backing.compatibilityMode == "virtualMode")
      info.rdm = RDM_VIRTUAL;
    if (backing.lunUuid != nullptr)
      info.lun_uuid = *backing.lunUuid;
  }
}

// The match is exact and case-sensitive; any other text, the empty one included, gives
// DISK_MODE_UNKNOWN.
DISK_MODE WebService_Util::get_disk_mode(const std::string &mode)
{
  static const struct
  {
    const char *text;
    DISK_MODE mode;
  } modes[] = {
      {"persistent", DISK_MODE_PERSIS},
      {"independent_persistent", DISK_MODE_INDEP_PERSIS},
      {"independent_nonpersistent", DISK_MODE_INDEP_NON_PERSIS},
      {"nonpersistent", DISK_MODE_NON_PERSIS},
      {"undoable", DISK_MODE_UNDOABLE},
      {"append", DISK_MODE_APPEND},
  };
  for (const auto &entry : modes)
  {
    if (mode == entry.text)
      return entry.mode;
  }
  return DISK_MODE_UNKNOWN;
}

// config is set only on success and then points at the object inside the answer, not at a copy.
bool WebService_Util::get_config_info(const char *vm_uuid, ns1__VirtualMachineConfigInfo *&config)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(vm_moref, "config", property))
    return false;
  ns1__VirtualMachineConfigInfo *value = dynamic_cast<ns1__VirtualMachineConfigInfo *>(property.val);
  if (value == nullptr)
    return false;
  config = value;
  return true;
}

namespace
{
  // What get_vm_info reads of the machine itself, in one request.
  const std::vector<std::string> &vm_info_paths()
  {
    // get_vm_info looks these names up again as literal text, so a path changed or dropped here
    // silently leaves its field in VM_Info unset.
    static const std::vector<std::string> paths{
      "name", "parent", "parentVApp", "resourcePool", "config.uuid", "config.instanceUuid", "config.template",
      "config.version", "config.guestId", "config.hardware.numCPU", "config.hardware.memoryMB",
      "config.hardware.numCoresPerSocket", "config.firmware", "config.files.vmPathName", "runtime.host",
      "runtime.connectionState", "runtime.powerState"};
    return paths;
  }

  // Accepts null, so the result of find_property can be passed straight in. The pointer returned
  // leads into the property and is valid only as long as that is.
  const std::string *text_of(const ns1__DynamicProperty *property)
  {
    auto *text = property != nullptr ? dynamic_cast<const xsd__string *>(property->val) : nullptr;
    return text != nullptr ? &text->__item : nullptr;
  }

  const int *int_of(const ns1__DynamicProperty *property)
  {
    auto *number = property != nullptr ? dynamic_cast<const xsd__int *>(property->val) : nullptr;
    return number != nullptr ? &number->__item : nullptr;
  }

  // Entries without a value are passed over, so a non-null result always has one. get_vm_info
  // relies on this when it takes a parentVApp entry as proof of a vApp.
  const ns1__DynamicProperty *find_property(const std::vector<ns1__DynamicProperty *> &properties,
                                            const std::string &name)
  {
    for (const ns1__DynamicProperty *property : properties)
      if (property != nullptr && property->val != nullptr && property->name == name)
        return property;
    return nullptr;
  }
}

// Fails only when the machine, its properties or its configuration cannot be had. A missing folder
// or pool is logged, other missing values are passed over, and the result is still true. On
// failure info may already be partly filled.
bool WebService_Util::get_vm_info(const char *vm_uuid, VM_Info &info)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  info.vm_moid = vm_moref->__item;

  // The machine's own properties in one request, those of its pool and host
  // in a second.
  std::map<std::string, std::vector<ns1__DynamicProperty *>> answered;
  if (!get_dynamic_property(std::vector<ns1__ManagedObjectReference *>{vm_moref}, vm_info_paths(), answered))
    return false;
  // If the answer leaves the machine out, operator[] makes an empty list here instead of failing.
  const std::vector<ns1__DynamicProperty *> &vm = answered[vm_moref->__item];
  VM_Listing_Properties listing;
  // The listing gathers the separate properties into configuration and runtime objects; the fields
  // not taken from those are read from the list directly below.
  for (ns1__DynamicProperty *property : vm)
    if (property != nullptr)
      listing.take(*property);
  const ns1__VirtualMachineConfigInfo *config = listing.config();
  if (config == nullptr)
    return false;
  if (config->instanceUuid != nullptr)
    info.instance_uuid = *config->instanceUuid;
  info.vm_uuid = config->uuid;
  if (const std::string *version = text_of(find_property(vm, "config.version")))
    info.version = *version;
  if (const std::string *guest = text_of(find_property(vm, "config.guestId")))
    info.guestos_id = *guest;
  if (const int *cpus = int_of(find_property(vm, "config.hardware.numCPU")))
    info.cpu_num = static_cast<unsigned int>(*cpus);
  if (const int *memory = int_of(find_property(vm, "config.hardware.memoryMB")))
    info.memory_size = static_cast<unsigned int>(*memory);
  if (const int *cores = int_of(find_property(vm, "config.hardware.numCoresPerSocket")))
    info.cpu_cores_per_socket = static_cast<unsigned int>(*cores);
  if (const std::string *firmware = text_of(find_property(vm, "config.firmware")))
    info.firmware = *firmware;
  if (const std::string *path = text_of(find_property(vm, "config.files.vmPathName")))
    info.datastore = get_datastore_name(*path);

  // A machine of a vApp sits in the folder of its outermost vApp.
  const ns1__DynamicProperty *parent = find_property(vm, "parent");
  ns1__ManagedObjectReference *folder = parent != nullptr ? as_moref(*parent) : nullptr;
  bool const in_vapp = find_property(vm, "parentVApp") != nullptr;
  // The condition is true when the folder could not be found in either case. For a machine in a
  // vApp, get_vm_folder has already filled folder_moid while the condition was tested, so only the
  // other case is left to store below.
  if (in_vapp ? !get_vm_folder(vm_moref, info.folder_moid) : folder == nullptr)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM(%C)'s folder\n"), vm_uuid));
  else if (!in_vapp)
    info.folder_moid = folder->__item;

  // A template is reported as such whatever its runtime state says.
  info.power_state = config->template_ ? VM_STATE_TEMPLATE : get_vm_state(listing.runtime());
  if (const ns1__DynamicProperty *name = find_property(vm, "name"))
    if (const std::string *text = text_of(name))
      info.vm_name = *text;

  const ns1__DynamicProperty *pool_property = find_property(vm, "resourcePool");
  ns1__ManagedObjectReference *pool = pool_property != nullptr ? as_moref(*pool_property) : nullptr;
  if (pool == nullptr)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM(%C)'s resource pool\n"), vm_uuid));
  else
    info.resource_pool_moid = pool->__item;
  // A machine may come back without a host; read_pool_and_host then asks for the pool alone.
  ns1__ManagedObjectReference *host = listing.runtime() != nullptr ? listing.runtime()->host : nullptr;
  read_pool_and_host(pool, host, info);
  return true;
}

// Adds names and versions as far as they can be had. It reports no failure: whatever is not
// answered stays unset in info, and get_vm_info succeeds regardless.
void WebService_Util::read_pool_and_host(ns1__ManagedObjectReference *pool, ns1__ManagedObjectReference *host,
                                         VM_Info &info)
{
  // One request, one property spec per type.
  std::vector<ns1__ObjectSpec> object_specs(2);
  // Both vectors get their full size at once because filter_spec stores pointers to their
  // elements; growing them later would leave those pointers dangling.
  std::vector<ns1__PropertySpec> property_specs(2);
  // The specifications point at these two flags, so they must live until retrieve_filter has
  // returned.
  bool skip = false;
  bool all = false;
  ns1__PropertyFilterSpec filter_spec;
  size_t used = 0;
  // used counts the slots filled, not the loop rounds: without a pool, the host takes slot 0 and
  // no empty specification is sent.
  for (ns1__ManagedObjectReference *moref : {pool, host})
  {
    if (moref == nullptr || moref->type.empty())
      continue;
    object_specs[used].obj = moref;
    object_specs[used].skip = &skip;
    property_specs[used].type = moref->type;
    property_specs[used].all = &all;
    property_specs[used].pathSet = {"name"};
    // Told apart by pointer, since pool and host share this loop; only the host has a version and
    // a hardware uuid to ask for.
    if (moref == host)
    {
      property_specs[used].pathSet.push_back("summary.config.product.apiVersion");
      property_specs[used].pathSet.push_back("summary.hardware.uuid");
    }
    filter_spec.objectSet.push_back(&object_specs[used]);
    filter_spec.propSet.push_back(&property_specs[used]);
    ++used;
  }
  if (used == 0)
    return;
  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(&filter_spec, res))
    return;
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    // The order of the answers is not relied on. An object counts as the host only when both id
    // and type agree, and anything else is taken as the pool.
    bool const is_host = host != nullptr && content->obj->__item == host->__item && content->obj->type == host->type;
    const std::string *name = text_of(find_property(content->propSet, "name"));
    if (!is_host)
    {
      if (name != nullptr)
        info.resource_pool_name = *name;
      continue;
    }
    // The host's id is stored only together with its name, so host_moid stays unset when the name
    // is missing.
    if (name != nullptr)
    {
      info.host_name = *name;
      info.host_moid = host->__item;
    }
    if (const std::string *api = text_of(find_property(content->propSet, "summary.config.product.apiVersion")))
      info.host_version.parse(api->c_str());
    if (const std::string *uuid = text_of(find_property(content->propSet, "summary.hardware.uuid")))
      info.host_uuid = *uuid;
  }
}

// folder is written only on success. get_vm_info uses this for machines in a vApp and reads the
// parent of the others itself.
bool WebService_Util::get_vm_folder(ns1__ManagedObjectReference *moref, std::string &folder)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(moref, false);

  // A machine of a vApp sits in the folder of its outermost vApp.
  ns1__ManagedObjectReference *vapp = get_root_vapp_from_vm(moref);
  ns1__DynamicProperty property;
  // The outermost vApp is needed because nested ones have no parentFolder. A vApp keeps its folder
  // under that name, a machine under "parent".
  bool const read = vapp != nullptr ? get_dynamic_property(vapp, "parentFolder", property)
                                    : get_dynamic_property(moref, "parent", property);
  ns1__ManagedObjectReference *parent = read ? as_moref(property) : nullptr;
  if (parent == nullptr)
    return false;
  folder = parent->__item;
  return true;
}

// Takes two requests: the runtime state names the host, and the host then gives its summary. A
// machine without a host fails here. On a summary of the wrong type, summary is set to null.
bool WebService_Util::get_vm_host_summary(ns1__ManagedObjectReference *vm_moref, ns1__HostListSummary *&summary)
{
  ns1__DynamicProperty runtime_property;
  if (!get_dynamic_property(vm_moref, "runtime", runtime_property))
    return false;
  ns1__VirtualMachineRuntimeInfo *runtime = dynamic_cast<ns1__VirtualMachineRuntimeInfo *>(runtime_property.val);
  if (runtime == nullptr || runtime->host == nullptr)
    return false;
  ns1__DynamicProperty summary_property;
  if (!get_dynamic_property(runtime->host, "summary", summary_property))
    return false;
  summary = dynamic_cast<ns1__HostListSummary *>(summary_property.val);
  return summary != nullptr;
}

// The version is that of the host's API, not of the machine. Text that cannot be parsed makes the
// call fail through the result of parse.
bool WebService_Util::get_vm_host_version(const char *vm_uuid, VM_Version &version)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  ns1__HostListSummary *summary = nullptr;
  if (!get_vm_host_summary(vm_moref, summary))
    return false;
  if (summary->config == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get host basic config information\n")));
    return false;
  }
  if (summary->config->product == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get host system information\n")));
    return false;
  }
  return version.parse(summary->config->product->apiVersion.c_str());
}

// True vouches for uuid only: the result of the name look-up is not tested, and name and moid may
// be filled even when the call then fails.
bool WebService_Util::get_host_info(const char *vm_uuid, std::string &uuid, std::string &name, std::string &moid)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  get_vm_host_name(vm_moref, name, moid);
  ns1__HostListSummary *summary = nullptr;
  if (!get_vm_host_summary(vm_moref, summary))
    return false;
  if (summary->hardware == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get host basic hardware information\n")));
    return false;
  }
  uuid = summary->hardware->uuid;
  return true;
}

bool WebService_Util::get_disk_info(const char *vm_uuid, int snap_id, std::vector<VM_Disk_Info> &disks)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  // A snapshot's own configuration holds the disks as they were when it was
  // taken, with the change ids of that moment.
  ns1__ManagedObjectReference *moref = nullptr;
  // A snap_id of 0 stands for the machine itself as it is now.
  bool const resolved = snap_id == 0 ? get_vm_moref(vm_uuid, moref) : get_snapshot_moref(vm_uuid, snap_id, moref);
  if (!resolved)
    return false;
  return get_disk_info(moref, disks);
}

// Serves machines and snapshots alike, because both keep their configuration in a property called
// "config". A value of another type becomes null in the cast and is refused by the next overload.
bool WebService_Util::get_disk_info(ns1__ManagedObjectReference *moref, std::vector<VM_Disk_Info> &disks)
{
  ZOLM_RETURN_VAL_IF_NULL(moref, false);

  ns1__DynamicProperty property;
  if (!get_dynamic_property(moref, "config", property))
    return false;
  return get_disk_info(dynamic_cast<ns1__VirtualMachineConfigInfo *>(property.val), disks);
}

// Appends to disks without clearing it, so start with an empty vector. Disks with an unsupported
// backing are logged and skipped, and the result is still true; the list may thus be shorter than
// the machine's own.
bool WebService_Util::get_disk_info(ns1__VirtualMachineConfigInfo *config, std::vector<VM_Disk_Info> &disks)
{
  if (config == nullptr || !inited_ || config->hardware == nullptr)
    return false;
  for (ns1__VirtualDevice *device : config->hardware->device)
  {
    // Exactly a virtual disk: the answer's own type, not a subclass.
    if (device == nullptr || device->soap_type() != SOAP_TYPE_ns1__VirtualDisk || device->backing == nullptr)
      continue;
    const ns1__VirtualDisk &disk = *static_cast<ns1__VirtualDisk *>(device);
    // Disks not backed by a file are dropped here; of those that are, the exact type tests below
    // let two kinds through.
    if (dynamic_cast<ns1__VirtualDeviceFileBackingInfo *>(disk.backing) == nullptr)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping virtual disk, device key is %d"), disk.key));
      continue;
    }
    VM_Disk_Info info;
    fill_common(disk, info);
    if (is_flat_backing(disk.backing))
    {
      const auto &backing = *static_cast<ns1__VirtualDiskFlatVer2BackingInfo *>(disk.backing);
      fill_flat(backing, info);
      info.mode = get_disk_mode(backing.diskMode);
    }
    else if (is_rdm_backing(disk.backing))
    {
      const auto &backing = *static_cast<ns1__VirtualDiskRawDiskMappingVer1BackingInfo *>(disk.backing);
      fill_rdm(backing, info);
      // The mode is optional for a raw mapping, unlike for a flat disk, hence the test before it
      // is read.
      if (backing.diskMode != nullptr)
        info.mode = get_disk_mode(*backing.diskMode);
    }
    else
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping virtual disk, device key is %d, unknown virtual disk backing type\n"),
                 disk.key));
      continue;
    }
    disks.push_back(info);
  }
  return true;
}

// Finds the disk at one place on one controller, for example unit 1 of the controller with key
// 1000. Any file backing will do, so it can find disks that get_disk_info skips. disk_name and key
// stay untouched when nothing matches.
bool WebService_Util::get_disk_info_from_controller(const char *vm_uuid, int ctrl_key, int unit_num,
                                                    std::string &disk_name, int &key)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__VirtualMachineConfigInfo *config = nullptr;
  if (!get_config_info(vm_uuid, config) || config->hardware == nullptr)
    return false;

  bool matched = false;
  for (ns1__VirtualDevice *device : config->hardware->device)
  {
    if (device == nullptr || device->soap_type() != SOAP_TYPE_ns1__VirtualDisk)
      continue;
    auto *backing = dynamic_cast<ns1__VirtualDeviceFileBackingInfo *>(device->backing);
    // The null tests must come first, since both keys are optional and are dereferenced in the
    // same condition.
    if (backing == nullptr || device->controllerKey == nullptr || device->unitNumber == nullptr ||
        *device->controllerKey != ctrl_key || *device->unitNumber != unit_num)
      continue;
    key = device->key;
    disk_name = backing->fileName;
    // The loop runs on after a match, so if two disks claimed the same place the later one would
    // be reported.
    matched = true;
  }
  return matched;
}

// Lists the files of one kind in the order the server gives them. No such file is a success with
// an empty list. kind must not be null, as it is compared with a std::string.
bool WebService_Util::get_file_layout(const char *vm_uuid, const char *kind, std::vector<std::string> &paths)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  paths.clear();
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(vm_moref, "layoutEx", property))
    return false;
  ns1__VirtualMachineFileLayoutEx *layout = dynamic_cast<ns1__VirtualMachineFileLayoutEx *>(property.val);
  if (layout == nullptr)
    return false;
  for (ns1__VirtualMachineFileLayoutExFileInfo *file : layout->file)
  {
    if (file != nullptr && file->type == kind)
      paths.push_back(file->name);
  }
  return true;
}

// Takes the first file when there are several, and treats none as failure, leaving path as it was.
bool WebService_Util::get_file_layout(const char *vm_uuid, const char *kind, std::string &path)
{
  std::vector<std::string> paths;
  if (!get_file_layout(vm_uuid, kind, paths) || paths.empty())
    return false;
  path = paths.front();
  return true;
}

// Yields a datastore path such as "[ds1] web/web.vmx", the form that VMX_Transfer::init takes
// apart.
bool WebService_Util::get_config_path(const char *vm_uuid, std::string &path)
{
  return get_file_layout(vm_uuid, KIND_CONFIG, path);
}

bool WebService_Util::get_nvram_path(const char *vm_uuid, std::string &path)
{
  return get_file_layout(vm_uuid, KIND_NVRAM, path);
}

// False does not always mean an error: a machine that has no file of this kind gives the same
// result. This goes for the configuration and nvram paths too.
bool WebService_Util::get_dataset_path(const char *vm_uuid, std::string &path)
{
  return get_file_layout(vm_uuid, KIND_DATASET_STORE, path);
}

// Unlike the list look-up it calls, this one fails when no descriptor is found, so true guarantees
// at least one path.
bool WebService_Util::get_disk_desc_path(const char *vm_uuid, std::vector<std::string> &paths)
{
  return get_file_layout(vm_uuid, KIND_DISK_DESCRIPTOR, paths) && !paths.empty();
}
