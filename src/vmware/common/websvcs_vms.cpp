// WebService_Util: finding a machine by uuid, and listing machines.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/name_filter.h"
#include "json_spirit/assign.h"
#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"

#include "vim25_enums.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <set>

namespace
{
  // vApps nest a few levels at most; a longer chain is a broken answer.
  const int MAX_VAPP_DEPTH = 64;

  const ns1__VirtualMachineConfigInfo *as_config(const xsd__anyType *value)
  {
    return dynamic_cast<const ns1__VirtualMachineConfigInfo *>(value);
  }

  // A state without a name becomes an empty string, so a row is never built from a null pointer.
  const char *state_text(VM_STATE_TYPE state)
  {
    const char *text = vm_state_type_to_name(state);
    return text != nullptr ? text : "";
  }

  // Counts a negative size as 0. A plain cast would turn -1 into 18446744073709551615 and swamp
  // the sums in add_storage.
  uint64_t non_negative(LONG64 value)
  {
    return value > 0 ? static_cast<uint64_t>(value) : 0;
  }

  const std::vector<std::string> NAME_PATH{"name"};
}

// Hides the difference between a machine that is not there and a search that failed: both come
// back as false, as does a duplicated uuid. Code that must tell a failed search apart calls
// find_vm_moref.
bool WebService_Util::get_vm_moref(const char *uuid, ns1__ManagedObjectReference *&moref, int *count,
                                   bool logging)
{
  bool call_failed = false;
  return find_vm_moref(uuid, moref, count, logging, call_failed);
}

// True means one single match in the search index, or a match among the templates when the index
// gave none. count is written only when several machines match, so the caller sets it to 0 first.
// call_failed is reset here and ends up true only if the lookup itself broke down, not when it
// found nothing.
bool WebService_Util::find_vm_moref(const char *uuid, ns1__ManagedObjectReference *&moref, int *count,
                                    bool logging, bool &call_failed)
{
  call_failed = false;
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  // Instance uuids first: a machine's instance uuid may equal another
  // machine's BIOS uuid (a restored copy keeps the BIOS uuid, not the
  // instance uuid), and the instance uuid is the one vCenter keeps unique.
  std::vector<ns1__ManagedObjectReference *> found;
  if (service_content_->searchIndex != nullptr)
  {
    // The BIOS pass runs only when the instance pass found nothing. If a uuid is the instance uuid
    // of A and the BIOS uuid of B, the first pass finds A, the loop ends, and B neither wins nor
    // counts as a duplicate.
    for (bool by_instance_uuid : {true, false})
    {
      ns1__FindAllByUuidRequestType req;
      req._USCOREthis = service_content_->searchIndex;
      req.datacenter = nullptr;
      req.uuid = uuid;
      req.vmSearch = true;
      req.instanceUuid = &by_instance_uuid;
      _ns1__FindAllByUuidResponse res;
      // A search that failed tells nothing: the machine may well exist.
      if (!find_all_by_uuid(&req, res))
      {
        call_failed = true;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to look up virtual machine %C: the search by uuid failed\n"), uuid));
        return false;
      }
      for (ns1__ManagedObjectReference *ref : res.returnval)
        if (ref != nullptr)
          found.push_back(ref);
      if (!found.empty())
        break;
    }
  }

  if (found.empty())
  {
    // The search index does not know templates on every version.
    if (scan_templates(uuid, moref, call_failed))
      return true;
    if (call_failed)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to look up virtual machine %C: the template scan failed\n"), uuid));
      return false;
    }
    if (logging)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get virtual machine %C moref\n"), uuid));
    return false;
  }
  // Two machines with one uuid give no way to pick the right one, so moref is left alone and
  // count, here 2, lets check_uuid_conflict report a conflict instead of a missing machine.
  if (found.size() > 1)
  {
    if (logging)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find VM, uuid %C is duplicated.\n"), uuid));
    if (count != nullptr)
      *count = static_cast<int>(found.size());
    return false;
  }
  moref = found.front();
  return true;
}

bool WebService_Util::find_template_by_uuid(const char *uuid, ns1__ManagedObjectReference *&moref)
{
  bool call_failed = false;
  return scan_templates(uuid, moref, call_failed);
}

