#ifndef BACKUP_SERVER_HTTP_CONNECTION_H
#define BACKUP_SERVER_HTTP_CONNECTION_H

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>

// One client connection of the HTTP server. The server's front reads a
// request's head into it without blocking (fill(), head()), so that no
// thread waits on a client that has not sent a whole head; a worker then
// serves the request, reading the head from what was gathered and the body
// from the socket, as the library's stream. Reads and writes of a worker
// give up after the I/O time-out without progress. Bytes that came after
// the request (the next request of a keep-alive client) stay for the next
// round.
class Http_Connection : public httplib::Stream
{
public:
  typedef std::chrono::steady_clock Clock;

  enum Head_State
  {
    HEAD_PARTIAL, // more is needed
    HEAD_WHOLE,   // a whole request head is gathered
    HEAD_TOO_LARGE
  };

  Http_Connection(int sock, uint64_t id, std::chrono::seconds io_timeout);
  ~Http_Connection() override;
  Http_Connection(const Http_Connection &) = delete;
  Http_Connection &operator=(const Http_Connection &) = delete;

  uint64_t id() const { return id_; }

  // Reads what the socket holds, without waiting, up to max_bytes
  // gathered; false at the end of the client's stream or on an error.
  bool fill(size_t max_bytes);
  // Whether the gathered bytes begin with a whole request head of at most
  // max_bytes and max_lines header lines. Looks only at what came since the
  // last look.
  Head_State head(size_t max_bytes, size_t max_lines);
  bool has_gathered() const { return begin_ < buffer_.size(); }
  // Drops what was gathered and reads away what comes, without waiting, up
  // to max_bytes in all; false once the client's stream ended or the
  // budget is spent.
  bool discard(size_t max_bytes);

  // Writes text without waiting; what does not fit is lost. For short
  // refusals from a thread that must not block.
  void write_now(const std::string &text);
  // No more writes: the client sees the end of the answer.
  void end_writes();
  // Makes reads and writes of a worker fail at once.
  void cut();
  // Puts bytes read past the end of a request's body back before what
  // comes next: they begin the client's next request.
  void give_back(const char *data, size_t n);

  // A worker takes the request: its bytes are counted from here, and the
  // next head is looked for after it.
  void start_request()
  {
    request_read_ = 0;
    scanned_ = std::string::npos;
  }
  // Bytes of the current request's body the worker took.
  uint64_t body_read() const { return request_read_ > head_length_ ? request_read_ - head_length_ : 0; }
  // Requests served on this connection so far.
  size_t served = 0;
  // Whether the last request carried a known access key: its client gets
  // more time to send the rest of a body it is refused (clients that write
  // their whole request before they read the answer would not see it).
  bool keyed = false;
  // When the connection must have a whole request head, and when a
  // refused one is closed for good.
  Clock::time_point deadline;

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *ptr, size_t size) override;
  ssize_t write(const char *ptr, size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override { return sock_; }

private:
  // Waits for the socket to be ready for events (POLLIN or POLLOUT) at
  // most the I/O time-out.
  bool wait_for(short events) const;

  int sock_;
  uint64_t id_;
  std::chrono::seconds io_timeout_;
  std::string buffer_;
  size_t begin_ = 0; // the first byte not yet taken
  // The head being looked for: scanned up to, where its current line
  // starts, and how many lines it has so far.
  size_t scanned_ = std::string::npos;
  size_t line_start_ = 0;
  size_t lines_ = 0;
  bool whole_ = false;
  uint64_t head_length_ = 0;
  size_t discarded_ = 0;
  uint64_t request_read_ = 0;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
};

#endif
