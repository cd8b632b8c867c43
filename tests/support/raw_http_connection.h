#ifndef TESTS_SUPPORT_RAW_HTTP_CONNECTION_H
#define TESTS_SUPPORT_RAW_HTTP_CONNECTION_H

#include <string>

// A client connection to 127.0.0.1 that sends whatever bytes it is given,
// well-formed or not, and reads what comes back: for trying a server's
// front door as a hostile or careless client would. Every wait is bounded.
class Raw_HTTP_Connection
{
public:
  Raw_HTTP_Connection() = default;
  ~Raw_HTTP_Connection();
  Raw_HTTP_Connection(const Raw_HTTP_Connection &) = delete;
  Raw_HTTP_Connection &operator=(const Raw_HTTP_Connection &) = delete;

  bool connect(int port);
  bool connected() const { return fd_ >= 0; }
  // False once the server closed or reset the connection.
  bool send(const std::string &bytes);
  // Sends a head announcing a body of body_bytes, then the body in chunks,
  // until the server answers, the body ends or the connection breaks;
  // the answer's status then (0 when none came).
  int send_body_until_answered(const std::string &head, size_t body_bytes, int wait_ms = 10000);
  // Ends what this side sends (the server sees the end of the stream); the
  // answer can still be read.
  void end_writes();
  // Whether something (or the end of the stream) can be read within wait_ms.
  bool readable(int wait_ms) const;
  // Reads one answer: its status (0 when none came within wait_ms) and its
  // body (by Content-Length, else to the end of the stream).
  int read_answer(std::string *body = nullptr, int wait_ms = 10000);
  // Whether the server ends the connection within wait_ms (data it sends
  // first is read away).
  bool closed_by_server(int wait_ms);
  void close();

private:
  int fd_ = -1;
  std::string pending_;
};

// A GET or POST request head with the access key given (none when empty).
std::string request_head(const std::string &method, const std::string &target, const std::string &key,
                         size_t content_length = 0, const std::string &extra_headers = "");

#endif
