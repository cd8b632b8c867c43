// WebService_Util: a machine's devices as the module's records: places on
// controllers, storage controllers, network adapters with their networks,
// CD-ROM drives; distributed switch uuids; custom attribute values.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

namespace
{
  // Reads a machine's virtual devices and custom values and copies them into the module's own
  // records. The device readers start from get_devices, which hands out the device list of the
  // machine's configuration; those for controllers, adapters and CD-ROM drives then pick entries
  // by exact SOAP type, with find_type turning a type into the module's enumerator. Records refer
  // to each other by key, so the controller key of an adapter or drive is matched against the keys
  // from get_controllers. Adapters on a distributed switch need a further lookup,
  // get_port_group_name, which takes one route on vCenter and another elsewhere.
  const char PORTGROUP_TYPE[] = "DistributedVirtualPortgroup";
  const char VMWARE_SWITCH_TYPE[] = "VmwareDistributedVirtualSwitch";
  const char SWITCH_TYPE[] = "DistributedVirtualSwitch";

  // One row of a lookup table: the type id gSOAP gives a class, and the enumerator the module uses
  // for it.
  template <typename T>
  struct Type_Entry
  {
    int soap_type;
    T value;
  };

  // Kinds are told apart by the exact type of the answer's object: a subclass
  // that is not listed is not what the table names.
  const Type_Entry<CONTROLLER_TYPE> CONTROLLER_TYPES[] = {
      {SOAP_TYPE_ns1__VirtualLsiLogicController, VM_CTRL_LSI},
      {SOAP_TYPE_ns1__VirtualLsiLogicSASController, VM_CTRL_LSI_SAS},
      {SOAP_TYPE_ns1__VirtualSCSIController, VM_CTRL_V_SCSI},
      {SOAP_TYPE_ns1__VirtualBusLogicController, VM_CTRL_BUS_LOGIC},
      {SOAP_TYPE_ns1__ParaVirtualSCSIController, VM_CTRL_P_SCSI},
      {SOAP_TYPE_ns1__VirtualSATAController, VM_CTRL_SATA},
      {SOAP_TYPE_ns1__VirtualAHCIController, VM_CTRL_AHCI_SATA},
      {SOAP_TYPE_ns1__VirtualNVMEController, VM_CTRL_NVME},
      {SOAP_TYPE_ns1__VirtualIDEController, VM_CTRL_IDE},
  };

  // get_network_adapters casts a match statically to VirtualEthernetCard, so a row added here must
  // name a class derived from it. CONTROLLER_TYPES is tied to VirtualController in the same way.
  const Type_Entry<NETWORK_TYPE> NETWORK_TYPES[] = {
      {SOAP_TYPE_ns1__VirtualE1000, VM_NIC_E1000},
      {SOAP_TYPE_ns1__VirtualE1000e, VM_NIC_E1000E},
      {SOAP_TYPE_ns1__VirtualPCNet32, VM_NIC_PCNET32},
      {SOAP_TYPE_ns1__VirtualSriovEthernetCard, VM_NIC_SRIOV},
      {SOAP_TYPE_ns1__VirtualVmxnet, VM_NIC_VMXNET},
      {SOAP_TYPE_ns1__VirtualVmxnet3, VM_NIC_VMXNET3},
  };

  // These are types of a drive's backing, not of the drive, so they are looked up with the
  // backing's soap_type().
  const Type_Entry<CDROM_TYPE> CDROM_TYPES[] = {
      {SOAP_TYPE_ns1__VirtualCdromIsoBackingInfo, VM_CDROM_ISO},
      {SOAP_TYPE_ns1__VirtualCdromRemoteAtapiBackingInfo, VM_CDROM_REMOTE_ATAPI},
      {SOAP_TYPE_ns1__VirtualCdromAtapiBackingInfo, VM_CDROM_ATAPI},
      {SOAP_TYPE_ns1__VirtualCdromRemotePassthroughBackingInfo, VM_CDROM_REMOTE_PASS},
      {SOAP_TYPE_ns1__VirtualCdromPassthroughBackingInfo, VM_CDROM_PASS},
  };

