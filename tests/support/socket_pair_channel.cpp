/*
 * Carries JSON-RPC messages as lines of text over a socket pair, with fds_[0] as the near end and
 * fds_[1] as the peer's. deliver plays a whole request: the peer's end writes it, the near end
 * reads and parses it, and the handler runs on the calling thread. What the handler sends through
 * this channel waits in the socket until peer_receive fetches it.
 */
#include "support/socket_pair_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Socket_Pair_Channel::Socket_Pair_Channel(std::string channel_id) : channel_id_(std::move(channel_id))
{
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
    fds_[0] = fds_[1] = -1;
}

Socket_Pair_Channel::~Socket_Pair_Channel()
{
  for (int fd : fds_)
    if (fd >= 0)
      ::close(fd);
}

namespace
{
  bool write_all(int fd, const std::string &text)
  {
    size_t done = 0;
    while (done < text.size())
    {
      ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
}

int Socket_Pair_Channel::send(const JSON_RPC_Object &object)
{
  std::string const text = object.to_string();
  if (text.empty() || !write_all(fds_[0], text + "\n"))
    return -1;
  return 0;
}

bool Socket_Pair_Channel::peer_write(const std::string &line)
{
  return write_all(fds_[1], line + "\n");
}

bool Socket_Pair_Channel::read_line(int end, std::string &line, int timeout_ms)
{
  // Each end has a buffer of its own because one read may bring more than a line. If two lines "a"
  // and "b" arrive together, this call returns "a", and the next returns "b" without touching the
  // socket.
  std::string &buffer = buffered_[end];
  for (;;)
  {
    size_t const newline = buffer.find('\n');
    if (newline != std::string::npos)
    {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    // The timeout starts again for each chunk, so a line that arrives in pieces may take longer
    // than timeout_ms in all.
    pollfd wait = {fds_[end], POLLIN, 0};
    if (::poll(&wait, 1, timeout_ms) <= 0)
      return false;
    char chunk[4096];
    ssize_t const n = ::read(fds_[end], chunk, sizeof chunk);
    if (n <= 0)
      return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int Socket_Pair_Channel::deliver(JSON_RPC_Handler &handler, JSON_RPC_Channel_Ptr &self,
                                 const std::string &request_text)
{
  std::string line;
  if (!peer_write(request_text) || !read_line(0, line, 5000))
    return -2;
  std::string error;
  JSON_RPC_Object_var object(JSON_RPC_Object::read(line, error));
  if (object.null())
    return -2;
  // The handler gets only a weak pointer; it is the caller's self that keeps the channel alive for
  // the answer.
  return handler.handle(JSON_RPC_Channel_Weak_Ptr(self), object);
}

JSON_RPC_Object_var Socket_Pair_Channel::peer_receive(int timeout_ms)
{
  std::string line;
  if (!read_line(1, line, timeout_ms))
    return JSON_RPC_Object_var();
  std::string error;
  return JSON_RPC_Object_var(JSON_RPC_Object::read(line, error));
}