// Reads the machines under the root folder page by page and keeps the moid of the first template
// whose BIOS or instance uuid equals uuid as exact text. A scan that breaks off returns false with
// call_failed set; one that ends without a match returns false with it clear.
bool WebService_Util::scan_templates(const char *uuid, ns1__ManagedObjectReference *&moref, bool &call_failed)
{
  call_failed = false;
  if (!inited_ || uuid == nullptr)
    return false;
  ns1__ManagedObjectReference *view = make_container_view(service_content_->rootFolder, VM_STR);
  if (view == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create container view.\n")));
    call_failed = true;
    return false;
  }
  // Set up only once the view exists; from here on each return path destroys it.
  auto destroy = make_deleter([&] { destroy_container_view(view); });

  // Pages of identities and template marks: a scan of thousands of machines
  // holds one page at a time.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> all = VM_Listing_Properties::uuid_paths();
    all.push_back("config.template");
    return all;
  }();
  std::string found;
  auto scan = [&found, uuid](std::vector<ns1__ObjectContent *> &contents) {
    for (ns1__ObjectContent *content : contents)
    {
      // The first match stands: later entries are skipped, so a second template with the same uuid
      // is not reported as a duplicate.
      if (!found.empty() || content == nullptr || content->obj == nullptr)
        continue;
      VM_Listing_Properties vm;
      for (ns1__DynamicProperty *property : content->propSet)
        if (property != nullptr)
          vm.take(*property);
      const ns1__VirtualMachineConfigInfo *config = vm.config();
      if (config == nullptr || !config->template_)
        continue;
      bool const by_bios = config->uuid == uuid;
      bool const by_instance = config->instanceUuid != nullptr && *config->instanceUuid == uuid;
      if (by_bios || by_instance)
        found = content->obj->__item;
    }
  };
  // A failure on a later page wins over a match on an earlier one: found is not looked at then.
  if (!retrieve_view_pages(view, VM_STR, paths, scan))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM properties\n")));
    call_failed = true;
    return false;
  }
  if (found.empty())
    return false;
  // The reference lives as long as this object's answers, as every other.
  moref = soap_new_ns1__ManagedObjectReference(vim_->soap);
  if (moref == nullptr)
  {
    call_failed = true;
    return false;
  }
  moref->type = VM_STR;
  moref->__item = found;
  return true;
}

// The result says whether a machine has the uuid, conflict whether more than one does. One match
// gives true and no conflict; two matches set count to 2, giving true and a conflict; none gives
// false. A search that failed also gives false, as count stays 0.
bool WebService_Util::check_uuid_conflict(const char *vm_uuid, bool &conflict)
{
  conflict = false;
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ns1__ManagedObjectReference *moref = nullptr;
  int count = 0;
  if (get_vm_moref(vm_uuid, moref, &count, true))
    return true;
  conflict = count > 0;
  return count >= 1;
}

bool WebService_Util::get_vm_moref_value(const char *vm_uuid, std::string &val)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference *moref = nullptr;
  if (!get_vm_moref(vm_uuid, moref, nullptr, true))
    return false;
  val = moref->__item;
  return true;
}

// False is not proof of absence: a duplicated uuid and a failed search give it too.
bool WebService_Util::vm_exists(const char *vm_uuid, bool logging)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ns1__ManagedObjectReference *moref = nullptr;
  return get_vm_moref(vm_uuid, moref, nullptr, logging);
}

// Works for a reference to any object that answers a "name" property. name keeps its old value
// when the request fails or the answer is not a string.
bool WebService_Util::get_moref_name(ns1__ManagedObjectReference *moref, std::string &name)
{
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(moref, "name", property))
    return false;
  auto *text = dynamic_cast<const xsd__string *>(property.val);
  if (text == nullptr)
    return false;
  name = text->__item;
  return true;
}

bool WebService_Util::get_vm_name(const char *vm_uuid, std::string &vm_name)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ns1__ManagedObjectReference *moref = nullptr;
  if (!get_vm_moref(vm_uuid, moref, nullptr, true))
    return false;
  return get_moref_name(moref, vm_name);
}

// A datastore is not a valid container for a view, so its machines are read from its "vm" property
// and give shorter rows. An empty type lists from the root folder, and moid is then not used.
// container lives on the stack, which is enough because the listing ends before this returns.
bool WebService_Util::get_vms(std::string type, const std::string &moid, json_spirit::Array &arr,
                              const char *needle)
{
  if (type == DATASTORE_STR)
    return get_vms_from_datastore(moid, arr, needle);
  if (!inited_)
    return false;
  ns1__ManagedObjectReference container;
  container.__item = moid;
  container.type = type;
  return get_vms(type.empty() ? service_content_->rootFolder : &container,
                 VM_Listing_Properties::join({&NAME_PATH, &VM_Listing_Properties::config_paths(),
                                              &VM_Listing_Properties::runtime_paths()}),
                 arr, needle);
}

