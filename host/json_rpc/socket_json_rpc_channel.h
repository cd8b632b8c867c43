#ifndef JSON_RPC_SOCKET_JSON_RPC_CHANNEL_H
#define JSON_RPC_SOCKET_JSON_RPC_CHANNEL_H

#include "json_rpc/json_rpc_channel.h"

#include <mutex>

// A channel over a stream socket (or a pipe): each message goes out as one
// line of compact JSON text. Several workers may answer on one channel at
// once; their lines never interleave. The descriptor stays the caller's.
class Socket_JSON_RPC_Channel : public JSON_RPC_Channel
{
public:
  explicit Socket_JSON_RPC_Channel(int fd) : fd_(fd) {}

  int send(const JSON_RPC_Object &object) override;
  using JSON_RPC_Channel::send;

  // Messages sent so far.
  unsigned int sent() const;

private:
  int fd_;
  mutable std::mutex mutex_;
  unsigned int sent_ = 0;
};

#endif
