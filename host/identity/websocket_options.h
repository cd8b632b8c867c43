#ifndef IDENTITY_WEBSOCKET_OPTIONS_H
#define IDENTITY_WEBSOCKET_OPTIONS_H

#include <cstdint>
#include <mutex>
#include <string>

// The agent's web-socket endpoint: host name, port and whether it speaks
// TLS. The agent program sets it to the backup server address its channel
// uses, which jobs also hand their servants ("backupd_host"); plug-in paths
// are completed on it. host() is empty while none is configured.
class WebSocket_Options
{
public:
  static WebSocket_Options *instance();

  std::string host() const;
  uint16_t port() const;
  bool ssl() const;

  void set(const std::string &host, uint16_t port, bool ssl);
  // From "http://host:port" or "https://host:port" (the port defaults to 80
  // or 443); false, values unchanged, for anything else.
  bool set_url(const std::string &url);

private:
  WebSocket_Options() = default;

  mutable std::mutex mutex_;
  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
};

#endif
