#ifndef VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_MOID_URL_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_JSON_RPC_VMWARE_MOID_URL_HANDLER_H

#include "json_rpc/json_rpc_thread_handler.h"

// Turns managed-object references {type, moid} of an endpoint named in the
// request into object URLs "vmware://type/id": a machine by its instance
// uuid, a host by its moid, a stand-alone host also by its compute resource.
class JSON_RPC_VMware_Moid_Url_Handler : public JSON_RPC_Thread_Handler
{
public:
  ~JSON_RPC_VMware_Moid_Url_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object) override;
};

#endif
