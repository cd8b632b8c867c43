#ifndef VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_EXTENSION_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_EXTENSION_HANDLER_H

#include "json_rpc/json_rpc_thread_handler.h"

// Registers the product's remote plug-in for the vSphere Client with a
// vCenter Server ("register"), removes it ("unregister") and tells whether it
// is registered ("find"). The vCenter is named by its resource uuid.
class JSON_RPC_VMware_Extension_Handler : public JSON_RPC_Thread_Handler
{
public:
  ~JSON_RPC_VMware_Extension_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object) override;
};

#endif
