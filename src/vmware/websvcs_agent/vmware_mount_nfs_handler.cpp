/*
 * Turns a JSON-RPC request into a mount or a release of an NFS export on this machine and sends
 * the outcome back on the channel it came from. handle_object checks the message type, the
 * channel, the params and then the host and path. Past those checks the shared
 * VMware_Mount_Manager instance does the work, and fini closes that instance. The extern "C"
 * functions at the end destroy and create the handler.
 */
#include "vmware/websvcs_agent/vmware_mount_nfs_handler.h"

#include "vmware/common/vmware_mount_manager.h"
#include "json_spirit/extract.h"

#include "identity/host_manager.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>

namespace
{
  // JSON-RPC 2.0 defines -32602 for invalid params and -32603 for internal errors; -32000 lies in
  // its range for a server's own errors.
  const int INVALID_PARAMS = -32602;
  const int INTERNAL_ERROR = -32603;
  const int REQUEST_REFUSED = -32000;

  struct Mount_Request
  {
    std::string host;
    std::string path;
    bool mount = false;
    // Stays true when the request leaves the key out, so a writable mount has to be asked for.
    bool readonly = true;
    std::string requester;
  };

  // Throws std::exception when a required key is missing or of another type.
  void read_request(const json_spirit::Object &params, Mount_Request &request)
  {
    json_spirit::extract_or_throw(params)("host", request.host)("path", request.path)("mount", request.mount)(
        "readonly", request.readonly, json_spirit::FG_NOTHROW);
    // An absent or null requester leaves the name empty; get_str throws on any type but a string,
    // which handle_object answers as invalid params.
    const json_spirit::Value *requester = json_spirit::object_get_value(params, "requester");
    if (requester != nullptr && requester->type() != json_spirit::null_type)
      request.requester = requester->get_str();
  }

  bool valid_arguments(const Mount_Request &request)
  {
    std::string reason;
    if (VMware_Mount_Manager::valid_host(request.host, reason) &&
        VMware_Mount_Manager::valid_path(request.path, reason))
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused to mount NFS export %C:%C, %C.\n"), request.host.c_str(),
               request.path.c_str(), reason.c_str()));
    return false;
  }

  // The servants of this host reach the agent only through the backup
  // server, which delivers their requests on the channel named by this
  // host's uuid; a request on any other channel is not theirs.
  bool from_own_channel(const JSON_RPC_Channel &channel)
  {
    // An empty uuid refuses the request; otherwise a channel with an empty id would match a host
    // that has no uuid.
    std::string const own = Host_Manager::instance()->uuid();
    std::string const came_on = channel.channel_id();
    if (!own.empty() && came_on == own)
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused NFS mount request from channel '%C', not this host's channel.\n"),
               came_on.c_str()));
    return false;
  }
}

int JSON_RPC_VMware_Mount_NFS_Handler::fini()
{
  VMware_Mount_Manager::close_instance();
  return JSON_RPC_Handler::fini();
}

// Returns -1 when there is no request or no channel to answer on; after that, each exit returns
// what sending the answer returned.
int JSON_RPC_VMware_Mount_NFS_Handler::handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  if (object.null() || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  JSON_RPC_Channel_Ptr requester(channel);
  if (requester.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester has gone.\n")));
    return -1;
  }
  const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
  if (!from_own_channel(*requester))
    return requester->send_error(REQUEST_REFUSED, request.id(), "Request refused");
  if (request.params().type() != json_spirit::obj_type)
    return requester->send_error(INVALID_PARAMS, request.id(), "Invalid params");

  Mount_Request params;
  try
  {
    read_request(request.params().get_obj(), params);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read NFS mount request, %C.\n"), e.what()));
    return requester->send_error(INVALID_PARAMS, request.id(), "Invalid params");
  }

  // Allocated before the manager is called, so running out of memory is answered while nothing has
  // been mounted or released.
  std::unique_ptr<JSON_RPC_Response> response(new (std::nothrow) JSON_RPC_Response(request));
  if (!response)
  {
    errno = ENOMEM;
    return requester->send_error(INTERNAL_ERROR, request.id(), "Internal error, out of memory.");
  }
  if (!valid_arguments(params))
    return requester->send_error(INVALID_PARAMS, request.id(), "Invalid params");

  VMware_Mount_Manager *manager = VMware_Mount_Manager::instance();
  if (params.mount)
  {
    std::string mount_point;
    if (!manager->mount(params.host, params.path, params.readonly, mount_point, params.requester))
      return requester->send_error(INTERNAL_ERROR, request.id(), "Mount error");
    response->result(mount_point);
  }
  else
  {
    // A failed release is a normal response carrying false, whereas a failed mount is sent as an
    // error.
    response->result(manager->umount(params.host, params.path, true, params.requester));
  }
  return requester->send(*response);
}

extern "C" void _gobble_JSON_RPC_VMware_Mount_NFS_Handler(void *p)
{
  // The cast goes back to JSON_RPC_Handler, the type the factory returned, because a void pointer
  // keeps no type.
  delete static_cast<JSON_RPC_Handler *>(p);
}

extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Mount_NFS_Handler(ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_JSON_RPC_VMware_Mount_NFS_Handler;
  JSON_RPC_Handler *handler = new (std::nothrow) JSON_RPC_VMware_Mount_NFS_Handler;
  if (handler == nullptr)
    errno = ENOMEM;
  return handler;
}
