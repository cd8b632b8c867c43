#ifndef TESTS_SUPPORT_TCP_RELAY_H
#define TESTS_SUPPORT_TCP_RELAY_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A TCP relay from a loopback port of its own to a port of 127.0.0.1, for
// tests that count the connections a client opens (TLS passes through it
// untouched) or cut them, as a server that closes idle connections does.
// One thread relays every connection; the relay stops with the object.
class TCP_Relay
{
public:
  explicit TCP_Relay(int target_port);
  ~TCP_Relay();
  TCP_Relay(const TCP_Relay &) = delete;
  TCP_Relay &operator=(const TCP_Relay &) = delete;

  // The port to listen on instead of one of the kernel's choosing, before
  // start(): a relay made again where a dropped one was, as a network that
  // comes back.
  void listen_port(int port) { port_ = port; }
  // Listens and starts relaying; false with last_error() when it cannot.
  bool start();
  int port() const { return port_; }
  const std::string &last_error() const { return last_error_; }

  // Connections accepted since start or the last reset.
  int accepted();
  void reset_count();
  // Closes every connection open now, on both sides, and returns once they
  // are closed: the client meets the end of its connection.
  void cut_all();

private:
  void run();
  void close_pair(size_t index);
  bool relay(int from, int to);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string last_error_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cut_done_;
  int accepted_ = 0;
  bool stopping_ = false;
  unsigned cuts_asked_ = 0;
  unsigned cuts_made_ = 0;
  std::vector<std::pair<int, int>> pairs_; // client side, server side; the thread's own
};

#endif
