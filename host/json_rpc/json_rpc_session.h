#ifndef JSON_RPC_JSON_RPC_SESSION_H
#define JSON_RPC_JSON_RPC_SESSION_H

#include "json_rpc/json_rpc_object.h"

#include "json_spirit/json_spirit_value.h"

#include <atomic>

class Global_JSON_RPC_Channel;

// Requests from this process to the backup server over the process's channel,
// one call at a time per session; sessions on the same channel may run on
// several threads at once.
class JSON_RPC_Session
{
public:
  explicit JSON_RPC_Session(Global_JSON_RPC_Channel *channel);

  // A request for method with params (an object or an array), numbered with
  // an id unique in this process. Null (errno ENOMEM) when out of memory.
  JSON_RPC_Object_var make_rpc_request(const char *method, const json_spirit::Value &params);

  // Sends the request and waits for its answer. True when an answer arrived:
  // response then holds it, a result (TYPE_RESPONSE) or an error answer
  // (TYPE_RESPONSE_ERROR). False, with a log line, when nothing usable came
  // back. flags: none is defined yet; pass 0.
  bool request(const JSON_RPC_Object_var &request, JSON_RPC_Object_var &response, int flags);

private:
  Global_JSON_RPC_Channel *channel_;
  static std::atomic<long long> next_id_;
};

#endif
