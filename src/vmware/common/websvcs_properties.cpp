// WebService_Util: reading properties through the property collector.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/virtual_disk_capacity.h"
#include "vmware/common/vm_listing_properties.h"

#include "json_spirit/assign.h"
#include "json_spirit/filter.h"
#include "zolm/check_macros.h"

#include "vim25_enums.h"

#include <ace/Log_Msg.h>

#include <deque>

// Reads properties of vSphere objects through the property collector and turns the answers into
// values, states, sizes and JSON rows. Single-object reads build their filter in
// retrieve_from_object, many-object reads in Many_Objects_Filter; the filter then goes out in one
// request here or, for machine rows, through retrieve_pages. Machine readers pass each returned
// property to a VM_Listing_Properties and work from the configuration and runtime it yields.
// Results often point into answer memory that gSOAP holds, so they must be used before that memory
// is released.
bool WebService_Util::retrieve_filter(ns1__PropertyFilterSpec *filter_spec, _ns1__RetrievePropertiesResponse &res)
{
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = service_content_->propertyCollector;
  req.specSet.push_back(filter_spec);
  return retrieve_properties(&req, res);
}

// Asks for properties of start itself when traversal_path is null, or of the objects one step away
// along that path. The filter is a web of pointers to locals of this method, which works because
// the request is finished before they go out of scope.
bool WebService_Util::retrieve_from_object(ns1__ManagedObjectReference *start, const char *traversal_type,
                                           const char *traversal_path, const std::vector<Property_Paths> &wanted,
                                           _ns1__RetrievePropertiesResponse &res)
{
  ns1__TraversalSpec traversal;
  bool traversal_skip = false;
  ns1__ObjectSpec object_spec;
  object_spec.obj = start;
  // Reading through a traversal, the start object is only the way in.
  bool object_skip = traversal_path != nullptr;
  object_spec.skip = &object_skip;
  if (traversal_path != nullptr)
  {
    traversal.type = traversal_type;
    traversal.path = traversal_path;
    // False here means the objects reached by the traversal are reported, unlike the start object.
    traversal.skip = &traversal_skip;
    object_spec.selectSet.push_back(&traversal);
  }

  bool all = false;
  // Sized once up front: the filter keeps pointers to the elements, and growing the vector in the
  // loop would move them and leave those pointers dangling.
  std::vector<ns1__PropertySpec> property_specs(wanted.size());
  ns1__PropertyFilterSpec filter_spec;
  for (size_t i = 0; i < wanted.size(); ++i)
  {
    property_specs[i].type = wanted[i].type;
    property_specs[i].all = &all;
    property_specs[i].pathSet = wanted[i].paths;
    filter_spec.propSet.push_back(&property_specs[i]);
  }
  filter_spec.objectSet.push_back(&object_spec);
  return retrieve_filter(&filter_spec, res);
}

// For callers that need the value: a read that works but finds no such property counts as a
// failure here. Use read_property where the two cases must be told apart.
bool WebService_Util::get_dynamic_property(ns1__ManagedObjectReference *moref,
                                           const char *property_name, ns1__DynamicProperty &val,
                                           std::string *type)
{
  bool present = false;
  return read_property(moref, property_name, val, present, type) && present;
}

// Returns whether the read itself worked and reports in present whether the property came back
// with a value. An unset property thus gives true with present false, and val is left as it was.
bool WebService_Util::read_property(ns1__ManagedObjectReference *moref, const char *property_name,
                                    ns1__DynamicProperty &val, bool &present, std::string *type)
{
  present = false;
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(property_name, false);
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  // The reference's type is a string in the binding; an empty one is as good
  // as none.
  ZOLM_CHECK_FAIL_I_(moref->type.empty(), "moref->type", " is NULL", false);

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_from_object(moref, nullptr, nullptr, {{moref->type, {property_name}}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property %C from type %C\n"),
               property_name, moref->type.c_str()));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr || content->obj->type.empty())
      continue;
    // Filled from the answer even when the property turns out to be absent.
    if (type != nullptr)
      *type = content->obj->type;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property != nullptr && property->val != nullptr && property->name == property_name)
      {
        val.name = property->name;
        // Only the pointer is taken over; the value stays in the answer's memory, so val must not
        // be used after that is released.
        val.val = property->val;
        present = true;
        return true;
      }
    }
  }
  return true;
}

