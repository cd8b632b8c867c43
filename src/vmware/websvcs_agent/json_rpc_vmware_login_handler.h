#ifndef VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_LOGIN_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_LOGIN_HANDLER_H

#include "json_rpc/json_rpc_thread_handler.h"

// Tests the credentials of a vCenter Server or ESXi host given in the
// request itself, before the management interface registers the endpoint,
// and tells which of the two it is: "vmware_vcenter", "vmware_esxi", or ""
// when the login failed.
class JSON_RPC_VMware_Login_Handler : public JSON_RPC_Thread_Handler
{
public:
  ~JSON_RPC_VMware_Login_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object) override;
};

#endif
