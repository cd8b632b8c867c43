#include "servant/servant_caller_watch.h"

#include <ace/Log_Msg.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace
{
  // How often the parent is looked at.
  const int LOOK_INTERVAL_MS = 200;

  std::atomic<bool> gone(false);

  bool is_socket(int fd)
  {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
  }
}

Servant_Caller_Watch::Servant_Caller_Watch() : channel_fd_(-1), wake_fd_(-1), parent_(0), stopping_(false) {}

Servant_Caller_Watch::~Servant_Caller_Watch()
{
  stop();
}

bool Servant_Caller_Watch::start(int channel_fd)
{
  if (thread_.joinable())
    return true;
  channel_fd_ = channel_fd >= 0 && is_socket(channel_fd) ? channel_fd : -1;
  parent_ = ::getppid();
  stopping_ = false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try
  {
    thread_ = std::thread([this] { run(); });
  }
  catch (const std::system_error &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to watch the servant's caller: %C.\n"), e.what()));
    close_wake();
    return false;
  }
  return true;
}

void Servant_Caller_Watch::stop()
{
  stopping_ = true;
  if (wake_fd_ >= 0)
  {
    uint64_t const one = 1;
    ssize_t const written = ::write(wake_fd_, &one, sizeof one);
    (void)written; // without the wake the watch ends at its next look
  }
  if (thread_.joinable())
    thread_.join();
  close_wake();
}

void Servant_Caller_Watch::close_wake()
{
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
  wake_fd_ = -1;
}

bool Servant_Caller_Watch::caller_gone()
{
  return gone.load();
}

bool Servant_Caller_Watch::channel_closed() const
{
  // Only the end of the caller's side is asked for: the request's bytes
  // that are still unread do not wake the watch. A descriptor below zero
  // is left out by poll.
  struct pollfd watched[2] = {{channel_fd_, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
  int const ready = ::poll(watched, 2, LOOK_INTERVAL_MS);
  return ready > 0 && channel_fd_ >= 0 && (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Servant_Caller_Watch::run()
{
  while (!stopping_)
  {
    bool const closed = channel_closed();
    bool const orphaned = ::getppid() != parent_;
    if (!closed && !orphaned)
      continue;
    gone = true;
    // Logged, though no one may read it: the log pipe's reader may be the
    // caller that is gone.
    ACE_ERROR((LM_ERROR, ACE_TEXT("The caller of this servant (pid %d) is gone (%C), stopping its work.\n"),
               static_cast<int>(parent_), closed ? "its channel closed" : "it ended"));
    return;
  }
}
