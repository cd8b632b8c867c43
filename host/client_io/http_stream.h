#ifndef CLIENT_IO_HTTP_STREAM_H
#define CLIENT_IO_HTTP_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One streamed HTTP/1.1 request over a plain TCP connection of its own: the
// request line and header, a body sent whole or in chunks, then the answer's
// status, header and body. The storage client moves images through it,
// because the HTTP library it uses otherwise (Debian's compiled
// cpp-httplib) receives in 4 KiB reads, each after a poll, and copies every
// chunk of a chunked upload twice: a stream here receives into a buffer of
// BUFFER_SIZE bytes and sends each chunk with its framing in one gathered
// write, without a copy. TLS origins stay with the library.
class Http_Stream
{
public:
  static const size_t BUFFER_SIZE = 256 * 1024;

  typedef std::vector<std::pair<std::string, std::string>> Headers;
  typedef std::function<bool(const char *data, size_t n)> Sink;

  Http_Stream() = default;
  Http_Stream(const Http_Stream &) = delete;
  Http_Stream &operator=(const Http_Stream &) = delete;
  ~Http_Stream();

  // True for "http://host:port" origins, the ones a stream serves.
  static bool serves(const std::string &origin);

  // Connects to the origin; timeout_seconds bounds the connection and every
  // later send or receive. False with error() set.
  bool open(const std::string &origin, int timeout_seconds);
  // Sends the request line and header ("Host" and "Connection: close" are
  // added), then body when given (with its length), or announces a chunked
  // body when chunked (send_chunk, end_chunks).
  bool send_head(const std::string &method, const std::string &target, const Headers &headers,
                 const std::string *body, bool chunked);
  bool send_chunk(const void *data, size_t n);
  bool end_chunks();
  // Reads the answer's status line and header.
  bool read_head(int &status);
  // Hands the answer's body to sink as it arrives, in pieces of up to
  // BUFFER_SIZE bytes; false on a transport failure, on a malformed answer,
  // or when sink returns false (error() then empty).
  bool read_body(const Sink &sink);

  const std::string &error() const { return error_; }

private:
  bool fail(const std::string &what);
  bool send_all(struct iovec *parts, int count);
  // Receives more bytes into the buffer after what it holds; 0 at the end.
  ssize_t receive();
  bool read_line(std::string &line);
  bool read_exactly(uint64_t length, const Sink &sink);
  bool read_chunked(const Sink &sink);
  bool read_to_end(const Sink &sink);

  int fd_ = -1;
  std::string host_header_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the received bytes not yet taken
  std::map<std::string, std::string> answer_headers_;  // names in lower case
  std::string error_;
};

#endif
