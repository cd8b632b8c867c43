/*
 * Carries one HTTP/1.1 exchange over a plain TCP socket, passing bodies on piece by piece. The
 * order is open(), send_head(), for a chunked request send_chunk() and end_chunks(), then
 * read_head() and read_body(). Reading shares one buffer in which begin_ to end_ marks bytes
 * received but not yet consumed, so body bytes that arrive with the header are not lost. The first
 * failure stays in error_, and later steps test it, so a stream that failed cannot carry on.
 */
#include "client_io/http_stream.h"

#include "http/uri.h"
#include "runtime/iovec_advance.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
  // An answer's status line and header lines together are at most this
  // long: an endless one is not an HTTP answer.
  const size_t MAX_HEAD = 64 * 1024;

  // Header names are stored in lower case so that lookups such as "content-length" match any
  // spelling. tolower() is undefined for negative values, hence the unsigned cast.
  std::string lower(std::string text)
  {
    for (char &c : text)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string trimmed(const std::string &text)
  {
    size_t const first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
      return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  }

  // A header value may not carry a line break: it would end the header.
  bool header_safe(const std::string &text) { return text.find_first_of("\r\n") == std::string::npos; }
}

Http_Stream::~Http_Stream()
{
  if (fd_ >= 0)
    ::close(fd_);
}

bool Http_Stream::serves(const std::string &origin)
{
  URI uri;
  return URI_Parser::parse(origin, uri) && uri.scheme() == "http";
}

// Keeps the first text, since later failures usually follow from it. It returns false so that
// callers can return its result directly.
bool Http_Stream::fail(const std::string &what)
{
  if (error_.empty())
    error_ = what;
  return false;
}

bool Http_Stream::open(const std::string &origin, int timeout_seconds)
{
  URI uri;
  if (!URI_Parser::parse(origin, uri) || uri.scheme() != "http")
    return fail("not a plain HTTP origin: " + origin);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  std::string const port = std::to_string(uri.port());
  int const resolved = ::getaddrinfo(uri.host().c_str(), port.c_str(), &hints, &found);
  if (resolved != 0)
    return fail("cannot resolve " + uri.host() + ": " + gai_strerror(resolved));
  // The limit applies to each wait on the socket, not to the whole transfer; zero or less means 60
  // seconds.
  struct timeval const timeout = {timeout_seconds > 0 ? timeout_seconds : 60, 0};
  std::string last = "no address";
  // Tries the resolved addresses in order until one connects; the message reports the failure of
  // the last one tried.
  for (struct addrinfo *a = found; a != nullptr && fd_ < 0; a = a->ai_next)
  {
    int const fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
    {
      last = strerror(errno);
      continue;
    }
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      fd_ = fd;
    else
    {
      last = strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0)
    return fail("cannot connect to " + origin + ": " + last);
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 80
  // becomes "[::1]:80".
  host_header_ = uri.host().find(':') != std::string::npos ? "[" + uri.host() + "]" : uri.host();
  host_header_ += ":" + port;
  buffer_.resize(BUFFER_SIZE);
  return true;
}

// Sends everything, however often the kernel takes only a part. The parts array is advanced along
// the way, so callers cannot use it again.
bool Http_Stream::send_all(struct iovec *parts, int count)
{
  while (count > 0)
  {
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that could
    // end the process.
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0)
      return fail(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("the send timed out") : strerror(errno));
    advance_iovec(parts, count, static_cast<size_t>(sent));
  }
  return true;
}

bool Http_Stream::send_head(const std::string &method, const std::string &target, const Headers &headers,
                            const std::string *body, bool chunked)
{
  if (fd_ < 0)
    return fail("not connected");
  // A space or line break in the target would split the request line.
  if (!header_safe(method + target) || target.find(' ') != std::string::npos)
    return fail("invalid request target");
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host_header_ + "\r\nConnection: close\r\n";
  for (const auto &header : headers)
  {
    if (!header_safe(header.first) || !header_safe(header.second) || header.first.find(':') != std::string::npos)
      return fail("invalid header " + header.first);
    head += header.first + ": " + header.second + "\r\n";
  }
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(body != nullptr ? body->size() : 0) + "\r\n";
  head += "\r\n";
  // The header and a short body leave in one call, without copying the body behind the header.
  struct iovec parts[2] = {{&head[0], head.size()}, {nullptr, 0}};
  int count = 1;
  if (!chunked && body != nullptr && !body->empty())
  {
    parts[1].iov_base = const_cast<char *>(body->data());
    parts[1].iov_len = body->size();
    count = 2;
  }
  return send_all(parts, count);
}

// An empty piece is skipped because a chunk of size 0 means the end of the body. The size goes out
// in hexadecimal: 4096 bytes are announced as "1000".
bool Http_Stream::send_chunk(const void *data, size_t n)
{
  if (n == 0)
    return true;
  char size_line[24];
  int const length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
  char crlf[] = "\r\n";
  struct iovec parts[3] = {{size_line, static_cast<size_t>(length)},
                           {const_cast<void *>(data), n},
                           {crlf, 2}};
  return send_all(parts, 3);
}

bool Http_Stream::end_chunks()
{
  char last[] = "0\r\n\r\n";
  struct iovec part = {last, 5};
  return send_all(&part, 1);
}

// Adds received bytes at end_: their number, 0 when the peer has closed, -1 with the error
// recorded. It may move the buffered bytes, so pointers into the buffer do not survive the call.
ssize_t Http_Stream::receive()
{
  if (begin_ == end_)
    begin_ = end_ = 0;
  else if (end_ == buffer_.size())
  {
    // The free room is all before begin_, so the unread bytes move to the front: with begin_ at
    // 100, 100 bytes become free at the end.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;)
  {
    ssize_t const n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("the answer timed out") : strerror(errno)),
             -1;
    end_ += static_cast<size_t>(n);
    return n;
  }
}