// Differs from get_vms above by the guest and storage paths; finding a storage path in the set is
// what makes the listing add the detail columns.
bool WebService_Util::get_vms_with_details(std::string type, const std::string &moid, json_spirit::Array &arr,
                                           const char *needle)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference container;
  container.__item = moid;
  container.type = type;
  return get_vms(type.empty() ? service_content_->rootFolder : &container,
                 VM_Listing_Properties::join({&NAME_PATH, &VM_Listing_Properties::config_paths(),
                                              &VM_Listing_Properties::runtime_paths(),
                                              &VM_Listing_Properties::guest_paths(),
                                              &VM_Listing_Properties::storage_paths()}),
                 arr, needle);
}

namespace
{
  // A key is left out when the guest has not reported its value, so a missing "vmtools" means
  // unknown, while false means the tools are reported as not running.
  void add_guest(json_spirit::Object &row, const ns1__GuestInfo &guest)
  {
    if (guest.guestFullName != nullptr)
      json_spirit::insert(row)("guest", *guest.guestFullName);
    if (guest.toolsRunningStatus != nullptr)
      json_spirit::insert(row)("vmtools", *guest.toolsRunningStatus == "guestToolsRunning");
    json_spirit::Array addresses;
    for (const ns1__GuestNicInfo *nic : guest.net)
    {
      if (nic == nullptr || nic->ipConfig == nullptr)
        continue;
      for (const ns1__NetIpConfigInfoIpAddress *address : nic->ipConfig->ipAddress)
        if (address != nullptr)
          addresses.push_back(address->ipAddress);
    }
    if (!addresses.empty())
      json_spirit::insert(row)("ip", std::move(addresses));
  }

  // Sums over the datastores the machine uses; provisioned is the committed space plus the
  // uncommitted. With 10 committed and 30 uncommitted on one datastore and 5 and -1 on another,
  // used is 15 and provisioned is 45. Both keys are written even without any usage, as 0.
  void add_storage(json_spirit::Object &row, const ns1__VirtualMachineStorageInfo &storage)
  {
    uint64_t used = 0;
    uint64_t provisioned = 0;
    for (const ns1__VirtualMachineUsageOnDatastore *usage : storage.perDatastoreUsage)
    {
      if (usage == nullptr)
        continue;
      used += non_negative(usage->committed);
      provisioned += non_negative(usage->committed) + non_negative(usage->uncommitted);
    }
    json_spirit::insert(row)("used_size", used)("provisioned_size", provisioned);
  }
}

// path_set must hold "name", or no machine gets a row. arr is appended to, not cleared, and when a
// later page fails it may already hold rows of earlier ones although the result is false.
bool WebService_Util::get_vms(ns1__ManagedObjectReference *moref, std::vector<std::string> path_set,
                              json_spirit::Array &arr, const char *needle)
{
  if (!inited_ || moref == nullptr)
    return false;
  ns1__ManagedObjectReference *view = make_container_view(moref, VM_STR);
  if (view == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create container view\n")));
    return false;
  }
  auto destroy = make_deleter([&] { destroy_container_view(view); });

  // Each page becomes rows before the next one is read.
  bool const details = std::find(path_set.begin(), path_set.end(), VM_Listing_Properties::storage_paths().front()) !=
                       path_set.end();
  auto add_rows = [this, needle, details, &arr](std::vector<ns1__ObjectContent *> &contents) {
    for (ns1__ObjectContent *content : contents)
    {
      if (content == nullptr || content->obj == nullptr)
        continue;
      const xsd__string *name = nullptr;
      VM_Listing_Properties vm;
      for (ns1__DynamicProperty *property : content->propSet)
      {
        if (property == nullptr || property->val == nullptr)
          continue;
        if (property->name == "name")
          name = dynamic_cast<const xsd__string *>(property->val);
        else
          vm.take(*property);
      }
      // Tested after the loop because the name may come anywhere among the properties; a machine
      // with no name answered is dropped.
      if (name == nullptr || !name_matches_needle(needle, name->__item))
        continue;
      json_spirit::Object row;
      json_spirit::insert(row)("type", VM_STR)("moid", content->obj->__item)("name", name->__item);
      add_vm_columns(row, vm, details);
      arr.push_back(std::move(row));
    }
  };
  if (!retrieve_view_pages(view, VM_STR, path_set, add_rows))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM properties\n")));
    return false;
  }
  return true;
}