  // Gives the value of the first row whose id matches and leaves value as it was when none does,
  // so callers keep the record's default. For a VirtualNVMEController the loop passes seven rows
  // of CONTROLLER_TYPES and stops at the eighth with VM_CTRL_NVME. N is deduced from the array, so
  // a table can grow without a change here.
  template <typename T, size_t N>
  bool find_type(const Type_Entry<T> (&table)[N], int soap_type, T &value)
  {
    for (const auto &entry : table)
    {
      if (entry.soap_type == soap_type)
      {
        value = entry.value;
        return true;
      }
    }
    return false;
  }

  // Builds the reference locally, with no request. Callers keep the result in a variable and pass
  // its address on, so that variable must live until the request is done.
  ns1__ManagedObjectReference make_reference(const char *type, const std::string &moid)
  {
    ns1__ManagedObjectReference moref;
    moref.type = type;
    moref.__item = moid;
    return moref;
  }

  // Returns a pointer into the property's value, not a copy, so it is valid only as long as that
  // value. Null covers an absent property, an absent value and a value that is not a string.
  const std::string *text_of(const ns1__DynamicProperty *property)
  {
    const xsd__string *text = property != nullptr ? dynamic_cast<const xsd__string *>(property->val) : nullptr;
    return text != nullptr ? &text->__item : nullptr;
  }
}

// Hands out the address of the vector inside the configuration object: callers borrow the list and
// must not delete it or its devices. On failure devices is left as it was.
bool WebService_Util::get_devices(const char *vm_uuid, std::vector<ns1__VirtualDevice *> *&devices)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__VirtualMachineConfigInfo *config = nullptr;
  // The order matters, since config is null until get_config_info has filled it.
  if (!get_config_info(vm_uuid, config) || config->hardware == nullptr)
    return false;
  devices = &config->hardware->device;
  return true;
}

// Records the place of each non-null device, whatever its kind. A device without a controller or
// unit number is still listed, with the defaults of VM_Device for what it lacks.
bool WebService_Util::get_all_devices(const char *vm_uuid, std::vector<VM_Device> &devices)
{
  std::vector<ns1__VirtualDevice *> *list = nullptr;
  if (!get_devices(vm_uuid, list))
    return false;
  for (ns1__VirtualDevice *device : *list)
  {
    if (device == nullptr)
      continue;
    VM_Device entry;
    if (device->controllerKey != nullptr)
      entry.controller_key = *device->controllerKey;
    if (device->unitNumber != nullptr)
      entry.unit_number = *device->unitNumber;
    devices.push_back(entry);
  }
  return true;
}

bool WebService_Util::get_controllers(const char *vm_uuid, std::vector<VM_Controller> &controllers)
{
  std::vector<ns1__VirtualDevice *> *list = nullptr;
  if (!get_devices(vm_uuid, list))
    return false;
  for (ns1__VirtualDevice *device : *list)
  {
    VM_Controller entry;
    // The record exists before this test because find_type writes the type straight into it; for a
    // device of another kind it is simply dropped.
    if (device == nullptr || !find_type(CONTROLLER_TYPES, device->soap_type(), entry.type))
      continue;
    entry.key = device->key;
    // The static cast rests on the match above: the rows of CONTROLLER_TYPES name controller
    // classes, which carry a busNumber.
    entry.bus_num = static_cast<ns1__VirtualController *>(device)->busNumber;
    controllers.push_back(entry);
  }
  return true;
}

