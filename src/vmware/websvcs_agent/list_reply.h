#ifndef VMWARE_WEBSVCS_AGENT_LIST_REPLY_H
#define VMWARE_WEBSVCS_AGENT_LIST_REPLY_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"

#include "json_spirit/json_spirit_value.h"

#include <memory>

// The one reply of a management request: a response built in place and sent
// once, or an error sent instead. Whatever is called afterwards sends
// nothing more, so a request can never be answered twice.
class List_Reply
{
public:
  List_Reply(JSON_RPC_Channel *channel, const JSON_RPC_Request *request);
  ~List_Reply();
  List_Reply(const List_Reply &) = delete;
  List_Reply &operator=(const List_Reply &) = delete;

  // Creates the response with the result given (an empty array or object,
  // filled in place later). Out of memory answers -32603 "Internal error,
  // out of memory." with errno ENOMEM and gives false.
  bool create(json_spirit::Value result);
  bool created() const { return response_ != nullptr; }

  json_spirit::Value &result() { return response_->result(); }
  json_spirit::Array &array() { return response_->result().get_array(); }
  json_spirit::Object &object() { return response_->result().get_obj(); }

  // Sends the response; the channel's result. A result that cannot be
  // written as JSON (text that is not UTF-8 from the endpoint) is answered
  // with an error instead, so that the caller still hears back.
  int send();
  // Sends an error answer and drops the response.
  int error(int code, const char *message);

  bool answered() const { return answered_; }

private:
  JSON_RPC_Channel *channel_;
  const JSON_RPC_Request *request_;
  std::unique_ptr<JSON_RPC_Response> response_;
  bool answered_ = false;
};

// Error codes of the management answers.
const int JSON_RPC_INVALID_PARAMS = -32602;
const int JSON_RPC_INTERNAL_ERROR = -32603;

#endif
