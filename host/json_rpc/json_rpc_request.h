#ifndef JSON_RPC_JSON_RPC_REQUEST_H
#define JSON_RPC_JSON_RPC_REQUEST_H

#include "json_rpc/json_rpc_object.h"

#include <string>

// A request (answered) or a notification (not answered: it carries no id).
class JSON_RPC_Request : public JSON_RPC_Object
{
public:
  // A request with an empty method, null params and a null id; the sender
  // numbers a request that has no id of its own.
  JSON_RPC_Request() = default;
  JSON_RPC_Request(std::string method, json_spirit::Value params, json_spirit::Value id);

  Type type() const override { return notify_ ? TYPE_NOTIFY : TYPE_REQUEST; }

  bool notify() const { return notify_; }
  void notify(bool notify) { notify_ = notify; }

  std::string &method() { return method_; }
  const std::string &method() const { return method_; }
  void method(std::string method) { method_ = std::move(method); }

  // An object or an array; null leaves "params" out.
  json_spirit::Value &params() { return params_; }
  const json_spirit::Value &params() const { return params_; }
  void params(json_spirit::Value params) { params_ = std::move(params); }

  void write(json_spirit::Object &out) const override;

private:
  bool notify_ = false;
  std::string method_;
  json_spirit::Value params_;
};

#endif