// ---- many objects at once ----

namespace
{
  // The filter of the many-object readers: one object spec per object, one
  // property spec per type in order of first appearance. vCenter is asked to
  // report objects that no longer exist instead of failing the whole read, so
  // one machine deleted meanwhile costs that machine's entry only.
  class Many_Objects_Filter
  {
  public:
    // Null references and those without a type are left out, so the filter can end up empty and
    // callers test empty() before sending it. Two machines and one host give three object specs
    // but two property specs. The references are pointed to, not copied, and must outlive the
    // filter.
    Many_Objects_Filter(const std::vector<ns1__ManagedObjectReference *> &morefs,
                        const std::vector<std::string> &paths)
    {
      for (ns1__ManagedObjectReference *moref : morefs)
      {
        if (moref == nullptr || moref->type.empty())
          continue;
        object_specs_.emplace_back();
        ns1__ObjectSpec &object_spec = object_specs_.back();
        object_spec.obj = moref;
        object_spec.skip = &skip_;
        filter_.objectSet.push_back(&object_spec);
        add_property_spec(moref->type, paths);
      }
      filter_.reportMissingObjectsInResults = &report_missing_;
    }
    // Not copyable, because filter_ points at the flags and specs inside this very object; a copy
    // would still point into the original.
    Many_Objects_Filter(const Many_Objects_Filter &) = delete;
    Many_Objects_Filter &operator=(const Many_Objects_Filter &) = delete;

    bool empty() const { return filter_.objectSet.empty(); }
    ns1__PropertyFilterSpec *spec() { return &filter_; }

  private:
    // One spec per type is enough, since it applies to every object of that type in the filter. A
    // second spec for the same type would only repeat the same paths.
    void add_property_spec(const std::string &type, const std::vector<std::string> &paths)
    {
      for (const ns1__PropertySpec &known : property_specs_)
        if (known.type == type)
          return;
      property_specs_.emplace_back();
      ns1__PropertySpec &property_spec = property_specs_.back();
      property_spec.type = type;
      property_spec.all = &all_;
      property_spec.pathSet = paths;
      filter_.propSet.push_back(&property_spec);
    }

    bool skip_ = false;
    bool all_ = false;
    bool report_missing_ = true;
    // Deques, because emplace_back leaves references to existing elements valid. With vectors, the
    // pointers already stored in filter_ would dangle as soon as the storage grew.
    std::deque<ns1__ObjectSpec> object_specs_;
    std::deque<ns1__PropertySpec> property_specs_;
    ns1__PropertyFilterSpec filter_;
  };

  // Tells whether an entry of the answer can be tied to an object; the readers skip the others,
  // having no id to file them under.
  bool has_object(const ns1__ObjectContent *content)
  {
    return content != nullptr && content->obj != nullptr && !content->obj->type.empty();
  }

  // The references named by the {"moid", "type"} objects of arr. The
  // references live in storage, which must outlive their use.
  void morefs_from_json(const json_spirit::Array &arr, bool vm_only,
                        std::deque<ns1__ManagedObjectReference> &storage,
                        std::vector<ns1__ManagedObjectReference *> &morefs)
  {
    for (const json_spirit::Object &row : arr | json_spirit::get_obj)
    {
      const std::string *moid = json_spirit::object_get_str(row, "moid");
      const std::string *type = json_spirit::object_get_str(row, "type");
      // Rows lacking either string are dropped without an error, so the caller may get fewer
      // references than rows, or none.
      if (moid == nullptr || type == nullptr)
        continue;
      if (vm_only && *type != VM_STR)
        continue;
      storage.emplace_back();
      storage.back().__item = *moid;
      storage.back().type = *type;
      // The address stays valid as storage grows, because a deque does not move its elements when
      // one is added at the end.
      morefs.push_back(&storage.back());
    }
  }

