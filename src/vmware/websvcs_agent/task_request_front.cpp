/*
 * Checks an incoming JSON-RPC object, hands its params to the caller's submit function, and turns
 * the outcome into a reply for a request or a log line for a notification. The checks run in order
 * (object type, requester still present, params type) before anything is submitted, so a requester
 * found to be gone causes no work.
 */
#include "vmware/websvcs_agent/task_request_front.h"

#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <memory>
#include <new>

namespace
{
  const int INVALID_PARAMS = -32602;
  const int INTERNAL_ERROR = -32603;
}

int submit_task_request(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object, const char *invalid_text,
                        const char *failed_text,
                        const std::function<bool(const json_spirit::Object &, std::string &)> &submit)
{
  if (object.null() ||
      (object->type() != JSON_RPC_Object::TYPE_REQUEST && object->type() != JSON_RPC_Object::TYPE_NOTIFY))
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is neither JSON-RPC request nor notify!\n")));
    return -1;
  }
  JSON_RPC_Channel_Ptr requester(channel);
  if (requester.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester has gone.\n")));
    return -1;
  }
  const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
  bool const notify = object->type() == JSON_RPC_Object::TYPE_NOTIFY;
  if (request.params().type() != json_spirit::obj_type)
  {
    // A notification has no reply path, so its error goes to the log and the call still returns 0.
    if (!notify)
      return requester->send_error(INVALID_PARAMS, request.id(), invalid_text, json_spirit::Value());
    ACE_ERROR((LM_ERROR, ACE_TEXT("%C"), invalid_text));
    return 0;
  }
  std::string task_id;
  if (!submit(request.params().get_obj(), task_id))
  {
    if (!notify)
      return requester->send_error(INTERNAL_ERROR, request.id(), failed_text, json_spirit::Value());
    ACE_ERROR((LM_ERROR, ACE_TEXT("%C"), failed_text));
    return 0;
  }
  if (notify)
    return 0;
  // By now the task is submitted, so an out-of-memory error sent from here does not mean that the
  // work was not queued.
  std::unique_ptr<JSON_RPC_Response> response(new (std::nothrow) JSON_RPC_Response(request));
  if (!response)
  {
    errno = ENOMEM;
    return requester->send_error(INTERNAL_ERROR, request.id(), "Internal error, out of memory.", json_spirit::Value());
  }
  response->result(json_spirit::Value(true));
  return requester->send(*response);
}