bool Http_Stream::read_line(std::string &line)
{
  // looked counts the bytes already searched, so that a line arriving in pieces is not scanned
  // again from its start.
  for (size_t looked = 0;;)
  {
    const char *start = buffer_.data() + begin_;
    const char *newline = static_cast<const char *>(std::memchr(start + looked, '\n', end_ - begin_ - looked));
    if (newline != nullptr)
    {
      line.assign(start, newline);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      begin_ += static_cast<size_t>(newline - start) + 1;
      return true;
    }
    looked = end_ - begin_;
    if (looked >= MAX_HEAD)
      return fail("an answer line is too long");
    ssize_t const n = receive();
    // Only a close needs a text here; for a negative result receive() has recorded one.
    if (n <= 0)
      return n == 0 ? fail("the connection closed before the answer ended") : false;
  }
}

bool Http_Stream::read_head(int &status)
{
  std::string line;
  if (!read_line(line))
    return false;
  // "HTTP/1.x NNN reason"
  if (line.compare(0, 7, "HTTP/1.") != 0 || line.size() < 12 || line[8] != ' ')
    return fail("not an HTTP answer: " + line.substr(0, 40));
  char *end = nullptr;
  long const code = std::strtol(line.c_str() + 9, &end, 10);
  // Exactly three digits must have been read: in "HTTP/1.1 200 OK" they fill positions 9 to 11, so
  // parsing stops at 12.
  if (end != line.c_str() + 12 || code < 100 || code > 599)
    return fail("not an HTTP status: " + line.substr(0, 40));
  answer_headers_.clear();
  size_t head = line.size();
  while (read_line(line) && !line.empty())
  {
    head += line.size();
    if (head > MAX_HEAD)
      return fail("the answer's header is too long");
    size_t const colon = line.find(':');
    if (colon == std::string::npos)
      return fail("a malformed header line: " + line.substr(0, 40));
    // A repeated header replaces the earlier value.
    answer_headers_[lower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  // The loop ends on the empty line as well as on a failed read; only error_ tells them apart.
  if (!error_.empty())
    return false;
  // An interim answer (100 Continue) comes before the real one.
  if (code >= 100 && code < 200)
    return read_head(status);
  status = static_cast<int>(code);
  return true;
}

// Hands over exactly length bytes in pieces of whatever the buffer holds. A sink that returns
// false stops it, and no error text is recorded for that.
bool Http_Stream::read_exactly(uint64_t length, const Sink &sink)
{
  while (length > 0)
  {
    if (begin_ == end_)
    {
      ssize_t const n = receive();
      if (n <= 0)
        return n == 0 ? fail("the connection closed before the answer's body ended") : false;
    }
    // Bytes beyond length stay buffered; in a chunked body they are the line break and the next
    // size.
    size_t const take = static_cast<size_t>(std::min<uint64_t>(length, end_ - begin_));
    const char *data = buffer_.data() + begin_;
    begin_ += take;
    length -= take;
    if (!sink(data, take))
      return false;
  }
  return true;
}

bool Http_Stream::read_chunked(const Sink &sink)
{
  std::string line;
  for (;;)
  {
    if (!read_line(line))
      return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long const size = std::strtoull(line.c_str(), &end, 16);
    // The size may be followed by an extension: "1a;x" is a chunk of 26 bytes.
    if (end == line.c_str() || errno != 0 || (*end != '\0' && *end != ';' && *end != ' '))
      return fail("a malformed chunk size: " + line.substr(0, 40));
    if (size == 0)
    {
      // Trailer lines up to the empty one.
      while (read_line(line) && !line.empty())
      {
      }
      return error_.empty();
    }
    // The line read after the data is the break that closes the chunk, so it must be empty.
    if (!read_exactly(size, sink) || !read_line(line))
      return false;
    if (!line.empty())
      return fail("a chunk longer than its size");
  }
}

bool Http_Stream::read_to_end(const Sink &sink)
{
  for (;;)
  {
    // Bytes buffered along with the header are delivered before more are received.
    if (begin_ < end_)
    {
      const char *data = buffer_.data() + begin_;
      size_t const n = end_ - begin_;
      begin_ = end_;
      if (!sink(data, n))
        return false;
    }
    ssize_t const n = receive();
    if (n <= 0)
      return n == 0;
  }
}

// A transfer encoding takes precedence over a length, as HTTP requires. With neither, the body
// lasts until the server closes the connection.
bool Http_Stream::read_body(const Sink &sink)
{
  auto encoding = answer_headers_.find("transfer-encoding");
  if (encoding != answer_headers_.end() && lower(encoding->second) != "identity")
  {
    if (lower(encoding->second) != "chunked")
      return fail("an unknown transfer encoding: " + encoding->second);
    return read_chunked(sink);
  }
  auto length = answer_headers_.find("content-length");
  if (length != answer_headers_.end())
  {
    char *end = nullptr;
    errno = 0;
    unsigned long long const n = std::strtoull(length->second.c_str(), &end, 10);
    // strtoull() accepts a minus sign and wraps the value around, so "-1" has to be refused
    // separately.
    if (length->second.empty() || *end != '\0' || errno != 0 || length->second[0] == '-')
      return fail("a malformed length: " + length->second);
    return read_exactly(n, sink);
  }
  return read_to_end(sink);
}