  const ns1__VirtualMachineConfigInfo *as_config(const ns1__DynamicProperty *property)
  {
    return property == nullptr ? nullptr
                               : dynamic_cast<const ns1__VirtualMachineConfigInfo *>(property->val);
  }

  const ns1__VirtualMachineRuntimeInfo *as_vm_runtime(const ns1__DynamicProperty *property)
  {
    return property == nullptr ? nullptr
                               : dynamic_cast<const ns1__VirtualMachineRuntimeInfo *>(property->val);
  }

  // Never returns null, so a state without a name becomes an empty string in the JSON.
  const char *state_text(VM_STATE_TYPE state)
  {
    const char *text = vm_state_type_to_name(state);
    return text != nullptr ? text : "";
  }
}

// Reads one property of many objects into a map keyed by object id. An object that is gone, or has
// no value for the property, simply has no entry, and the call still succeeds; vm_destroyed relies
// on this. The map is added to, not cleared, and its pointers lead into the answer's memory.
bool WebService_Util::get_dynamic_property(const std::vector<ns1__ManagedObjectReference *> &morefs,
                                           const char *property_name,
                                           std::map<std::string, ns1__DynamicProperty *> &result)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(property_name, false);

  Many_Objects_Filter filter(morefs, std::vector<std::string>{property_name});
  // With no usable reference there is nothing to ask for: success, no request, and result
  // untouched.
  if (filter.empty())
    return true;
  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(filter.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property %C.\n"), property_name));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (!has_object(content))
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property != nullptr && property->val != nullptr && property->name == property_name)
      {
        result[content->obj->__item] = property;
        break;
      }
    }
  }
  return true;
}

// Like the reader of one property, but collects a list per object. Each list follows the order of
// the answer and leaves out properties without a value, so find an entry by its name, not by its
// position in properties_name.
bool WebService_Util::get_dynamic_property(
  const std::vector<ns1__ManagedObjectReference *> &morefs, const std::vector<std::string> &properties_name,
  std::map<std::string, std::vector<ns1__DynamicProperty *>> &result)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  Many_Objects_Filter filter(morefs, properties_name);
  if (filter.empty())
    return true;
  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(filter.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic properties.\n")));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (!has_object(content))
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
      if (property != nullptr && property->val != nullptr)
        result[content->obj->__item].push_back(property);
  }
  return true;
}

// The paged form of the many-object read. The handler runs once per page, and pages after the
// first are freed when it returns, so it must copy what it wants to keep. A later page can fail
// after earlier ones were handled, so a false return does not mean the handler never ran.
bool WebService_Util::retrieve_objects_pages(const std::vector<ns1__ManagedObjectReference *> &morefs,
                                             const std::vector<std::string> &paths, const Page_Handler &handle)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  Many_Objects_Filter filter(morefs, paths);
  if (filter.empty())
    return true;
  return retrieve_pages(filter.spec(), handle);
}

// ---- batch readers for the management interface ----

bool WebService_Util::get_managed_objects_parent_type_and_moid(const json_spirit::Array &arr,
                                                               json_spirit::Array &res)
{
  // Holds the references that morefs points at, so it has to live until the read is done.
  std::deque<ns1__ManagedObjectReference> storage;
  std::vector<ns1__ManagedObjectReference *> morefs;
  morefs_from_json(arr, false, storage, morefs);
  if (morefs.empty())
    return true;

  std::map<std::string, ns1__DynamicProperty *> parents;
  if (!get_dynamic_property(morefs, "parent", parents))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property parent.\n")));
    return false;
  }
  res.clear();
  // Rows come out in order of id, not in the order of arr. Objects without a parent have no entry
  // in the map and so get no row.
  for (const auto &entry : parents)
  {
    auto *parent = dynamic_cast<const ns1__ManagedObjectReference *>(entry.second->val);
    if (parent == nullptr || parent->type.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid parent type, moid is %C.\n"), entry.first.c_str()));
      // One unusable parent fails the whole call. By then res has been cleared and may hold the
      // rows made so far, so it counts only when the call returns true.
      return false;
    }
    res.push_back(json_spirit::Object_Maker()("moid", entry.first)("parent_type", parent->type)(
      "parent_moid", parent->__item));
  }
  return true;
}

