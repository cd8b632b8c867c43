// WebService_Util: power, templates and removal of a machine, the machines of
// a folder, and the identity of the machine a task made.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

namespace
{
  // Changes and looks up virtual machines through vSphere calls: power, guest shutdown, template
  // marking, removal, the machines directly in a folder, and the identity of the machine a task
  // returned. Entry points that take an id build a local reference and put it in a request or hand
  // it to the overload that takes a pointer. Power changes and removal start a task, then wait on
  // it with a check that reads the machine again. Removal goes through the power-off path first,
  // so the order is state, power off, destroy, confirm gone.
  const char FOLDER_TYPE[] = "Folder";

  // Builds the reference from the id alone, with no lookup, so an id that names no machine only
  // shows up when a later call uses it. The result is a plain value: callers keep it in a local
  // that outlives the requests pointing at it.
  ns1__ManagedObjectReference machine_reference(const std::string &vm_moid)
  {
    ns1__ManagedObjectReference moref;
    moref.type = VM_STR;
    moref.__item = vm_moid;
    return moref;
  }
}

bool WebService_Util::power_vm(ns1__ManagedObjectReference *vm_moref, bool poweron)
{
  if (vm_moref == nullptr)
    return false;

  // The state is read first so that a machine already in the wanted state costs no task. Only the
  // exact state counts: a suspended, abnormal or unknown machine still gets the power request, and
  // the outcome of the task decides.
  VM_STATE_TYPE const state = get_vm_state(vm_moref);
  if (state == VM_STATE_TEMPLATE)
  {
    // A template does not run, so powering it off is already done. This is also what lets
    // delete_vm go on to destroy a template.
    if (!poweron)
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM %C is a template, cannot power on\n"), vm_moref->__item.c_str()));
    return false;
  }
  if (poweron)
  {
    if (state == VM_STATE_POWERON)
      return true;
    ns1__PowerOnVMRequestType req;
    req._USCOREthis = vm_moref;
    req.host = nullptr;
    _ns1__PowerOnVM_USCORETaskResponse res;
    return poweron_vm_task(&req, res) &&
           wait_for_task(res.returnval, [this, vm_moref] { return get_vm_state(vm_moref) == VM_STATE_POWERON; });
  }
  if (state == VM_STATE_POWEROFF)
    return true;
  ns1__PowerOffVMRequestType req;
  req._USCOREthis = vm_moref;
  _ns1__PowerOffVM_USCORETaskResponse res;
  return poweroff_vm_task(&req, res) &&
         wait_for_task(res.returnval, [this, vm_moref] { return get_vm_state(vm_moref) == VM_STATE_POWEROFF; });
}

bool WebService_Util::power_vm(std::string vm_moid, bool poweron)
{
  // Without this check an object that is not initialised would read the state as VM_STATE_UNKNOWN
  // and go on to send the power request.
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  return power_vm(&vm_moref, poweron);
}

bool WebService_Util::shutdown_guest(std::string vm_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__ShutdownGuestRequestType req;
  req._USCOREthis = &vm_moref;
  _ns1__ShutdownGuestResponse res;
  // Returns once the request is answered; there is no task to wait for and no check that the
  // machine has stopped.
  return shutdown_guest(&req, res);
}

VM_STATE_TYPE WebService_Util::get_vm_state(std::string vm_moid)
{
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  return get_vm_state(&vm_moref);
}

bool WebService_Util::mark_as_template(const char *vm_uuid)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  if (!is_vcenter())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mark VM as template in ESX/ESXi\n")));
    return false;
  }
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  ns1__MarkAsTemplateRequestType req;
  req._USCOREthis = vm_moref;
  _ns1__MarkAsTemplateResponse res;
  return mark_as_template(&req, res);
}

bool WebService_Util::delete_vm(const std::string &vm_moid)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  // A machine that is still running is never destroyed.
  if (!power_vm(&vm_moref, false))
    return false;
  ns1__DestroyRequestType req;
  req._USCOREthis = &vm_moref;
  _ns1__Destroy_USCORETaskResponse res;
  return delete_vm_task(&req, res) && wait_for_task(res.returnval, [this, &vm_moref] { return vm_destroyed(&vm_moref); });
}

bool WebService_Util::vm_destroyed(ns1__ManagedObjectReference *vm_moref)
{
  // The many-object read reports a machine that no longer exists by leaving
  // it out, where a read of the one machine would fail as a call.
  std::map<std::string, ns1__DynamicProperty *> names;
  // A failed read returns false, so a lost connection is not mistaken for a machine that is gone.
  if (!get_dynamic_property(std::vector<ns1__ManagedObjectReference *>{vm_moref}, "name", names))
    return false;
  return names.find(vm_moref->__item) == names.end();
}

bool WebService_Util::get_all_vms(const std::string &folder_moid, std::map<std::string, std::string> &vms)
{
  if (!inited_ || folder_moid.empty())
    return false;

  ns1__ManagedObjectReference folder;
  folder.type = FOLDER_TYPE;
  folder.__item = folder_moid;

  // One level: the folder's own children, not those of its sub-folders.
  _ns1__RetrievePropertiesResponse res;
  // Only machines are named in the wanted properties, so with two machines and a sub-folder in the
  // folder, the answer holds the two machines.
  if (!retrieve_from_object(&folder, FOLDER_TYPE, "childEntity", {{VM_STR, {"name"}}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM from vmFolder %C\n"), folder_moid.c_str()));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->name != "name")
        continue;
      xsd__string *name = dynamic_cast<xsd__string *>(property->val);
      // The map goes from name to id and is added to, not cleared first; a name already in it
      // takes the later id.
      if (name != nullptr)
        vms[name->__item] = content->obj->__item;
    }
  }
  return true;
}

bool WebService_Util::get_vm_uuids_from_task(ns1__ManagedObjectReference *task_moref, std::string &vm_uuid,
                                             std::string &instance_uuid, std::string &vm_moid)
{
  ZOLM_RETURN_VAL_IF_NULL(task_moref, false);

  ns1__DynamicProperty info;
  if (!get_dynamic_property(task_moref, "info", info))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get create VM task info property\n")));
    return false;
  }
  ns1__TaskInfo *task_info = dynamic_cast<ns1__TaskInfo *>(info.val);
  if (task_info == nullptr || task_info->result == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get create VM task info\n")));
    return false;
  }
  // A task's result can be of any type, so the cast is the test that this task produced an object
  // reference.
  ns1__ManagedObjectReference *vm_moref = dynamic_cast<ns1__ManagedObjectReference *>(task_info->result);
  if (vm_moref == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get created VM info\n")));
    return false;
  }
  // Set before the UUIDs are read, so the caller has the id even when that read fails and the
  // method returns false.
  vm_moid = vm_moref->__item;
  return get_vm_uuids(vm_moref, vm_uuid, instance_uuid);
}