// Config goes before runtime because the state column depends on that order: for a template the
// config part writes "state", and the runtime part finds the key and leaves it. Columns of a
// config or runtime part that was not answered are missing from the row.
void WebService_Util::add_vm_columns(json_spirit::Object &row, const VM_Listing_Properties &vm, bool details)
{
  if (const ns1__VirtualMachineConfigInfo *config = vm.config())
  {
    json_spirit::insert(row)("uuid", config->uuid)("size", calc_disks_size(config));
    if (config->instanceUuid != nullptr)
      json_spirit::insert(row)("instance_uuid", *config->instanceUuid);
    // The template mark wins over any power state.
    if (config->template_)
      json_spirit::insert(row)("state", state_text(VM_STATE_TEMPLATE));
  }
  if (const ns1__VirtualMachineRuntimeInfo *runtime = vm.runtime())
  {
    if (row.find("state") == row.end())
      json_spirit::insert(row)("state", state_text(get_vm_state(runtime)));
    if (runtime->host != nullptr)
      json_spirit::insert(row)("host", runtime->host->__item);
  }
  if (!details)
    return;
  // Every machine has guest and storage information; a part that is not
  // answered is empty, as it was in the whole value.
  ns1__GuestInfo const no_guest;
  add_guest(row, vm.guest() != nullptr ? *vm.guest() : no_guest);
  ns1__VirtualMachineStorageInfo const no_storage;
  add_storage(row, vm.storage() != nullptr ? *vm.storage() : no_storage);
}

// Asks the datastore for its machines instead of using a view. Rows have the name and the two
// uuids, without type or moid. arr is untouched if the request fails.
bool WebService_Util::get_vms_from_datastore(const std::string &moid, json_spirit::Array &arr, const char *needle)
{
  ns1__ManagedObjectReference datastore;
  datastore.__item = moid;
  datastore.type = DATASTORE_STR;
  VM_Managed_Entity node(DATASTORE_STR, "", &datastore);
  if (!get_children_from_parent(node, DATASTORE_STR, "vm", VM_STR))
    return false;
  for (const VM_Managed_Entity &vm : node.children)
  {
    if (!name_matches_needle(needle, vm.name))
      continue;
    arr.push_back(json_spirit::Object_Maker()("name", vm.name)("uuid", vm.uuid)("instance_uuid", vm.instance_uuid));
  }
  return true;
}

// Unknown covers a failed request, an answer of another type and a state not listed here, so it
// says nothing certain about the machine.
VM_CONNECTION_STATE_TYPE WebService_Util::get_vm_connection_state(const std::string &moid)
{
  ns1__ManagedObjectReference vm;
  vm.__item = moid;
  vm.type = VM_STR;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&vm, "runtime", property))
    return VM_CONN_STATE_UNKNOWN;
  auto *runtime = dynamic_cast<const ns1__VirtualMachineRuntimeInfo *>(property.val);
  if (runtime == nullptr)
    return VM_CONN_STATE_UNKNOWN;
  const std::string &state = runtime->connectionState;
  if (state == ns1__VirtualMachineConnectionState__connected)
    return VM_CONN_STATE_CONNECTED;
  if (state == ns1__VirtualMachineConnectionState__disconnected)
    return VM_CONN_STATE_DISCONNECTED;
  if (state == ns1__VirtualMachineConnectionState__orphaned)
    return VM_CONN_STATE_ORPHANED;
  if (state == ns1__VirtualMachineConnectionState__inaccessible)
    return VM_CONN_STATE_INACCESSIBLE;
  if (state == ns1__VirtualMachineConnectionState__invalid)
    return VM_CONN_STATE_INVALID;
  return VM_CONN_STATE_UNKNOWN;
}

// Climbs the parentVApp links, using each answer as the next object to ask. For a machine in vApp
// A inside vApp B it asks the machine, then A, then B, and returns B. Null means no vApp was
// answered for the machine; a request that fails further up returns the outermost one reached by
// then.
ns1__ManagedObjectReference *WebService_Util::get_root_vapp_from_vm(ns1__ManagedObjectReference *vm_moref)
{
  if (vm_moref == nullptr)
    return nullptr;
  ns1__ManagedObjectReference *current = vm_moref;
  ns1__ManagedObjectReference *outermost = nullptr;
  // If A names B and B names A again, the second insert of A fails and the walk ends with B.
  std::set<std::string> seen;
  for (int depth = 0; depth < MAX_VAPP_DEPTH; ++depth)
  {
    ns1__DynamicProperty property;
    if (!get_dynamic_property(current, "parentVApp", property))
      break;
    auto *vapp = dynamic_cast<ns1__ManagedObjectReference *>(property.val);
    // A vApp that names itself again would be walked forever.
    if (vapp == nullptr || vapp->type.empty() || !seen.insert(vapp->__item).second)
      break;
    outermost = vapp;
    current = vapp;
  }
  return outermost;
}
