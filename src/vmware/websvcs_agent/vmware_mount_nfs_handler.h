#ifndef VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_NFS_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_NFS_HANDLER_H

#include "json_rpc/json_rpc_handler.h"

#include <ace/Global_Macros.h>

// Serves "vmware.mount.datastore" in the agent: the servants of this host ask
// it, through the backup server, to mount an NFS datastore export locally
// (params {"host", "path", "mount": true, "readonly"}, result the mount point)
// or to release their mount of it ({"host", "path", "mount": false}, result
// whether the release succeeded). An optional "requester" names the servant's
// manager, so that each releases only the mounts it took.
//
// Only requests that arrive on this host's own channel to the backup server
// (the channel named by this host's uuid, to which the server forwards the
// requests of this host's servants) are served; any other is refused.
class JSON_RPC_VMware_Mount_NFS_Handler : public JSON_RPC_Handler
{
public:
  int fini() override;
  int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override;
};

extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Mount_NFS_Handler(ACE_Service_Object_Exterminator *gobbler);

#endif
