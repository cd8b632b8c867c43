#ifndef SERVANT_HOST_PIPE_CHANNEL_H
#define SERVANT_HOST_PIPE_CHANNEL_H

#include "json_rpc/json_rpc_channel.h"

// The servant's way back to its caller: each message is written as one line
// of JSON text to the channel descriptor.
class Pipe_Channel : public JSON_RPC_Channel
{
public:
  explicit Pipe_Channel(int fd) : fd_(fd), sent_(0) {}

  int send(const JSON_RPC_Object &object) override;
  using JSON_RPC_Channel::send;

  // Messages sent so far.
  int sent() const { return sent_; }

private:
  int fd_;
  int sent_;
};

#endif
