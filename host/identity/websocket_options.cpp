/*
 * Keeps one process-wide endpoint behind a mutex. Host, port and TLS flag are replaced together,
 * but each getter locks by itself, so successive reads may straddle a change.
 */
#include "identity/websocket_options.h"

#include "http/uri.h"

WebSocket_Options *WebSocket_Options::instance()
{
  static WebSocket_Options options;
  return &options;
}

std::string WebSocket_Options::host() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

uint16_t WebSocket_Options::port() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

bool WebSocket_Options::ssl() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return ssl_;
}

void WebSocket_Options::set(const std::string &host, uint16_t port, bool ssl)
{
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = host;
  port_ = port;
  ssl_ = ssl;
}

bool WebSocket_Options::set_url(const std::string &url)
{
  URI uri;
  if (!URI_Parser::parse(url, uri) || (uri.scheme() != "http" && uri.scheme() != "https"))
    return false;
  set(uri.host(), uri.port(), uri.ssl());
  return true;
}
