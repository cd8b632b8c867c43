#ifndef JSON_RPC_GLOBAL_JSON_RPC_CHANNEL_H
#define JSON_RPC_GLOBAL_JSON_RPC_CHANNEL_H

#include "json_rpc/json_rpc_object.h"

#include <mutex>
#include <string>

class JSON_RPC_Request;

// The process's way to the backup server's JSON-RPC service: each message is
// POSTed as JSON text to "/q4/rpc" on the server, with this host's access key,
// and the answer comes back in the HTTP response. The process opens it once
// at start-up; every thread may then send through it at the same time (each
// exchange has a connection of its own).
class Global_JSON_RPC_Channel
{
public:
  static Global_JSON_RPC_Channel *instance();
  static void close_instance();

  // url: "http://host:port" or "https://host:port"; with https the server's
  // certificate must chain to ca_file (PEM) and name the host. False, with a
  // log line, on a malformed URL.
  bool open(const std::string &url, const std::string &access_key, const std::string &ca_file = std::string());
  bool opened() const;

  // Sends the request and reads its answer (a result or an error answer,
  // whose id matches the request's). False, with the reason in error, when
  // no such answer arrived.
  bool exchange(const JSON_RPC_Request &request, JSON_RPC_Object_var &answer, std::string &error);

  // Seconds an answer may take.
  static const unsigned int TIMEOUT_SECONDS = 120;

private:
  Global_JSON_RPC_Channel() = default;

  mutable std::mutex mutex_;
  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
  std::string access_key_;
  std::string ca_file_;
};

#endif
