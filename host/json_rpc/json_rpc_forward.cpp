/*
 * Forwards one JSON-RPC call to an agent by POSTing it to the backup server under that agent's
 * channel, and blocks until the reply is in. json_rpc_forward_to checks the endpoint, gets a
 * session, posts the request and has read_answer match the reply to it. Failures leave through
 * fail, which logs them and fills the caller's error, so result is written only on success. Calls
 * share no state here but the id counter.
 */
#include "json_rpc/json_rpc_forward.h"

#include "http/backupd_session.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/json_restful_client.h"
#include "json_rpc/json_rpc_object.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace
{
  std::atomic<long long> next_request_id(1);

  // Seconds the HTTP exchange may take beyond the agent's time.
  const unsigned int TRANSPORT_SLACK_SECONDS = 15;

  // The name goes unescaped into the request path, where a '/' or '?' would change its meaning:
  // "host-01.x" passes, "a/b" is refused.
  bool is_channel_name(const std::string &name)
  {
    // all_of is true for an empty range, hence the separate test. The unsigned char parameter
    // matters because isalnum is undefined for negative char values.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
  }

  // Returns false in every case, so a caller can log, report and leave with a single return
  // statement.
  bool fail(JSON_RPC_Forward_Error *error, const std::string &method, int code, const std::string &message)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to forward '%C': %C (%d)\n"), method.c_str(), message.c_str(), code));
    if (error != nullptr)
    {
      error->code = code;
      error->message = message;
    }
    return false;
  }

  // The answer to the request, read from the server's reply.
  bool read_answer(const json_spirit::Value &reply, const JSON_RPC_Request &request, JSON_RPC_Object_var &answer,
                   std::string &reason)
  {
    JSON_RPC_Object *object = JSON_RPC_Object::read(reply, reason);
    if (object == nullptr)
      return false;
    // From here the reference-counted pointer owns the object, so the failing paths below need no
    // delete.
    answer = JSON_RPC_Object_var(object);
    // An error answer may carry a null id, since a peer that could not read the request's id has
    // none to return. A result must match exactly: request 7 accepts an error with id 7 or null,
    // but a result with id 7 only.
    if (answer->type() != JSON_RPC_Object::TYPE_RESPONSE && answer->type() != JSON_RPC_Object::TYPE_RESPONSE_ERROR)
      reason = "the reply is not an answer";
    else if (answer->id() != request.id() &&
             !(answer->type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR && answer->id().is_null()))
      reason = "the answer's id is not the request's";
    else
      return true;
    return false;
  }
}

bool json_rpc_forward_to(const JSON_RPC_Forward_Endpoint &endpoint, const std::string &method,
                         const json_spirit::Value &params, json_spirit::Value &result, int expected_kind,
                         JSON_RPC_Forward_Error *error, unsigned int timeout_seconds)
{
  if (endpoint.host.empty() || endpoint.port == 0 || !is_channel_name(endpoint.channel_id) || method.empty())
    return fail(error, method, 0, "the endpoint needs a host, a port and a channel of letters, digits, '-', '_', '.'");
  // The HTTP limit must outlast the agent's, so that the server can still report an agent timeout
  // as an error answer: 120 seconds for the agent gives 135 for the exchange.
  HTTP_Session_var session =
    make_backupd_session(endpoint.host, endpoint.port, endpoint.ssl, timeout_seconds + TRANSPORT_SLACK_SECONDS);
  if (!session)
    return fail(error, method, 0, "no session to the backup server");
  JSON_RESTful_Client client(false);
  client.streaming(false);
  client.reset(session);
  if (!endpoint.access_key.empty())
    client.set_header(HTTP_HEAD_X_ACCESS_KEY, endpoint.access_key.c_str());

  JSON_RPC_Request request(method, params, json_spirit::Value(next_request_id++));
  json_spirit::Object message;
  request.write(message);
  json_spirit::Value const body(message);
  HTTP_Request http_request(HTTP_METHOD_POST, ("/q4/channels/" + endpoint.channel_id + "/rpc").c_str());
  // The server is told the agent's time without the slack.
  http_request.query_string() = "timeout=" + std::to_string(timeout_seconds);
  CGI_Response http_response;
  json_spirit::Value reply;
  if (!client.post(http_request, &body, http_response, &reply))
  {
    // A request JSON cannot carry is told as such, not as a silent server.
    if (client.body_unwritable())
      return fail(error, method, -32600,
                  "the request has no JSON form: nested deeper than 127 levels or text that is not UTF-8");
    // Status 0 means no HTTP response was received, so the session's own error is the better
    // reason.
    return fail(error, method, 0,
                http_response.status() != 0 ? "the backup server answered HTTP " + std::to_string(http_response.status())
                                            : "no answer from the backup server: " + session->last_error());
  }
  JSON_RPC_Object_var answer;
  std::string reason;
  if (!read_answer(reply, request, answer, reason))
    return fail(error, method, 0, reason);
  // The cast relies on read_answer, which lets through only the two response types, and
  // JSON_RPC_Object::read builds both as JSON_RPC_Response.
  const JSON_RPC_Response &response = static_cast<const JSON_RPC_Response &>(*answer);
  if (response.type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR)
    return fail(error, method, response.error_code(), response.error_message());
  if (expected_kind >= 0 && response.result().type() != expected_kind)
    ACE_ERROR((LM_WARNING, ACE_TEXT("Forwarded '%C' answered a %C result, %C expected\n"), method.c_str(),
               json_spirit::value_type_name(response.result().type()),
               json_spirit::value_type_name(static_cast<json_spirit::Value_type>(expected_kind))));
  result = response.result();
  return true;
}
