/*
 * Relays TCP connections between a loopback port and a target port on one thread, which polls the
 * listener, a wake pipe and both sockets of each pair. The destructor and cut_all do not close
 * pairs themselves: they change a flag or a counter under the mutex, write a byte to the pipe and
 * wait for the thread to act. The byte only wakes poll; the state under the mutex decides what
 * happens. cut_all needs a relay whose start() succeeded, since otherwise no thread answers it.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
int connect_loopback(int port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char *data, size_t length)
{
  while (length > 0)
  {
    // Without MSG_NOSIGNAL, sending to a side that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t const sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}
}

TCP_Relay::TCP_Relay(int target_port) : target_port_(target_port) {}

TCP_Relay::~TCP_Relay()
{
  if (thread_.joinable())
  {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    char const wake = 's';
    (void)!::write(wake_[1], &wake, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0)
      ::close(fd);
}

bool TCP_Relay::start()
{
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t length = sizeof address;
  int const reuse = 1;
  // A fixed port may still have connections of an earlier relay in TIME_WAIT, and without this
  // option they could make bind fail.
  if (listen_fd_ >= 0 && port_ != 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
  {
    last_error_ = std::string("cannot listen: ") + std::strerror(errno);
    return false;
  }
  // When port_ was 0 the kernel chose the port, and getsockname has just put it into address.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

int TCP_Relay::accepted()
{
  std::lock_guard<std::mutex> guard(mutex_);
  return accepted_;
}

void TCP_Relay::reset_count()
{
  std::lock_guard<std::mutex> guard(mutex_);
  accepted_ = 0;
}

void TCP_Relay::cut_all()
{
  std::unique_lock<std::mutex> lock(mutex_);
  // The ticket is this call's number. With two calls waiting on 4 and 5, one pass of the thread
  // sets cuts_made_ to 5 and releases both.
  unsigned const ticket = ++cuts_asked_;
  char const wake = 'c';
  (void)!::write(wake_[1], &wake, 1);
  cut_done_.wait(lock, [&] { return cuts_made_ >= ticket || stopping_; });
}

void TCP_Relay::close_pair(size_t index)
{
  ::close(pairs_[index].first);
  ::close(pairs_[index].second);
  pairs_.erase(pairs_.begin() + static_cast<long>(index));
}

bool TCP_Relay::relay(int from, int to)
{
  char buffer[64 * 1024];
  ssize_t const got = ::recv(from, buffer, sizeof buffer, 0);
  if (got < 0 && errno == EINTR)
    return true;
  // The end of one direction counts as the end of the pair: false makes run() close both sockets.
  return got > 0 && write_all(to, buffer, static_cast<size_t>(got));
}

void TCP_Relay::run()
{
  for (;;)
  {
    // The listener and the wake pipe take slots 0 and 1, and pair i takes 2 + 2i and 3 + 2i, so
    // pair 1 sits in slots 4 and 5.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto &pair : pairs_)
    {
      fds.push_back({pair.first, POLLIN, 0});
      fds.push_back({pair.second, POLLIN, 0});
    }
    // After EINTR the revents are still 0, so the round passes through without doing anything.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents != 0)
    {
      char drained[16];
      (void)!::read(wake_[0], drained, sizeof drained);
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_)
      {
        while (!pairs_.empty())
          close_pair(0);
        cut_done_.notify_all();
        return;
      }
      // A wake byte left over from a cut already made finds the counters equal, and the round goes
      // on to the pairs.
      if (cuts_made_ < cuts_asked_)
      {
        while (!pairs_.empty())
          close_pair(0);
        cuts_made_ = cuts_asked_;
        cut_done_.notify_all();
        continue; // the descriptors polled are gone
      }
    }
    // Pairs from the back, so that closing one leaves the indexes before it.
    for (size_t i = pairs_.size(); i-- > 0;)
    {
      short const client = fds[2 + 2 * i].revents;
      short const server = fds[3 + 2 * i].revents;
      bool open = true;
      if (client != 0)
        open = relay(pairs_[i].first, pairs_[i].second);
      if (open && server != 0)
        open = relay(pairs_[i].second, pairs_[i].first);
      if (!open)
        close_pair(i);
    }
    // New pairs are added last because they have no slot in fds yet; added earlier, they would
    // make the loop above index past its end.
    if (fds[0].revents != 0)
    {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      // A client whose target cannot be reached is closed again and not counted.
      int server = connect_loopback(target_port_);
      if (server < 0)
      {
        ::close(client);
        continue;
      }
      pairs_.emplace_back(client, server);
      std::lock_guard<std::mutex> guard(mutex_);
      ++accepted_;
    }
  }
}
