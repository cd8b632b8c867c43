#ifndef VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_LIST_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_LIST_HANDLER_H

#include "json_rpc/json_rpc_thread_handler.h"

// The agent's inventory service for the management interface: a request
// names a registered vCenter or ESXi host by its resource uuid and a question
// by its "subtype"; the answer comes from a vSphere session of its own.
//
// Its init is also the module's set-up in the agent process: connection
// time-outs, the HotAdd disk cleaner and an empty cache directory.
class JSON_RPC_VMware_List_Handler : public JSON_RPC_Thread_Handler
{
public:
  ~JSON_RPC_VMware_List_Handler() override;

  int init(int argc, char *argv[]) override;
  int fini() override;

protected:
  int handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object) override;
};

#endif
