#ifndef BACKUP_SERVER_HTTP_FRONT_H
#define BACKUP_SERVER_HTTP_FRONT_H

#include "http_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the HTTP server takes on at most.
struct Http_Limits
{
  size_t workers = 64;      // requests served at the same time
  size_t queue = 256;       // whole requests waiting for a worker
  size_t connections = 512; // connections open at the same time
  // A connection must bring a whole request head within this time of its
  // opening or of its last answer: an idle client and one that trickles
  // its head byte by byte are closed alike.
  std::chrono::seconds idle{60};
  // A read or write of a request's body that makes no progress for this
  // long ends the request.
  std::chrono::seconds io{300};
  size_t head_bytes = 64 * 1024;
  size_t header_lines = 100;
  size_t requests_per_connection = 10000;
};

// The HTTP server's connections and threads. One thread watches every
// connection (epoll) and gathers request heads without blocking; a fixed
// pool of workers serves whole requests from a bounded queue. A connection
// thus holds a thread only while one of its requests is served, however
// many clients stay idle. Beyond the limits the front answers by itself: a
// head too long or with too many lines 431, a full queue or too many
// connections 503 (an idle connection, even one with half a head, is
// closed first to make room for a new one). Refused and finished connections are closed after their answer
// had a moment to reach the client.
class Http_Front
{
public:
  // Serves the request whose head the connection holds; last: the
  // connection closes after it. True when the connection may take another
  // request.
  typedef std::function<bool(Http_Connection &connection, bool last)> Serve;

  Http_Front(const Http_Limits &limits, Serve serve);
  // Stops (see stop()) when that was not done.
  ~Http_Front();
  Http_Front(const Http_Front &) = delete;
  Http_Front &operator=(const Http_Front &) = delete;

  // Starts the threads; false, with a message on stderr, when none of the
  // workers or the front's thread could start.
  bool start();
  // A connection just accepted; the front owns the socket from here.
  void adopt(int sock);
  // Closes every connection, ends the front's thread and waits, at most
  // wait, for the requests being served. False when some still run: their
  // workers are let go and this object must then outlive the process.
  bool stop(std::chrono::seconds wait);

private:
  typedef Http_Connection::Clock Clock;
  enum State
  {
    WAITING, // for a whole request head, watched by the front
    QUEUED,
    SERVING,
    CLOSING // answered for the last time, what comes is read away
  };
  struct Entry
  {
    std::shared_ptr<Http_Connection> connection;
    State state = WAITING;
  };
  typedef std::map<uint64_t, Entry>::iterator Entry_Ref;

  void watch();
  void work();
  // The rest hold mutex_.
  void on_ready(Entry_Ref entry);
  // What is next for a connection whose bytes may hold a head.
  void look_at_head(Entry_Ref entry, bool open);
  void enqueue(Entry_Ref entry);
  void refuse(Entry_Ref entry, int status, const char *message);
  void linger(Entry_Ref entry);
  void wait_for_head(Entry_Ref entry);
  void rearm(Entry_Ref entry);
  void close(Entry_Ref entry);
  bool make_room();
  void expire(Clock::time_point now);
  void hand_back(uint64_t id, bool keep);

  Http_Limits limits_;
  Serve serve_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread watcher_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  bool stopping_ = false;
  bool stopped_ = false;
  size_t busy_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> connections_;
  std::deque<uint64_t> queue_;
};

#endif
