#ifndef BACKUP_SERVER_HTTP_SERVER_H
#define BACKUP_SERVER_HTTP_SERVER_H

#include "http_front.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Http_Library_Server;
namespace httplib
{
  class Server;
}

// The server's HTTP layer, over cpp-httplib's request handling: keep-alive,
// request bodies by Content-Length or chunked, connections and threads as
// Http_Front keeps them (a fixed pool of workers; idle clients hold none).
// When a key check is set, a request whose X-Access-Key it does not know is
// answered 401 from its head alone and its connection closed: no body of a
// caller without a key is read. The JSON routes see a request with its body
// read whole (at most the body limit of its path) and answer with a whole
// body; routes that carry backup data register on the library's server
// themselves (streaming()) and stream both ways.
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
  // Whether an access key is one of the server's.
  typedef std::function<bool(const std::string &key)> Key_Check;
  // The largest body a JSON route's path takes.
  typedef std::function<size_t(const std::string &path)> Body_Limit;

  static const size_t MAX_BODY_SIZE = 64 * 1024 * 1024;

  explicit Http_Server(Handler handler, const Http_Limits &limits = Http_Limits());
  ~Http_Server();
  Http_Server(const Http_Server &) = delete;
  Http_Server &operator=(const Http_Server &) = delete;

  // Before listen().
  void require_key(Key_Check check) { key_check_ = std::move(check); }
  void body_limit(Body_Limit limit) { body_limit_ = std::move(limit); }

  // The library's server, for routes that stream their bodies. They must be
  // registered before listen(), which adds the buffered routes after them.
  httplib::Server &streaming();
  // For those routes: the connection of the request the calling thread
  // serves, to read a body from in large units (Http_Body_Reader) rather
  // than through the library's reader; nullptr outside a request.
  static Http_Connection *request_connection();

  // Binds 127.0.0.1:port (0: a port of the kernel's choice) and starts the
  // threads; false with a message on stderr.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Serves until stop_accepting().
  void run();
  // From any thread, also before run(): run() returns, or does not start.
  // Returns once run() has returned.
  void stop_accepting();
  // Once run() returned: every connection closes and the requests being
  // served get at most wait to end. False when some still run; this object
  // must then outlive the process.
  bool stop(std::chrono::seconds wait);

private:
  void add_buffered_routes();
  bool bind(uint16_t port);
  bool known_key(const std::string &key) const { return !key_check_ || key_check_(key); }
  size_t max_body(const std::string &path) const { return body_limit_ ? body_limit_(path) : MAX_BODY_SIZE; }

  Handler handler_;
  Key_Check key_check_;
  Body_Limit body_limit_;
  std::unique_ptr<Http_Library_Server> server_;
  Http_Front front_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

#endif