bool WebService_Util::get_managed_objects_name(const json_spirit::Array &arr, json_spirit::Array &res)
{
  std::deque<ns1__ManagedObjectReference> storage;
  std::vector<ns1__ManagedObjectReference *> morefs;
  morefs_from_json(arr, false, storage, morefs);
  if (morefs.empty())
    return true;

  std::map<std::string, ns1__DynamicProperty *> names;
  if (!get_dynamic_property(morefs, "name", names))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property name.\n")));
    return false;
  }
  res.clear();
  for (const auto &entry : names)
  {
    auto *name = dynamic_cast<const xsd__string *>(entry.second->val);
    // A name of an unexpected type gives a row with an empty name instead of failing the batch,
    // unlike the parent reader.
    res.push_back(json_spirit::Object_Maker()("moid", entry.first)("name", name != nullptr ? name->__item : ""));
  }
  return true;
}

// Shared body of the machine listings: it picks the machines out of arr, reads the paths page by
// page and lets fill add the fields of each row after the id. Rows collect in a map, so they come
// out sorted by id, and a machine listed twice gives one row. Since res is replaced only after the
// last page, a failed read leaves it unchanged.
bool WebService_Util::get_vm_rows(const json_spirit::Array &arr, const std::vector<std::string> &paths,
                                  const char *failure, const VM_Row_Filler &fill, json_spirit::Array &res)
{
  std::deque<ns1__ManagedObjectReference> storage;
  std::vector<ns1__ManagedObjectReference *> morefs;
  morefs_from_json(arr, true, storage, morefs);
  if (morefs.empty())
    return true;

  // Only the paths the rows are built from, page by page.
  std::map<std::string, json_spirit::Object> rows;
  auto add_rows = [&rows, &fill](std::vector<ns1__ObjectContent *> &contents) {
    for (ns1__ObjectContent *content : contents)
    {
      if (!has_object(content))
        continue;
      // Made afresh for each machine so that no property carries over from the one before. It is
      // used up within the page, while the memory behind its properties is still there.
      VM_Listing_Properties vm;
      for (ns1__DynamicProperty *property : content->propSet)
        if (property != nullptr)
          vm.take(*property);
      // A machine without a configuration gets no row.
      if (vm.config() == nullptr)
        continue;
      json_spirit::Object row;
      json_spirit::insert(row)("moid", content->obj->__item);
      // The row must get values of its own here, not pointers into the page. The configuration was
      // checked just above, so fill may use vm.config() without a test.
      fill(vm, row);
      rows[content->obj->__item] = std::move(row);
    }
  };
  if (!retrieve_objects_pages(morefs, paths, add_rows))
  {
    // The text is used directly as the log format, so callers must pass one without percent
    // directives.
    ACE_ERROR((LM_ERROR, failure));
    return false;
  }
  res.clear();
  for (auto &row : rows)
    res.push_back(std::move(row.second));
  return true;
}