// Describes each adapter of a listed kind, with what its backing tells about the network. Absent
// optional fields keep the defaults of VM_Network, and an adapter whose network cannot be worked
// out is still added. An adapter on a distributed switch can cost extra requests through
// get_port_group_name.
bool WebService_Util::get_network_adapters(const char *vm_uuid, std::vector<VM_Network> &networks)
{
  std::vector<ns1__VirtualDevice *> *list = nullptr;
  if (!get_devices(vm_uuid, list))
    return false;
  for (ns1__VirtualDevice *device : *list)
  {
    VM_Network entry;
    if (device == nullptr || !find_type(NETWORK_TYPES, device->soap_type(), entry.type))
      continue;
    const auto *card = static_cast<ns1__VirtualEthernetCard *>(device);
    if (card->addressType != nullptr)
      entry.mac_type = *card->addressType;
    if (card->macAddress != nullptr)
      entry.mac = *card->macAddress;
    entry.key = card->key;
    if (card->controllerKey != nullptr)
      entry.ctrl_key = *card->controllerKey;
    // Slot information comes in several forms and the PCI one has the slot number; the cast gives
    // null for another form and for a null slotInfo alike.
    if (const auto *slot = dynamic_cast<ns1__VirtualDevicePciBusSlotInfo *>(card->slotInfo))
      entry.slot_num = slot->pciSlotNumber;
    if (card->unitNumber != nullptr)
      entry.unit_num = *card->unitNumber;

    // 0 stands for no backing and matches neither type below. A backing of another kind falls
    // through too and leaves backing_type at its default.
    int const backing_type = card->backing != nullptr ? card->backing->soap_type() : 0;
    if (backing_type == SOAP_TYPE_ns1__VirtualEthernetCardNetworkBackingInfo)
    {
      entry.backing_type = VM_NIC_BACKING_NETWORK;
      entry.name = static_cast<ns1__VirtualEthernetCardNetworkBackingInfo *>(card->backing)->deviceName;
    }
    else if (backing_type == SOAP_TYPE_ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo)
    {
      const ns1__DistributedVirtualSwitchPortConnection *port =
          static_cast<ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo *>(card->backing)->port;
      if (port == nullptr)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get network switch port connection info key:%d, type:%d\n"),
                   entry.key, static_cast<int>(entry.type)));
      }
      else
      {
        // Set once the port connection is known to exist, so this backing type is reported
        // together with a switch_uuid.
        entry.backing_type = VM_NIC_BACKING_SWITCH;
        entry.switch_uuid = port->switchUuid;
        if (port->portgroupKey != nullptr)
        {
          entry.port_group_key = *port->portgroupKey;
          // Without the name the adapter is still described.
          get_port_group_name(entry.port_group_key, entry.switch_uuid, entry.name);
        }
        if (port->portKey != nullptr)
          entry.port_key = *port->portKey;
      }
    }
    networks.push_back(entry);
  }
  return true;
}

// Turns a port group key into a name. On vCenter the key serves directly as the port group's moid,
// so one property read is enough. Elsewhere the switch's port groups are fetched with their names
// and keys and searched for the same key. An empty name counts as failure on both routes.
bool WebService_Util::get_port_group_name(const std::string &port_key, const std::string &switch_uuid,
                                          std::string &port_name)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  if (is_vcenter())
  {
    ns1__ManagedObjectReference port_group = make_reference(PORTGROUP_TYPE, port_key);
    ns1__DynamicProperty name;
    const std::string *text = nullptr;
    // The second half runs only if the property was read, and sets text to point into name; hence
    // the copy into port_name below.
    if (!get_dynamic_property(&port_group, "name", name) || (text = text_of(&name)) == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Portgroup %C's name.\n"), port_key.c_str()));
      return false;
    }
    port_name = *text;
    return !port_name.empty();
  }

  ns1__ManagedObjectReference virtual_switch = make_reference(VMWARE_SWITCH_TYPE, switch_uuid);
  ns1__DynamicProperty port_groups;
  if (!get_dynamic_property(&virtual_switch, "portgroup", port_groups))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get port group from virtual switch %C.\n"), switch_uuid.c_str()));
    return false;
  }
  auto *morefs = dynamic_cast<ns1__ArrayOfManagedObjectReference *>(port_groups.val);
  if (morefs == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get port group from virtual switch %C, invalid response type.\n"),
               switch_uuid.c_str()));
    return false;
  }
  std::map<std::string, std::vector<ns1__DynamicProperty *>> properties;
  if (!get_dynamic_property(morefs->ManagedObjectReference, {"name", "key"}, properties))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get port groups' name and key.\n")));
    return false;
  }
  // Name and key may come in either order, so both are collected before they are compared. With
  // group A under k1 and group B under k2, a port_key of k2 sets port_name to B. A group lacking
  // either one cannot match.
  for (const auto &group : properties)
  {
    const std::string *name = nullptr;
    const std::string *key = nullptr;
    for (const ns1__DynamicProperty *property : group.second)
    {
      if (property == nullptr)
        continue;
      if (property->name == "name")
        name = text_of(property);
      else if (property->name == "key")
        key = text_of(property);
    }
    if (name != nullptr && key != nullptr && *key == port_key)
      port_name = *name;
  }
  return !port_name.empty();
}

