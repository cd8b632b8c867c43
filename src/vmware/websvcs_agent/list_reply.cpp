/*
 * Keeps each request to one reply through answered_: once it is set, send and error return -1 and
 * touch nothing. create has to come before array() and object(), which reach into the response.
 * Both send and error drop the response when they finish, so references into it end there.
 */
#include "vmware/websvcs_agent/list_reply.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

List_Reply::List_Reply(JSON_RPC_Channel *channel, const JSON_RPC_Request *request)
  : channel_(channel), request_(request)
{
}

List_Reply::~List_Reply()
{
  if (!answered_)
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, request left without answer!\n")));
}

bool List_Reply::create(json_spirit::Value result)
{
  response_.reset(new (std::nothrow) JSON_RPC_Response(*request_));
  if (response_ == nullptr)
  {
    errno = ENOMEM;
    error(JSON_RPC_INTERNAL_ERROR, "Internal error, out of memory.");
    return false;
  }
  response_->result(std::move(result));
  return true;
}

int List_Reply::send()
{
  if (answered_)
    return -1;
  if (response_ == nullptr)
    return error(JSON_RPC_INTERNAL_ERROR, "Internal error, out of memory.");
  int const result = channel_->send(*response_);
  // answered_ is still false here, which lets error() go out. Any other failed send counts as
  // answered and is not repeated.
  if (result != 0 && response_->to_string().empty())
  {
    // Nothing went out: the result holds text that is not UTF-8.
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the answer of '%C' as JSON.\n"), request_->method().c_str()));
    return error(JSON_RPC_INTERNAL_ERROR, "Internal error, answer is not valid UTF-8.");
  }
  answered_ = true;
  response_.reset();
  return result;
}

int List_Reply::error(int code, const char *message)
{
  if (answered_)
    return -1;
  // Set before sending, so a failed error answer is not tried again.
  answered_ = true;
  response_.reset();
  return channel_->send_error(code, request_->id(), message, json_spirit::Value::null);
}
