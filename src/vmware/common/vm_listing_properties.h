#ifndef VMWARE_COMMON_VM_LISTING_PROPERTIES_H
#define VMWARE_COMMON_VM_LISTING_PROPERTIES_H

#include "soapVimBindingProxy.h"

#include <initializer_list>

#include <string>
#include <vector>

// The machine listings ask vCenter for the few property paths their rows are
// built from instead of whole "config", "runtime", "guest" and "storage"
// values, which hold many kilobytes a machine that no row uses. This class
// names those paths and puts the answered values back into partial
// configuration, runtime, guest and storage records, so that the rows are
// built by the same code from the same fields as before.
//
// The values point into the answer they came from, which must outlive the
// object.
class VM_Listing_Properties
{
public:
  // Identity, template mark and disks (the size is the disks' capacity).
  static const std::vector<std::string> &config_paths();
  // Identity only.
  static const std::vector<std::string> &uuid_paths();
  // State and host.
  static const std::vector<std::string> &runtime_paths();
  static const std::vector<std::string> &guest_paths();
  static const std::vector<std::string> &storage_paths();
  // Each list above after the other ones, for one request.
  static std::vector<std::string> join(std::initializer_list<const std::vector<std::string> *> lists);

  VM_Listing_Properties();
  VM_Listing_Properties(const VM_Listing_Properties &) = delete;
  VM_Listing_Properties &operator=(const VM_Listing_Properties &) = delete;

  // Takes one answered property; false when it is none of the paths above.
  bool take(const ns1__DynamicProperty &property);
  // Null when no path of that record was answered.
  const ns1__VirtualMachineConfigInfo *config() const { return has_config_ ? &config_ : nullptr; }
  const ns1__VirtualMachineRuntimeInfo *runtime() const { return has_runtime_ ? &runtime_ : nullptr; }
  const ns1__GuestInfo *guest() const { return has_guest_ ? &guest_ : nullptr; }
  const ns1__VirtualMachineStorageInfo *storage() const { return has_storage_ ? &storage_ : nullptr; }

private:
  bool take_config(const std::string &path, xsd__anyType *value);
  bool take_runtime(const std::string &path, xsd__anyType *value);
  bool take_guest(const std::string &path, xsd__anyType *value);

  ns1__VirtualMachineConfigInfo config_;
  ns1__VirtualHardware hardware_;
  ns1__VirtualMachineRuntimeInfo runtime_;
  ns1__GuestInfo guest_;
  ns1__VirtualMachineStorageInfo storage_;
  bool has_config_ = false;
  bool has_runtime_ = false;
  bool has_guest_ = false;
  bool has_storage_ = false;
};

#endif