// uuid is written only when the property was read and holds a string, so the caller's value
// survives a failure.
bool WebService_Util::get_switch_uuid(const std::string &switch_moid, std::string &uuid)
{
  ns1__ManagedObjectReference virtual_switch = make_reference(SWITCH_TYPE, switch_moid);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&virtual_switch, "uuid", property))
    return false;
  const std::string *text = text_of(&property);
  if (text == nullptr)
    return false;
  uuid = *text;
  return true;
}

bool WebService_Util::get_cdrom_info(const char *vm_uuid, std::vector<VM_CDROM> &cdroms)
{
  std::vector<ns1__VirtualDevice *> *list = nullptr;
  if (!get_devices(vm_uuid, list))
    return false;
  for (ns1__VirtualDevice *device : *list)
  {
    if (device == nullptr || device->soap_type() != SOAP_TYPE_ns1__VirtualCdrom)
      continue;
    VM_CDROM entry;
    if (device->unitNumber != nullptr)
      entry.unit_num = *device->unitNumber;
    if (device->controllerKey != nullptr)
      entry.ctrl_key = *device->controllerKey;
    // find_type stands before the ISO test because it also stores the type of the other listed
    // backings: for those the condition is false, but entry.type has been set. An absent or
    // unlisted backing leaves the default.
    if (device->backing != nullptr && find_type(CDROM_TYPES, device->backing->soap_type(), entry.type) &&
        entry.type == VM_CDROM_ISO)
    {
      const auto *iso = static_cast<ns1__VirtualCdromIsoBackingInfo *>(device->backing);
      if (!iso->fileName.empty())
        entry.iso_file = iso->fileName;
      if (iso->datastore != nullptr)
        entry.iso_ds_moid = iso->datastore->__item;
    }
    cdroms.push_back(entry);
  }
  return true;
}

// Appends the machine's custom values as pairs of field key and text. A value of another class is
// logged and skipped, and the call still returns true.
bool WebService_Util::get_custom_field(const std::string &vm_moid, std::vector<Custom_Field> &res)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference vm_moref = make_reference(VM_STR, vm_moid);
  // A machine without custom values has no such property.
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&vm_moref, "customValue", property))
    return true;
  auto *values = dynamic_cast<ns1__ArrayOfCustomFieldValue *>(property.val);
  if (values == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMware custom fields, VM uuid: %C.\n"), vm_moid.c_str()));
    return false;
  }
  for (ns1__CustomFieldValue *value : values->CustomFieldValue)
  {
    // A null element ends up in the branch below too, as a dynamic cast of null gives null.
    auto *text = dynamic_cast<ns1__CustomFieldStringValue *>(value);
    if (text == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to cast custom field to CustomFieldStringValue.\n")));
      continue;
    }
    res.push_back(Custom_Field(text->key, text->value));
  }
  return true;
}

// Sends one request per field and stops at the first failure. Nothing is undone: if the second of
// three fails, the first stays set and the third is not sent. An empty list returns true even
// where there is no fields manager.
bool WebService_Util::set_vm_custom_field(const std::string &vm_moid, const std::vector<Custom_Field> &custom_fields)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference vm_moref = make_reference(VM_STR, vm_moid);
  for (const Custom_Field &field : custom_fields)
  {
    // A stand-alone host keeps no custom fields: it has no manager for them.
    bool set = false;
    if (service_content_->customFieldsManager != nullptr)
    {
      ns1__SetFieldRequestType req;
      req._USCOREthis = service_content_->customFieldsManager;
      req.entity = &vm_moref;
      req.key = field.id;
      req.value = field.value;
      _ns1__SetFieldResponse res;
      set = set_customfield_value(&req, res);
    }
    if (!set)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add customfield, VM moid: %C.\n"), vm_moid.c_str()));
      return false;
    }
  }
  return true;
}
