#ifndef TESTS_SUPPORT_SOCKET_PAIR_CHANNEL_H
#define TESTS_SUPPORT_SOCKET_PAIR_CHANNEL_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_handler.h"

#include <string>

// A JSON-RPC channel over a connected pair of UNIX sockets, one message per
// line of JSON text: the test holds the peer's end, the handler under test
// answers on the near end. Requests cross the socket too, so what a handler
// gets is what a real peer's line reads as.
class Socket_Pair_Channel : public JSON_RPC_Channel
{
public:
  // channel_id: the name the backup server would route this channel by
  // (empty for a channel without one).
  explicit Socket_Pair_Channel(std::string channel_id);
  ~Socket_Pair_Channel() override;

  int send(const JSON_RPC_Object &object) override;
  using JSON_RPC_Channel::send;
  std::string channel_id() const override { return channel_id_; }

  bool valid() const { return fds_[0] >= 0; }

  // The peer writes one line of text.
  bool peer_write(const std::string &line);
  // One line that arrived at the given end (0 near, 1 peer) within timeout_ms;
  // false when none did.
  bool read_line(int end, std::string &line, int timeout_ms);

  // The peer sends the request text; the near end reads it as a message and
  // hands it to the handler. Returns the handler's result (-2 when the text
  // did not arrive or is not a message).
  int deliver(JSON_RPC_Handler &handler, JSON_RPC_Channel_Ptr &self, const std::string &request_text);
  // The answer the peer got, or null when none came within timeout_ms.
  JSON_RPC_Object_var peer_receive(int timeout_ms = 5000);

private:
  std::string channel_id_;
  int fds_[2] = {-1, -1};
  std::string buffered_[2];
};

#endif
