/*
 * Holds either a result or an error, with is_error_ choosing which one type() reports and write
 * sends.
 */
#include "json_rpc/json_rpc_response.h"

#include "json_rpc/json_rpc_request.h"

JSON_RPC_Response::JSON_RPC_Response(const JSON_RPC_Request &request)
  : JSON_RPC_Object(request.id())
{
}

JSON_RPC_Response::JSON_RPC_Response(json_spirit::Value id, int code, std::string message,
                                     json_spirit::Value data)
  : JSON_RPC_Object(std::move(id))
{
  error(code, std::move(message), std::move(data));
}

// Earlier error fields keep their values but are no longer written, so error_code() means
// something only while type() is TYPE_RESPONSE_ERROR.
void JSON_RPC_Response::result(json_spirit::Value result)
{
  result_ = std::move(result);
  is_error_ = false;
}

void JSON_RPC_Response::error(int code, std::string message, json_spirit::Value data)
{
  is_error_ = true;
  error_code_ = code;
  error_message_ = std::move(message);
  error_data_ = std::move(data);
}

void JSON_RPC_Response::write(json_spirit::Object &out) const
{
  // An answer carries its id even when that is null.
  write_envelope(out, true);
  if (!is_error_)
  {
    // A null result is written too, since an answer with neither "result" nor "error" would be
    // refused by read_answer.
    out["result"] = result_;
    return;
  }
  json_spirit::Object err;
  err["code"] = error_code_;
  err["message"] = error_message_;
  if (!error_data_.is_null())
    err["data"] = error_data_;
  out["error"] = std::move(err);
}
