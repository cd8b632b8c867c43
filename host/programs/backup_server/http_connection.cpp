/*
 * Wraps one client socket behind a buffer that two kinds of callers use in turn. fill() appends
 * what the socket holds and head() scans it for the empty line that ends a request head; after
 * start_request(), read() first hands out the gathered bytes from begin_ on and then goes to the
 * socket directly. Bytes before begin_ are taken but still stored, so give_back() can often just
 * step back over them. Socket calls here do not block by themselves: read() and write() wait in
 * poll() instead, which bounds each wait. There is no lock inside, so callers must not use these
 * methods at the same time.
 */
#include "http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
  const size_t READ_STEP = 16 * 1024;
  // The buffer is moved down once this much of it was taken.
  const size_t COMPACT_AT = 64 * 1024;

  // For an address family other than these two, ip becomes empty and port keeps its value.
  void address_text(const sockaddr_storage &address, std::string &ip, int &port)
  {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
    {
      const sockaddr_in &in = reinterpret_cast<const sockaddr_in &>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    }
    else if (address.ss_family == AF_INET6)
    {
      const sockaddr_in6 &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }
}

Http_Connection::Http_Connection(int sock, uint64_t id, std::chrono::seconds io_timeout)
  : sock_(sock), id_(id), io_timeout_(io_timeout)
{
  sockaddr_storage local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (::getsockname(sock_, reinterpret_cast<sockaddr *>(&local), &local_size) == 0)
    address_text(local, local_ip_, local_port_);
  if (::getpeername(sock_, reinterpret_cast<sockaddr *>(&remote), &remote_size) == 0)
    address_text(remote, remote_ip_, remote_port_);
}

Http_Connection::~Http_Connection()
{
  ::close(sock_);
}

