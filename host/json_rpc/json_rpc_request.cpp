/*
 * Builds a request and writes it as JSON, leaving out "id" for a notification and "params" when
 * they are null.
 */
#include "json_rpc/json_rpc_request.h"

JSON_RPC_Request::JSON_RPC_Request(std::string method, json_spirit::Value params, json_spirit::Value id)
  : JSON_RPC_Object(std::move(id)), method_(std::move(method)), params_(std::move(params))
{
}

void JSON_RPC_Request::write(json_spirit::Object &out) const
{
  write_envelope(out, !notify_);
  out["method"] = method_;
  if (!params_.is_null())
    out["params"] = params_;
}
