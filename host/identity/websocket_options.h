#ifndef IDENTITY_WEBSOCKET_OPTIONS_H
#define IDENTITY_WEBSOCKET_OPTIONS_H

#include <cstdint>
#include <mutex>
#include <string>

// The backup server's address as this host reaches it (the endpoint of its
// channel): what a job hands its servants so that they reach the same server,
// and the endpoint on which the agent's web pages and plug-in files are served
// to browsers. Set by the host program at start-up; host() is empty while
// none is configured.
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