bool Http_Connection::fill(size_t max_bytes)
{
  if (begin_ >= COMPACT_AT)
  {
    buffer_.erase(0, begin_);
    // Both positions count from the start of buffer_ and must move with the bytes; npos means that
    // no scan is under way and has to stay as it is.
    if (scanned_ != std::string::npos)
    {
      scanned_ -= begin_;
      line_start_ -= begin_;
    }
    begin_ = 0;
  }
  while (buffer_.size() - begin_ < max_bytes)
  {
    size_t const old_size = buffer_.size();
    buffer_.resize(old_size + READ_STEP);
    ssize_t const got = ::recv(sock_, &buffer_[old_size], READ_STEP, MSG_DONTWAIT);
    buffer_.resize(old_size + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0)
      continue;
    if (got < 0 && errno == EINTR)
      continue;
    // An empty socket is the normal end of gathering and counts as success; 0 (the client closed
    // its side) and other errors give false.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

Http_Connection::Head_State Http_Connection::head(size_t max_bytes, size_t max_lines)
{
  if (scanned_ == std::string::npos || scanned_ < begin_)
  {
    scanned_ = begin_;
    line_start_ = begin_;
    lines_ = 0;
    whole_ = false;
  }
  if (whole_)
    return HEAD_WHOLE;
  for (; scanned_ < buffer_.size(); ++scanned_)
  {
    // The byte at offset max_bytes is not looked at, so a head of exactly max_bytes still passes.
    if (scanned_ - begin_ >= max_bytes)
      return HEAD_TOO_LARGE;
    if (buffer_[scanned_] != '\n')
      continue;
    size_t const length = scanned_ - line_start_;
    // A line end may be "\r\n" or a bare "\n".
    bool const empty = length == 0 || (length == 1 && buffer_[line_start_] == '\r');
    ++lines_;
    line_start_ = scanned_ + 1;
    // The request line, the header lines and the empty line that ends them.
    if (lines_ > max_lines + 2)
      return HEAD_TOO_LARGE;
    if (empty)
    {
      // The answer stays the same until a worker takes the request.
      whole_ = true;
      // Kept for body_read(), which subtracts it from all the bytes the worker read.
      head_length_ = line_start_ - begin_;
      return HEAD_WHOLE;
    }
  }
  return buffer_.size() - begin_ >= max_bytes ? HEAD_TOO_LARGE : HEAD_PARTIAL;
}

bool Http_Connection::discard(size_t max_bytes)
{
  buffer_.clear();
  begin_ = 0;
  scanned_ = std::string::npos;
  char sink[READ_STEP];
  // discarded_ adds up over the calls, so max_bytes is a budget for the connection and not for one
  // call.
  while (discarded_ < max_bytes)
  {
    ssize_t const got = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0)
    {
      discarded_ += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

// One attempt only; MSG_NOSIGNAL keeps a client that is gone from raising SIGPIPE.
void Http_Connection::write_now(const std::string &text)
{
  ssize_t const sent = ::send(sock_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
}

void Http_Connection::end_writes()
{
  ::shutdown(sock_, SHUT_WR);
}

// The descriptor stays open until the destructor, so a worker still using it cannot hit a number
// that was reused for another socket.
void Http_Connection::cut()
{
  ::shutdown(sock_, SHUT_RDWR);
}

void Http_Connection::give_back(const char *data, size_t n)
{
  if (n == 0)
    return;
  // The taken bytes before begin_ leave room to write over; after read() emptied the buffer there
  // is none, and the data are inserted.
  if (begin_ >= n)
  {
    begin_ -= n;
    std::memcpy(&buffer_[begin_], data, n);
  }
  else
    buffer_.insert(begin_, data, n);
  // They are not part of this request, so body_read() must not count them.
  request_read_ -= std::min<uint64_t>(request_read_, n);
}

bool Http_Connection::wait_for(short events) const
{
  pollfd one = {sock_, events, 0};
  // The end is fixed once, so signals that interrupt poll() do not lengthen the wait.
  Clock::time_point const until = Clock::now() + io_timeout_;
  for (;;)
  {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
      return false;
    int const ready = ::poll(&one, 1, static_cast<int>(left));
    // An error or a hang-up also counts as ready; the recv or send that follows reports it.
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

bool Http_Connection::is_readable() const
{
  return has_gathered() || wait_for(POLLIN);
}

bool Http_Connection::is_writable() const
{
  return wait_for(POLLOUT);
}

ssize_t Http_Connection::read(char *ptr, size_t size)
{
  if (has_gathered())
  {
    size_t const n = std::min(size, buffer_.size() - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    // Once emptied, the buffer is bypassed: later reads receive straight into the caller's memory.
    if (begin_ == buffer_.size())
    {
      buffer_.clear();
      begin_ = 0;
    }
    request_read_ += n;
    return static_cast<ssize_t>(n);
  }
  // The socket is asked first and waited for only when it holds nothing:
  // a body streamed in large reads mostly finds data waiting.
  for (;;)
  {
    ssize_t const got = ::recv(sock_, ptr, size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
      if (!wait_for(POLLIN))
        return -1;
      continue;
    }
    if (got > 0)
      request_read_ += static_cast<uint64_t>(got);
    return got;
  }
}

ssize_t Http_Connection::write(const char *ptr, size_t size)
{
  size_t done = 0;
  while (done < size)
  {
    ssize_t const sent = ::send(sock_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
      // Each wait gets the full time-out again, so a slow client that keeps taking bytes is not
      // cut off.
      if (!wait_for(POLLOUT))
        return -1;
      continue;
    }
    if (sent <= 0)
      return -1;
    done += static_cast<size_t>(sent);
  }
  return static_cast<ssize_t>(size);
}

void Http_Connection::get_remote_ip_and_port(std::string &ip, int &port) const
{
  ip = remote_ip_;
  port = remote_port_;
}

void Http_Connection::get_local_ip_and_port(std::string &ip, int &port) const
{
  ip = local_ip_;
  port = local_port_;
}
