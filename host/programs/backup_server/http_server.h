#ifndef BACKUP_SERVER_HTTP_SERVER_H
#define BACKUP_SERVER_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// A small HTTP/1.1 server for loopback use: one thread per connection,
// keep-alive, request bodies by Content-Length or chunked, answers with
// Content-Length. Heads and bodies have size limits; a malformed request is
// answered 400 and the connection closed.
struct Http_Request
{
  std::string method;
  std::string path;                           // percent-decoded
  std::map<std::string, std::string> query;   // percent-decoded, '+' as blank
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;

  // The header's value, or "" when it is absent.
  std::string header(const std::string &lower_name) const;
};

struct Http_Response
{
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class Http_Server
{
public:
  typedef std::function<void(const Http_Request &, Http_Response &)> Handler;

  static const size_t MAX_HEAD_SIZE = 64 * 1024;
  static const size_t MAX_BODY_SIZE = 64 * 1024 * 1024;

  explicit Http_Server(Handler handler) : handler_(std::move(handler)) {}

  // Binds 127.0.0.1:port (0: a port of the kernel's choice); false with a
  // message on stderr.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Serves until the process ends.
  void run();

private:
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

#endif