bool WebService_Util::get_vms_info(const json_spirit::Array &arr, json_spirit::Array &res)
{
  auto fill = [](const VM_Listing_Properties &vm, json_spirit::Object &row) {
    const ns1__VirtualMachineConfigInfo *config = vm.config();
    // Stays abnormal only for a machine that is no template and came back without runtime
    // information; the single-machine get_vm_state reports that same case as unknown.
    VM_STATE_TYPE state = VM_STATE_ABNORMAL;
    // Tested before the runtime state, because a template also has a power state and would
    // otherwise be listed as a powered-off machine.
    if (config->template_)
      state = VM_STATE_TEMPLATE;
    else if (vm.runtime() != nullptr)
      state = get_vm_state(vm.runtime());
    json_spirit::insert(row)("size", calc_disks_size(config))("state", state_text(state));
    json_spirit::insert(row)("vm_uuid", config->uuid);
    if (config->instanceUuid != nullptr)
      json_spirit::insert(row)("instance_uuid", *config->instanceUuid);
  };
  std::vector<std::string> const paths =
    VM_Listing_Properties::join({&VM_Listing_Properties::config_paths(), &VM_Listing_Properties::runtime_paths()});
  return get_vm_rows(arr, paths, "Failed to get VMs dynamic property config.\n", fill, res);
}

bool WebService_Util::get_vms_instance_uuid(const json_spirit::Array &arr, json_spirit::Array &res)
{
  auto fill = [](const VM_Listing_Properties &vm, json_spirit::Object &row) {
    // A machine without an instance UUID still gets its row, holding the id only.
    if (vm.config()->instanceUuid != nullptr)
      json_spirit::insert(row)("instance_uuid", *vm.config()->instanceUuid);
  };
  return get_vm_rows(arr, VM_Listing_Properties::uuid_paths(), "Failed to get dynamic property config.\n", fill,
                     res);
}

// ---- small readers shared by the inventory and machine members ----

bool WebService_Util::read_vm_properties(ns1__ManagedObjectReference *moref, const std::vector<std::string> &paths,
                                         VM_Listing_Properties &vm)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  _ns1__RetrievePropertiesResponse res;
  // A reference without a type is read as a virtual machine, where read_property would refuse it.
  if (!retrieve_from_object(moref, nullptr, nullptr, {{moref->type.empty() ? VM_STR : moref->type, paths}}, res))
    return false;
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (!has_object(content))
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
      if (property != nullptr)
        vm.take(*property);
  }
  // True means only that the request worked. The machine may have returned nothing, so callers
  // must still check vm.config() for null.
  return true;
}

bool WebService_Util::get_vm_uuids(ns1__ManagedObjectReference *moref, std::string &uuid,
                                   std::string &instance_uuid)
{
  VM_Listing_Properties vm;
  const ns1__VirtualMachineConfigInfo *config = nullptr;
  if (read_vm_properties(moref, VM_Listing_Properties::uuid_paths(), vm))
    config = vm.config();
  if (config == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property config.\n")));
    return false;
  }
  uuid = config->uuid;
  // Left as it was when the machine has none, so a caller that reuses the string should clear it
  // first.
  if (config->instanceUuid != nullptr)
    instance_uuid = *config->instanceUuid;
  return true;
}

VM_STATE_TYPE WebService_Util::get_vm_state(ns1__ManagedObjectReference *moref)
{
  // The template mark and the runtime state in one request.
  static const std::vector<std::string> paths =
    VM_Listing_Properties::join({&VM_Listing_Properties::uuid_paths(), &VM_Listing_Properties::runtime_paths()});
  // Built once, on the first call. It has to come after paths, which the lambda copies before
  // adding the template flag.
  static const std::vector<std::string> with_template = [] {
    std::vector<std::string> all = paths;
    all.push_back("config.template");
    return all;
  }();
  VM_Listing_Properties vm;
  // A failed read and a machine without a configuration both end as unknown, so this result does
  // not say that the machine is missing.
  if (!read_vm_properties(moref, with_template, vm) || vm.config() == nullptr)
    return VM_STATE_UNKNOWN;
  if (vm.config()->template_)
    return VM_STATE_TEMPLATE;
  return get_vm_state(vm.runtime());
}

