#include "vmware/common/aside_vm.h"

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/json_params_helper.h"
#include "zolm/time_helper.h"

#include <ace/Log_Msg.h>

#include <ctime>

namespace
{
  void log_debug(const char *text, const std::string &name)
  {
    if (text != nullptr)
      ACE_DEBUG((LM_DEBUG, text, name.c_str()));
  }

  void log_error(const char *text, const std::string &name, const std::string &vmx_path = std::string())
  {
    if (text != nullptr)
      ACE_ERROR((LM_ERROR, text, name.c_str(), vmx_path.c_str()));
  }
}

Aside_VM::Aside_VM(const Texts &texts) : texts_(&texts)
{
}

bool Aside_VM::unregister(WebService_Util &soap, const std::string &vm_moid, const std::string &name,
                          const Texts &texts)
{
  log_debug(texts.unregistering, name);
  if (!soap.unregister_vm(vm_moid, true))
  {
    log_error(texts.unregister_failed, name);
    return false;
  }
  log_debug(texts.unregistered, name);
  return true;
}

bool Aside_VM::set_aside(WebService_Util &soap, const std::string &vm_moid, const std::string &name)
{
  // Without its configuration file and place the machine could be neither
  // put back nor removed later: it is not touched at all then.
  json_spirit::Array const asked{json_spirit::Object{{"moid", vm_moid}, {"type", "VirtualMachine"}}};
  json_spirit::Array found;
  const std::string *instance_uuid = nullptr;
  if (soap.get_vms_instance_uuid(asked, found) && !found.empty() && found.front().type() == json_spirit::obj_type)
    instance_uuid = json_spirit::object_get_str(found.front().get_obj(), "instance_uuid");
  VM_Info place;
  std::string vmx_path;
  if (instance_uuid == nullptr || instance_uuid->empty() || !soap.get_vm_info(instance_uuid->c_str(), place) ||
      !soap.get_config_path(instance_uuid->c_str(), vmx_path) || vmx_path.empty())
  {
    log_error(texts_->not_found, name);
    return false;
  }
  // Recorded first: once unregistered, nothing else points at its files.
  std::shared_ptr<Aside_Record> record = std::make_shared<Aside_Record>();
  VM_Info recorded = place;
  recorded.vm_name = name;
  if (!record->write(soap.server(), *instance_uuid, vmx_path, recorded))
  {
    log_error(texts_->not_found, name);
    return false;
  }
  if (texts_->setting_aside != nullptr)
    ACE_DEBUG((LM_DEBUG, texts_->setting_aside, name.c_str(), vmx_path.c_str()));
  if (!unregister(soap, vm_moid, name, *texts_))
  {
    // Unregistering failed (a power-off that failed leaves the machine
    // registered) or its answer was lost: the record stays for a later run
    // when the machine is out of the inventory.
    if (soap.vm_exists(instance_uuid->c_str(), false))
      record->remove();
    return false;
  }
  record_ = record;
  name_ = name;
  vmx_path_ = vmx_path;
  place_ = place;
  return true;
}

bool Aside_VM::discard(WebService_Util &soap)
{
  if (!held())
    return true;
  // Registered under a name of its own (its successor holds the original
  // name in the folder), then destroyed with its files.
  VM_Info place = place_;
  place.vm_name = name_ + "_replaced_" + POSIX_Time_Format<16, true>(::time(nullptr), "%Y%m%d_%H%M%S").c_str();
  const std::string &shown = texts_->deleting_shows_passing ? place.vm_name : name_;
  log_debug(texts_->deleting, shown);
  bool const registered = soap.register_vm(vmx_path_, place);
  bool const deleted = registered && soap.delete_vm(place.vm_moid);
  if (deleted)
    log_debug(texts_->deleted, shown);
  else
    log_error(texts_->delete_failed, name_, vmx_path_);
  // Registered under its passing name, it is in the inventory again, gone
  // or not; otherwise a later run brings it back from its record.
  if (registered)
    forget_record();
  vmx_path_.clear();
  return deleted;
}

bool Aside_VM::put_back(WebService_Util &soap)
{
  if (!held())
    return true;
  VM_Info place = place_;
  place.vm_name = name_;
  bool const registered = soap.register_vm(vmx_path_, place);
  if (!registered)
    log_error(texts_->register_failed, name_, vmx_path_);
  else
  {
    forget_record();
    if (texts_->registered_again != nullptr)
      ACE_DEBUG((LM_INFO, texts_->registered_again, name_.c_str()));
  }
  vmx_path_.clear();
  return registered;
}

void Aside_VM::forget_record()
{
  if (record_)
    record_->remove();
  record_.reset();
}
