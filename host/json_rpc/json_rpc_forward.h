#ifndef JSON_RPC_JSON_RPC_FORWARD_H
#define JSON_RPC_JSON_RPC_FORWARD_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// Where a forwarded request goes: the backup server, the access key sent
// with it, and the channel of the agent that serves it (that agent's host
// uuid).
struct JSON_RPC_Forward_Endpoint
{
  std::string host;
  uint16_t port = 0;
  bool ssl = false;
  std::string access_key;
  std::string channel_id;
};

// What a failed forward learnt: the agent's or the server's error answer
// (code and message), or code 0 when no answer came at all.
struct JSON_RPC_Forward_Error
{
  int code = 0;
  std::string message;
};

// Sends the request (method, params) through the backup server to the agent
// of the endpoint's channel and waits for its answer, at most
// timeout_seconds. True when the agent answered with a result, which is
// stored in result; a result of another kind than expected_kind (a
// json_spirit::Value_type; -1 for any) is still stored, after a warning,
// for the caller to judge. False, with a log line and the reason in error
// when given, for an error answer (among them: no agent keeps the channel,
// it did not answer in time, it went away) or no answer.
bool json_rpc_forward_to(const JSON_RPC_Forward_Endpoint &endpoint, const std::string &method,
                         const json_spirit::Value &params, json_spirit::Value &result, int expected_kind,
                         JSON_RPC_Forward_Error *error = nullptr, unsigned int timeout_seconds = 120);

// The same for any endpoint record with the members host, port, ssl,
// access_key and channel_id (the module's Backupd_Info).
template <class ENDPOINT>
bool json_rpc_forward(const ENDPOINT &endpoint, const std::string &method, const json_spirit::Value &params,
                      json_spirit::Value &result, int expected_kind, JSON_RPC_Forward_Error *error = nullptr,
                      unsigned int timeout_seconds = 120)
{
  JSON_RPC_Forward_Endpoint const to{endpoint.host, endpoint.port, endpoint.ssl, endpoint.access_key,
                                     endpoint.channel_id};
  return json_rpc_forward_to(to, method, params, result, expected_kind, error, timeout_seconds);
}

#endif
