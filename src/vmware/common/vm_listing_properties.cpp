/*
 * Routes each answered property by path prefix to the record it belongs to, casts the value to the
 * one type expected for that path and stores it. The record's has_ flag is raised only after a
 * value is stored, and until then its accessor gives null. The same path constants build the
 * request lists and select the branch, so a path added to a list also needs a branch that stores
 * it.
 */
#include "vmware/common/vm_listing_properties.h"

namespace
{
  const char CONFIG_UUID[] = "config.uuid";
  const char CONFIG_INSTANCE_UUID[] = "config.instanceUuid";
  const char CONFIG_TEMPLATE[] = "config.template";
  const char CONFIG_DEVICES[] = "config.hardware.device";
  const char RUNTIME_CONNECTION[] = "runtime.connectionState";
  const char RUNTIME_POWER[] = "runtime.powerState";
  const char RUNTIME_HOST[] = "runtime.host";
  const char GUEST_FULL_NAME[] = "guest.guestFullName";
  const char GUEST_TOOLS[] = "guest.toolsRunningStatus";
  const char GUEST_NET[] = "guest.net";
  const char STORAGE_USAGE[] = "storage.perDatastoreUsage";

  template <class T>
  T *as(xsd__anyType *value)
  {
    // The cast gives null when the value has another dynamic type; callers then return false and
    // leave their record as it was.
    return dynamic_cast<T *>(value);
  }
}

const std::vector<std::string> &VM_Listing_Properties::config_paths()
{
  // Built on the first call and kept, so the returned reference stays valid and its address can be
  // handed to join().
  static const std::vector<std::string> paths{CONFIG_UUID, CONFIG_INSTANCE_UUID, CONFIG_TEMPLATE, CONFIG_DEVICES};
  return paths;
}

const std::vector<std::string> &VM_Listing_Properties::uuid_paths()
{
  static const std::vector<std::string> paths{CONFIG_UUID, CONFIG_INSTANCE_UUID};
  return paths;
}

const std::vector<std::string> &VM_Listing_Properties::runtime_paths()
{
  static const std::vector<std::string> paths{RUNTIME_CONNECTION, RUNTIME_POWER, RUNTIME_HOST};
  return paths;
}

const std::vector<std::string> &VM_Listing_Properties::guest_paths()
{
  static const std::vector<std::string> paths{GUEST_FULL_NAME, GUEST_TOOLS, GUEST_NET};
  return paths;
}

const std::vector<std::string> &VM_Listing_Properties::storage_paths()
{
  static const std::vector<std::string> paths{STORAGE_USAGE};
  return paths;
}

std::vector<std::string> VM_Listing_Properties::join(std::initializer_list<const std::vector<std::string> *> lists)
{
  std::vector<std::string> paths;
  // Order is kept and duplicates are not removed: uuid_paths() with runtime_paths() gives 2 + 3 =
  // 5 paths, but config_paths() with uuid_paths() names both uuids twice.
  for (const std::vector<std::string> *list : lists)
    paths.insert(paths.end(), list->begin(), list->end());
  return paths;
}

VM_Listing_Properties::VM_Listing_Properties()
{
  // The records are partial: what was not asked for stays empty.
  config_.hardware = nullptr;
  config_.instanceUuid = nullptr;
  // False also stands for "not answered"; the record cannot tell the two apart.
  config_.template_ = false;
  // No path here fills the processor count or memory, so both stay 0 and say nothing about the
  // machine.
  hardware_.numCPU = 0;
  hardware_.memoryMB = 0;
  runtime_.host = nullptr;
  guest_.guestFullName = nullptr;
  guest_.toolsRunningStatus = nullptr;
}

bool VM_Listing_Properties::take(const ns1__DynamicProperty &property)
{
  if (property.val == nullptr)
    return false;
  const std::string &path = property.name;
  // The dot is part of the prefix, so "configStatus" does not match; a name shorter than 7
  // characters just compares unequal.
  if (path.compare(0, 7, "config.") == 0)
    return take_config(path, property.val);
  if (path.compare(0, 8, "runtime.") == 0)
    return take_runtime(path, property.val);
  if (path.compare(0, 6, "guest.") == 0)
    return take_guest(path, property.val);
  if (path == STORAGE_USAGE)
  {
    auto *usage = as<ns1__ArrayOfVirtualMachineUsageOnDatastore>(property.val);
    if (usage == nullptr)
      return false;
    storage_.perDatastoreUsage = usage->VirtualMachineUsageOnDatastore;
    has_storage_ = true;
    return true;
  }
  return false;
}

bool VM_Listing_Properties::take_config(const std::string &path, xsd__anyType *value)
{
  if (path == CONFIG_UUID)
  {
    auto *text = as<xsd__string>(value);
    if (text == nullptr)
      return false;
    config_.uuid = text->__item;
  }
  else if (path == CONFIG_INSTANCE_UUID)
  {
    auto *text = as<xsd__string>(value);
    if (text == nullptr)
      return false;
    // Keeps the address of the answer's string, whereas uuid above is assigned by value; null
    // means not answered.
    config_.instanceUuid = &text->__item;
  }
  else if (path == CONFIG_TEMPLATE)
  {
    auto *flag = as<xsd__boolean>(value);
    if (flag == nullptr)
      return false;
    config_.template_ = flag->__item;
  }
  else if (path == CONFIG_DEVICES)
  {
    auto *devices = as<ns1__ArrayOfVirtualDevice>(value);
    if (devices == nullptr)
      return false;
    hardware_.device = devices->VirtualDevice;
    // Points at this object's own member, so a memberwise copy would refer to the other object's
    // hardware. An empty device list still sets it; null means the devices were not answered.
    config_.hardware = &hardware_;
  }
  else
    return false;
  // One flag covers four paths: a non-null config() does not prove that a given field was
  // answered.
  has_config_ = true;
  return true;
}

bool VM_Listing_Properties::take_runtime(const std::string &path, xsd__anyType *value)
{
  if (path == RUNTIME_CONNECTION)
  {
    auto *state = as<ns1__VirtualMachineConnectionState_>(value);
    if (state == nullptr)
      return false;
    runtime_.connectionState = state->__item;
  }
  else if (path == RUNTIME_POWER)
  {
    auto *state = as<ns1__VirtualMachinePowerState_>(value);
    if (state == nullptr)
      return false;
    runtime_.powerState = state->__item;
  }
  else if (path == RUNTIME_HOST)
  {
    auto *host = as<ns1__ManagedObjectReference>(value);
    if (host == nullptr)
      return false;
    runtime_.host = host;
  }
  else
    return false;
  has_runtime_ = true;
  return true;
}

bool VM_Listing_Properties::take_guest(const std::string &path, xsd__anyType *value)
{
  // Both fields are string pointers, so the conditional below can select which one is assigned.
  if (path == GUEST_FULL_NAME || path == GUEST_TOOLS)
  {
    auto *text = as<xsd__string>(value);
    if (text == nullptr)
      return false;
    (path == GUEST_FULL_NAME ? guest_.guestFullName : guest_.toolsRunningStatus) = &text->__item;
  }
  else if (path == GUEST_NET)
  {
    auto *nics = as<ns1__ArrayOfGuestNicInfo>(value);
    if (nics == nullptr)
      return false;
    // Replaces the list, so a repeated answer does not add to the earlier one.
    guest_.net = nics->GuestNicInfo;
  }
  else
    return false;
  has_guest_ = true;
  return true;
}
