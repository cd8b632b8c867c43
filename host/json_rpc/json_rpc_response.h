#ifndef JSON_RPC_JSON_RPC_RESPONSE_H
#define JSON_RPC_JSON_RPC_RESPONSE_H

#include "json_rpc/json_rpc_object.h"

#include <string>

class JSON_RPC_Request;

// The answer to one request: a result, or an error with a code, a message
// and optional data.
class JSON_RPC_Response : public JSON_RPC_Object
{
public:
  // A null result with a null id.
  JSON_RPC_Response() = default;
  // A null result bound to the request's id.
  explicit JSON_RPC_Response(const JSON_RPC_Request &request);
  // An error answer for the id.
  JSON_RPC_Response(json_spirit::Value id, int code, std::string message,
                    json_spirit::Value data = json_spirit::Value());

  Type type() const override { return is_error_ ? TYPE_RESPONSE_ERROR : TYPE_RESPONSE; }

  json_spirit::Value &result() { return result_; }
  const json_spirit::Value &result() const { return result_; }
  // Makes the answer a result again.
  void result(json_spirit::Value result);

  // Makes the answer an error.
  void error(int code, std::string message, json_spirit::Value data = json_spirit::Value());
  int error_code() const { return error_code_; }
  const std::string &error_message() const { return error_message_; }
  const json_spirit::Value &error_data() const { return error_data_; }

  void write(json_spirit::Object &out) const override;

private:
  json_spirit::Value result_;
  bool is_error_ = false;
  int error_code_ = 0;
  std::string error_message_;
  json_spirit::Value error_data_;
};

#endif