// The connection is judged before the power state, since the power state of a machine that is not
// connected may be out of date. A disconnected machine last seen powered on is therefore abnormal,
// not powered on.
VM_STATE_TYPE WebService_Util::get_vm_state(const ns1__VirtualMachineRuntimeInfo *runtime_info)
{
  if (runtime_info == nullptr)
    return VM_STATE_UNKNOWN;
  if (runtime_info->connectionState != ns1__VirtualMachineConnectionState__connected)
    return VM_STATE_ABNORMAL;
  if (runtime_info->powerState == ns1__VirtualMachinePowerState__poweredOff)
    return VM_STATE_POWEROFF;
  if (runtime_info->powerState == ns1__VirtualMachinePowerState__poweredOn)
    return VM_STATE_POWERON;
  if (runtime_info->powerState == ns1__VirtualMachinePowerState__suspended)
    return VM_STATE_SUSPENDED;
  return VM_STATE_UNKNOWN;
}

// Looks at the connection only; the power state of the host plays no part, and a connection state
// outside the three tested here gives unknown.
HOST_STATE_TYPE WebService_Util::get_host_state(const ns1__HostRuntimeInfo *runtime_info)
{
  if (runtime_info == nullptr)
    return HOST_STATE_UNKNOWN;
  if (runtime_info->connectionState == ns1__HostSystemConnectionState__connected)
    return HOST_STATE_CONNECTED;
  if (runtime_info->connectionState == ns1__HostSystemConnectionState__notResponding)
    return HOST_STATE_UNRESPONSIVE;
  if (runtime_info->connectionState == ns1__HostSystemConnectionState__disconnected)
    return HOST_STATE_DISCONNECTED;
  return HOST_STATE_UNKNOWN;
}

// Takes two reads: the machine's runtime for its host reference, then the name of that host. Both
// outputs are set only at the end, so on failure they keep their old values.
bool WebService_Util::get_vm_host_name(ns1__ManagedObjectReference *moref, std::string &host_name,
                                       std::string &host_moid)
{
  ns1__DynamicProperty runtime_property;
  if (!get_dynamic_property(moref, "runtime", runtime_property))
    return false;
  const ns1__VirtualMachineRuntimeInfo *runtime = as_vm_runtime(&runtime_property);
  if (runtime == nullptr || runtime->host == nullptr)
    return false;
  ns1__DynamicProperty name_property;
  if (!get_dynamic_property(runtime->host, "name", name_property))
    return false;
  auto *name = dynamic_cast<const xsd__string *>(name_property.val);
  if (name == nullptr)
    return false;
  // The host reference belongs to the first answer and is used after the second request, so the
  // memory of the first must not be freed between the two reads.
  host_moid = runtime->host->__item;
  host_name = name->__item;
  return true;
}

// Adds up the capacity of the disks whose backing is a flat version 2 file or a raw device
// mapping; others are logged and count as zero. With two flat disks and one of another file
// backing, the sum covers the two. A null or hardware-less configuration gives 0, the same as a
// machine without disks.
uint64_t WebService_Util::calc_disks_size(const ns1__VirtualMachineConfigInfo *configuration)
{
  if (configuration == nullptr || configuration->hardware == nullptr)
    return 0;
  uint64_t size = 0;
  for (const ns1__VirtualDevice *device : configuration->hardware->device)
  {
    // The cast gives null both for a null entry and for a device that is no disk, such as a
    // network card, so one test skips both.
    auto *disk = dynamic_cast<const ns1__VirtualDisk *>(device);
    if (disk == nullptr || disk->backing == nullptr)
      continue;
    auto *file_backing = dynamic_cast<const ns1__VirtualDeviceFileBackingInfo *>(disk->backing);
    if (file_backing == nullptr)
    {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Skipping virtual disk, device key is %d"), disk->key));
      continue;
    }
    if (dynamic_cast<const ns1__VirtualDiskFlatVer2BackingInfo *>(file_backing) == nullptr &&
        dynamic_cast<const ns1__VirtualDiskRawDiskMappingVer1BackingInfo *>(file_backing) == nullptr)
    {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Skipping virtual disk, device key is %d, unknown virtual disk backing type\n"),
                 disk->key));
      continue;
    }
    size += virtual_disk_capacity(*disk);
  }
  return size;
}
