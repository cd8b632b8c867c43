#ifndef BACKUP_SERVER_HTTP_SERVER_H
#define BACKUP_SERVER_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace httplib
{
  class Server;
}

// The server's HTTP layer, over cpp-httplib: one thread per connection,
// keep-alive, request bodies by Content-Length or chunked. The JSON routes see
// a request with its body read whole (at most MAX_BODY_SIZE bytes) and answer
// with a whole body; routes that carry backup data register on the library's
// server themselves (streaming()) and stream both ways.
struct Http_Request
{
  std::string method;
  std::string path;                           // percent-decoded
  std::map<std::string, std::string> query;   // percent-decoded, '+' as blank
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  // Whether the client still keeps its connection open; unset for a request
  // that came on no connection.
  std::function<bool()> peer_connected;

  // The header's value, or "" when it is absent.
  std::string header(const std::string &lower_name) const;
  // False once the client has closed its connection: an answer written
  // now reaches no one.
  bool connected() const { return !peer_connected || peer_connected(); }
};

struct Http_Response
{
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, told once the answer was written (true: whole, to the
  // connection) or could not be (false).
  std::function<void(bool written)> sent;
};

class Http_Server
{
public:
  typedef std::function<void(const Http_Request &, Http_Response &)> Handler;

  static const size_t MAX_BODY_SIZE = 64 * 1024 * 1024;

  explicit Http_Server(Handler handler);
  ~Http_Server();
  Http_Server(const Http_Server &) = delete;
  Http_Server &operator=(const Http_Server &) = delete;

  // The library's server, for routes that stream their bodies. They must be
  // registered before listen(), which adds the buffered routes after them.
  httplib::Server &streaming() { return *server_; }

  // Binds 127.0.0.1:port (0: a port of the kernel's choice); false with a
  // message on stderr.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Serves until the process ends.
  void run();

private:
  void add_buffered_routes();

  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
};

#endif
