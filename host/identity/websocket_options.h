#ifndef IDENTITY_WEBSOCKET_OPTIONS_H
#define IDENTITY_WEBSOCKET_OPTIONS_H

#include <cstdint>
#include <mutex>
#include <string>

// The agent's own web-socket endpoint, on which it serves its web pages and
// plug-in files to browsers: host name, port and whether it speaks TLS. Set
// by the host program at start-up; host() is empty while none is configured.
class WebSocket_Options
{
public:
  static WebSocket_Options *instance();

  std::string host() const;
  uint16_t port() const;
  bool ssl() const;

  void set(const std::string &host, uint16_t port, bool ssl);

private:
  WebSocket_Options() = default;

  mutable std::mutex mutex_;
  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
};

#endif
