#ifndef VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_HANDLER_H

#include "json_rpc/json_rpc_handler.h"

#include <ace/Global_Macros.h>

// The management interface's mount request: its params (the copy, the host and
// the machine to register) become a "vmware mount task" of the host's task manager; the
// answer true only says that the task was accepted.
class JSON_RPC_VMware_Mount_Handler : public JSON_RPC_Handler
{
public:
  int init(int argc, char *argv[]) override;
  int fini() override;
  int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override;
};

extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Mount_Handler(ACE_Service_Object_Exterminator *gobbler);

#endif
