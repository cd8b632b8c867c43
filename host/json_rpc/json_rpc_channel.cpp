/*
 * Reduces the convenience sends to the one virtual send that a concrete channel implements; an
 * error answer is first built as a JSON_RPC_Response.
 */
#include "json_rpc/json_rpc_channel.h"

#include "json_rpc/json_rpc_response.h"

#include <ace/Log_Msg.h>

JSON_RPC_Channel::~JSON_RPC_Channel() = default;

int JSON_RPC_Channel::send(const JSON_RPC_Object_var &object)
{
  if (object.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send JSON-RPC message: there is none.\n")));
    return -1;
  }
  return send(*object);
}

int JSON_RPC_Channel::send_error(int code, const json_spirit::Value &id, const char *message,
                                 const json_spirit::Value &data)
{
  // A std::string must not be built from a null pointer, so a null message goes out as an empty
  // one.
  JSON_RPC_Response response(id, code, message != nullptr ? message : "", data);
  return send(response);
}

std::string JSON_RPC_Channel::channel_id() const
{
  return std::string();
}
