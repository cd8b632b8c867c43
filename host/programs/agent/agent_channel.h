#ifndef AGENT_AGENT_CHANNEL_H
#define AGENT_AGENT_CHANNEL_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_object.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The agent's channel at the backup server, named by this host's uuid:
// worker threads poll the server for the requests sent to the channel and
// hand each to the dispatcher on their own thread; answers, sent through
// this channel from any thread, go back to the server, which returns each
// to the caller of its request. The agent listens on no port: only what
// arrives through its own channel, under its access key, reaches it.
class Agent_Channel : public JSON_RPC_Channel
{
public:
  typedef std::function<void(const JSON_RPC_Channel_Weak_Ptr &, const JSON_RPC_Object_var &)> Dispatcher;

  // url: "http://host:port" or "https://host:port"; ca_file for https (the
  // installation's when empty).
  Agent_Channel(std::string channel_id, std::string access_key, int poll_seconds);
  ~Agent_Channel() override;

  // False, with a log line, on a malformed URL or channel name.
  bool open(const std::string &url, const std::string &ca_file);
  // Takes the channel at the server with a first poll (so requests for it
  // are taken from then on), then starts the workers; self is the weak
  // pointer handlers receive. False, with a log line, when the server
  // cannot be reached or refuses the access key.
  bool start(const JSON_RPC_Channel_Weak_Ptr &self, Dispatcher dispatcher, int workers);
  // Takes no more requests (one that arrives is answered as refused) and
  // waits, at most wait_seconds, for the requests being served. Polls in
  // progress are left to end by themselves.
  void stop(int wait_seconds);

  int send(const JSON_RPC_Object &object) override;
  using JSON_RPC_Channel::send;
  // This host's uuid: the server routes to this channel what is sent to it.
  std::string channel_id() const override { return channel_id_; }

private:
  void work();
  // Detaches the workers that are still joinable.
  void release_workers();
  // One poll; true when it reached the server.
  bool poll_once(class JSON_RESTful_Client &client, int wait_seconds);
  void prepare(class JSON_RESTful_Client &client) const;
  void serve(const json_spirit::Value &delivery);

  std::string channel_id_;
  std::string access_key_;
  int poll_seconds_;
  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
  std::string ca_file_;
  JSON_RPC_Channel_Weak_Ptr self_;
  Dispatcher dispatcher_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  int serving_ = 0;
};

#endif
