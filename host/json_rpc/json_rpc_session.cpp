/*
 * Numbers requests and sends them over the process's channel, blocking until exchange returns. The
 * session borrows the channel and never deletes it, so the channel must outlive it.
 */
#include "json_rpc/json_rpc_session.h"

#include "json_rpc/global_json_rpc_channel.h"
#include "json_rpc/json_rpc_request.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

std::atomic<long long> JSON_RPC_Session::next_id_(1);

JSON_RPC_Session::JSON_RPC_Session(Global_JSON_RPC_Channel *channel) : channel_(channel) {}

JSON_RPC_Object_var JSON_RPC_Session::make_rpc_request(const char *method, const json_spirit::Value &params)
{
  // The atomic increment gives sessions on different threads distinct ids: the first request gets
  // 1, the next 2.
  JSON_RPC_Request *request = new (std::nothrow)
    JSON_RPC_Request(method != nullptr ? method : "", params, json_spirit::Value(next_id_++));
  if (request == nullptr)
    errno = ENOMEM;
  return JSON_RPC_Object_var(request);
}

bool JSON_RPC_Session::request(const JSON_RPC_Object_var &request, JSON_RPC_Object_var &response, int flags)
{
  // The cast gives null both for an empty pointer and for a message that is not a request.
  // Notifications are refused as well, because no answer would ever come back for them.
  const JSON_RPC_Request *req = dynamic_cast<const JSON_RPC_Request *>(request.get());
  if (channel_ == nullptr || req == nullptr || req->notify())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send a JSON-RPC request: no channel or no request.\n")));
    return false;
  }
  std::string error;
  if (!channel_->exchange(*req, response, error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send JSON-RPC request '%C': %C\n"), req->method().c_str(),
               error.c_str()));
    return false;
  }
  return true;
}
