/*
 * Drives one loopback TCP socket by hand, with poll() before reads and writes so that a silent
 * server cannot hang a test. Received bytes gather in pending_, from which read_answer() cuts one
 * answer at a time, leaving any surplus for the next call. Connecting or closing empties that
 * buffer.
 */
#include "support/raw_http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
  typedef std::chrono::steady_clock Clock;

  int left_ms(Clock::time_point until)
  {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Clamped at zero because poll() takes a negative timeout as wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
  }
}

Raw_HTTP_Connection::~Raw_HTTP_Connection()
{
  close();
}

bool Raw_HTTP_Connection::connect(int port)
{
  // Drops an earlier socket and its unread bytes, so answers of two connections never mix.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
  {
    close();
    return false;
  }
  return true;
}

void Raw_HTTP_Connection::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool Raw_HTTP_Connection::send(const std::string &bytes)
{
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size())
  {
    pollfd one = {fd_, POLLOUT, 0};
    // The ten seconds apply to each wait for room, not to the whole send.
    if (::poll(&one, 1, 10000) <= 0)
      return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. MSG_DONTWAIT allows a partial write, which done then carries forward.
    ssize_t const sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (sent <= 0)
      return false;
    done += static_cast<size_t>(sent);
  }
  return fd_ >= 0;
}

int Raw_HTTP_Connection::send_body_until_answered(const std::string &head, size_t body_bytes, int wait_ms)
{
  // Even when the head could not be sent whole, the server may have answered before closing, so
  // the answer is still read.
  if (!send(head))
    return read_answer(nullptr, wait_ms);
  std::string const chunk(1024 * 1024, 'x');
  // Looks for an answer before each chunk. A body of 2.5 MiB goes out as 1, 1 and 0.5 MiB unless
  // the server answers sooner.
  for (size_t sent = 0; sent < body_bytes && !readable(0);)
  {
    size_t const n = std::min(chunk.size(), body_bytes - sent);
    if (!send(chunk.substr(0, n)))
      break;
    sent += n;
  }
  return read_answer(nullptr, wait_ms);
}

void Raw_HTTP_Connection::end_writes()
{
  if (fd_ >= 0)
    ::shutdown(fd_, SHUT_WR);
}

bool Raw_HTTP_Connection::readable(int wait_ms) const
{
  // Bytes left over from an earlier read count as readable, though poll() would not report them.
  if (!pending_.empty())
    return true;
  pollfd one = {fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&one, 1, wait_ms) > 0;
}

int Raw_HTTP_Connection::read_answer(std::string *body, int wait_ms)
{
  Clock::time_point const until = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::string &data = pending_;
  size_t head_end = std::string::npos;
  // Total size of head and body once known; npos means the body runs to the end of the stream.
  size_t wanted = std::string::npos;
  bool ended = false;
  for (;;)
  {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos)
    {
      // Steps past the blank line. A head of 40 bytes with "Content-Length: 5" makes wanted 45;
      // the 16 added below is the length of "Content-Length: ", which is matched with exactly this
      // case.
      head_end += 4;
      std::string const head = data.substr(0, head_end);
      size_t const length = head.find("Content-Length: ");
      int const status = head.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(head.c_str() + 9) : 0;
      if (length != std::string::npos)
        wanted = head_end + std::strtoull(head.c_str() + length + 16, nullptr, 10);
      else if (status == 204 || status == 304)
        wanted = head_end;
    }
    if (head_end != std::string::npos && (data.size() >= wanted || (ended && wanted == std::string::npos)))
      break;
    // Running out of time after a complete head still yields its status, with whatever part of the
    // body arrived.
    if (ended || fd_ < 0 || !readable(left_ms(until)))
      break;
    char buffer[65536];
    ssize_t const got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      ended = true;
    else
      data.append(buffer, static_cast<size_t>(got));
  }
  if (head_end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0)
    return 0;
  int const status = std::atoi(data.c_str() + 9);
  size_t const end = std::min(data.size(), wanted);
  if (body != nullptr)
    *body = data.substr(head_end, end - head_end);
  // Bytes beyond this answer stay in pending_ as the start of the next one.
  data.erase(0, end);
  return status;
}

bool Raw_HTTP_Connection::closed_by_server(int wait_ms)
{
  Clock::time_point const until = Clock::now() + std::chrono::milliseconds(wait_ms);
  // Buffered bytes say nothing about the socket's state, so they are dropped and only the socket
  // is watched.
  pending_.clear();
  while (fd_ >= 0)
  {
    pollfd one = {fd_, POLLIN, 0};
    if (::poll(&one, 1, left_ms(until)) <= 0)
      return false;
    char buffer[4096];
    ssize_t const got = ::recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as an end just like an orderly close; only an interrupted read is retried.
    if (got <= 0 && !(got < 0 && errno == EINTR))
      return true;
  }
  return false;
}

std::string request_head(const std::string &method, const std::string &target, const std::string &key,
                         size_t content_length, const std::string &extra_headers)
{
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty())
    head += "X-Access-Key: " + key + "\r\n";
  // A POST or PUT without a body still announces "Content-Length: 0".
  if (content_length > 0 || method == "POST" || method == "PUT")
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content_length) + "\r\n";
  // Each extra header must bring its own line end, since the one added here forms the blank line
  // that closes the head.
  return head + extra_headers + "\r\n";
}
