/*
 * Presents the agent as one fixed instance, without asking any server: probing puts a single proxy
 * entry in the map, its state reads as enabled whatever name is given, and a logon is logged and
 * refused.
 */
#include "vmware/instance_handler/vmware_instance_handler.h"

#include "vmware/common/service_factory.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <memory>
#include <new>

namespace
{
  const char PROXY_INSTANCE_NAME[] = "VMware_Proxy";
}

VMware_Instance_Handler::VMware_Instance_Handler() : Instance_Handler("vmware")
{
}

VMware_Instance_Handler::~VMware_Instance_Handler() = default;

int VMware_Instance_Handler::probe_instances(Instance_Map &instances)
{
  // The nothrow form turns a failed allocation of the instance into -1 with errno set, instead of
  // an exception.
  std::shared_ptr<Instance> proxy(new (std::nothrow) Instance);
  if (proxy == nullptr)
  {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to probe VMware instances: out of memory.\n")));
    return -1;
  }
  proxy->type = "vmware";
  proxy->name = PROXY_INSTANCE_NAME;
  proxy->options["is_proxy"] = true;
  // The key is fixed, so probing again replaces the entry and does not add a second one.
  instances[PROXY_INSTANCE_NAME] = proxy;
  return 0;
}

std::string &VMware_Instance_Handler::get_state(const char *, std::string &state)
{
  state = "enabled";
  return state;
}

int VMware_Instance_Handler::logon(const char *name, const char *, const char *, const json_spirit::Object *)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Logon to VMware instance %C is not supported: endpoint credentials are kept by "
                                "the backup server.\n"),
             name != nullptr ? name : ""));
  return -1;
}

VMWARE_FACTORY_DEFINE(Instance_Handler, VMware_Instance_Handler)
