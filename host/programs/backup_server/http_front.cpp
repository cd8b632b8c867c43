/*
 * Moves connections between one watcher thread and a pool of workers. adopt() registers a socket,
 * watch() gathers its head and queues its id, work() takes the id, serves the request without the
 * lock, and hand_back() returns the connection to waiting or lets it linger until it is closed.
 * mutex_ guards the map, the queue and the states. Sockets are watched with EPOLLONESHOT: after
 * one event a socket stays silent until rearm(), which keeps the watcher off a connection that a
 * worker is using. start() comes before adopt(), and stop() ends it all.
 */
#include "http_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace
{
  // Connection ids start at 1, so 0 is free to mark the wake-up descriptor.
  const uint64_t WAKE_ID = 0;
  const int EVENTS_AT_ONCE = 64;
  // How often the front looks for connections past their time.
  const int TICK_MS = 250;
  // What a closed connection may still send (the rest of a refused body)
  // before it is cut off, and for how long: a caller with a key may send
  // its whole body, a caller without one little.
  const size_t LINGER_BYTES = 1024 * 1024;
  const std::chrono::seconds LINGER_TIME(2);
  const size_t KEYED_LINGER_BYTES = 64 * 1024 * 1024 + 64 * 1024;
  const std::chrono::seconds KEYED_LINGER_TIME(10);

  const char *reason(int status)
  {
    return status == 431 ? "Request Header Fields Too Large" : "Service Unavailable";
  }

  // The message goes into the JSON as it is, so it must hold no quotes or backslashes.
  std::string refusal(int status, const char *message)
  {
    std::string const body = "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
}

Http_Front::Http_Front(const Http_Limits &limits, Serve serve) : limits_(limits), serve_(std::move(serve))
{
}

Http_Front::~Http_Front()
{
  if (!stop(std::chrono::seconds(30)))
    return;
  // The watcher uses both descriptors until stop() has joined it, so they are closed after that.
  if (epoll_ >= 0)
    ::close(epoll_);
  if (wake_ >= 0)
    ::close(wake_);
}

bool Http_Front::start()
{
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_ID;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
  {
    std::fprintf(stderr, "backupd: cannot watch connections: %s\n", std::strerror(errno));
    return false;
  }
  // Threads are made here only: a thread that cannot be made later would
  // have nowhere to go but an abort.
  try
  {
    watcher_ = std::thread(&Http_Front::watch, this);
  }
  catch (const std::system_error &e)
  {
    std::fprintf(stderr, "backupd: cannot start the connection watcher: %s\n", e.what());
    return false;
  }
  for (size_t i = 0; i < limits_.workers; ++i)
    try
    {
      workers_.emplace_back(&Http_Front::work, this);
    }
    catch (const std::system_error &e)
    {
      std::fprintf(stderr, "backupd: %zu request threads of %zu started: %s\n", workers_.size(), limits_.workers,
                   e.what());
      // A smaller pool is accepted as long as it has one worker. With none, start() returns false
      // while the watcher already runs, and stop() or the destructor has to end it.
      break;
    }
  return !workers_.empty();
}

void Http_Front::adopt(int sock)
{
  int const on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_ || (connections_.size() >= limits_.connections && !make_room()))
  {
    // A new client has sent nothing yet, mostly: closed now, it reads the
    // whole answer.
    if (!stopping_)
    {
      // This temporary object owns the socket and closes it at the end of the block; its id is not
      // used for any lookup.
      Http_Connection refused(sock, 0, limits_.io);
      refused.write_now(refusal(503, "Too many connections"));
      refused.end_writes();
    }
    else
      ::close(sock);
    return;
  }
  uint64_t const id = next_id_++;
  Entry &entry = connections_[id];
  entry.connection = std::make_shared<Http_Connection>(sock, id, limits_.io);
  entry.connection->deadline = Clock::now() + limits_.idle;
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  // The entry is complete before the socket is watched. If that fails, erasing the entry drops the
  // connection's last owner and thereby closes the socket.
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0)
  {
    std::fprintf(stderr, "backupd: cannot watch a connection: %s\n", std::strerror(errno));
    connections_.erase(id);
  }
}

void Http_Front::watch()
{
  epoll_event events[EVENTS_AT_ONCE];
  for (;;)
  {
    // Waiting happens without the lock, so an event may name a connection that was closed
    // meanwhile. Ids are not reused, so the lookup below then finds nothing.
    int const ready = ::epoll_wait(epoll_, events, EVENTS_AT_ONCE, TICK_MS);
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_)
      return;
    for (int i = 0; i < ready; ++i)
    {
      if (events[i].data.u64 == WAKE_ID)
      {
        uint64_t count;
        // Reading sets the counter back to 0; otherwise epoll would report the descriptor again at
        // once.
        ssize_t const drained = ::read(wake_, &count, sizeof count);
        (void)drained;
        continue;
      }
      auto entry = connections_.find(events[i].data.u64);
      if (entry != connections_.end())
        on_ready(entry);
    }
    // Runs after each return of epoll_wait, so also on a quiet server, about every TICK_MS.
    expire(Clock::now());
  }
}

void Http_Front::on_ready(Entry_Ref entry)
{
  Http_Connection &connection = *entry->second.connection;
  // The deadline set by linger() is not extended here: a client that goes on sending is closed
  // when its time or its byte budget runs out, whichever comes first.
  if (entry->second.state == CLOSING)
    return connection.discard(connection.keyed ? KEYED_LINGER_BYTES : LINGER_BYTES) ? rearm(entry) : close(entry);
  if (entry->second.state != WAITING)
    return;
  // Bounds the memory one client can fill: gathering goes on only below head_bytes + 1 bytes, and
  // the last step adds at most 16 KiB.
  bool const open = connection.fill(limits_.head_bytes + 1);
  look_at_head(entry, open);
}

void Http_Front::look_at_head(Entry_Ref entry, bool open)
{
  switch (entry->second.connection->head(limits_.head_bytes, limits_.header_lines))
  {
  case Http_Connection::HEAD_WHOLE:
    // Also when the client closed its side: it may wait for the answer.
    return enqueue(entry);
  case Http_Connection::HEAD_TOO_LARGE:
    return refuse(entry, 431, "The request head is too large or has too many lines");
  case Http_Connection::HEAD_PARTIAL:
    return open ? rearm(entry) : close(entry);
  }
}

void Http_Front::enqueue(Entry_Ref entry)
{
  if (queue_.size() >= limits_.queue)
    return refuse(entry, 503, "The server is busy");
  entry->second.state = QUEUED;
  // The connection is not rearmed, so the client's further bytes stay in the socket until a worker
  // reads them.
  queue_.push_back(entry->first);
  work_ready_.notify_one();
}

void Http_Front::refuse(Entry_Ref entry, int status, const char *message)
{
  entry->second.connection->write_now(refusal(status, message));
  linger(entry);
}

// Closing a TCP socket with unread bytes can reset the connection and destroy an answer still
// under way. So only the write side is ended here, and on_ready() reads away what comes.
void Http_Front::linger(Entry_Ref entry)
{
  entry->second.connection->end_writes();
  entry->second.state = CLOSING;
  entry->second.connection->deadline = Clock::now() + (entry->second.connection->keyed ? KEYED_LINGER_TIME : LINGER_TIME);
  rearm(entry);
}

void Http_Front::wait_for_head(Entry_Ref entry)
{
  entry->second.state = WAITING;
  // Set once for each head and not with each byte, so trickling gains a client no time.
  entry->second.connection->deadline = Clock::now() + limits_.idle;
  // Bytes already gathered have left the socket and cause no event: a next request that came along
  // with the last one would otherwise lie there until the deadline.
  if (entry->second.connection->has_gathered())
    look_at_head(entry, true);
  else
    rearm(entry);
}

// Bytes that came while the socket was silent are reported at once after this. On failure the
// entry is erased, so callers must not touch it afterwards.
void Http_Front::rearm(Entry_Ref entry)
{
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = entry->first;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, entry->second.connection->socket(), &event) != 0)
    close(entry);
}

// The socket itself closes when the last shared_ptr goes. A worker may still hold one, hence the
// explicit removal from epoll.
void Http_Front::close(Entry_Ref entry)
{
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->second.connection->socket(), nullptr);
  connections_.erase(entry);
}

bool Http_Front::make_room()
{
  // A connection that is closing gives way first, then one that has sent
  // nothing, then one with half a head (a client that trickles), the one
  // that waited longest of each.
  auto rank = [](const Entry &entry) {
    return entry.state == CLOSING ? 0 : !entry.connection->has_gathered() ? 1 : 2;
  };
  auto chosen = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it)
  {
    // Queued and served connections are not given up; when there are no others, the new client is
    // refused.
    if (it->second.state != WAITING && it->second.state != CLOSING)
      continue;
    // Within a rank the earliest deadline wins. With one closing and two idle connections, the
    // closing one goes, whatever their deadlines.
    if (chosen == connections_.end() || rank(it->second) < rank(chosen->second) ||
        (rank(it->second) == rank(chosen->second) &&
         it->second.connection->deadline < chosen->second.connection->deadline))
      chosen = it;
  }
  if (chosen == connections_.end())
    return false;
  close(chosen);
  return true;
}

void Http_Front::expire(Clock::time_point now)
{
  for (auto it = connections_.begin(); it != connections_.end();)
  {
    // Taken before close() erases the entry, which makes its iterator invalid. Queued and served
    // connections are passed over, since their deadline belongs to a head that has already come.
    auto const next = std::next(it);
    State const state = it->second.state;
    if ((state == WAITING || state == CLOSING) && it->second.connection->deadline <= now)
      close(it);
    it = next;
  }
}

void Http_Front::work()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_)
      return;
    uint64_t const id = queue_.front();
    queue_.pop_front();
    auto entry = connections_.find(id);
    if (entry == connections_.end())
      continue;
    entry->second.state = SERVING;
    // A copy of its own keeps the connection alive while the lock is released.
    std::shared_ptr<Http_Connection> const connection = entry->second.connection;
    // With a limit of 10000, the 10000th request is told that it is the last.
    bool const last = ++connection->served >= limits_.requests_per_connection;
    // Counted before the lock is released, so stop() cannot miss a request that is about to run.
    ++busy_;
    lock.unlock();
    connection->start_request();
    // Stays false when serve_ throws, so the connection is closed after a failed request.
    bool keep = false;
    try
    {
      keep = serve_(*connection, last) && !last;
    }
    catch (const std::exception &e)
    {
      std::fprintf(stderr, "backupd: a request failed: %s\n", e.what());
    }
    lock.lock();
    --busy_;
    // Goes by id, as the iterator from before the unlock is not relied on. The count and the state
    // change under one lock, so stop() sees both or neither.
    hand_back(id, keep);
    idle_.notify_all();
  }
}

void Http_Front::hand_back(uint64_t id, bool keep)
{
  auto entry = connections_.find(id);
  if (entry == connections_.end())
    return;
  if (stopping_)
    return close(entry);
  if (!keep)
    return linger(entry);
  wait_for_head(entry);
}

bool Http_Front::stop(std::chrono::seconds wait)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // A later call does not wait again; it just tells whether requests still run.
  if (stopped_)
    return busy_ == 0;
  stopped_ = true;
  stopping_ = true;
  queue_.clear();
  for (auto it = connections_.begin(); it != connections_.end();)
  {
    auto const next = std::next(it);
    // A worker is using this one, so it is only shut down, which ends its blocked reads and
    // writes; hand_back() closes it afterwards.
    if (it->second.state == SERVING)
      it->second.connection->cut();
    else
      close(it);
    it = next;
  }
  work_ready_.notify_all();
  uint64_t const one = 1;
  // Spares the join below the rest of the watcher's tick.
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0)
    std::fprintf(stderr, "backupd: cannot wake the connection watcher: %s\n", std::strerror(errno));
  // The watcher needs the mutex to see stopping_, and the workers need it to leave work(); joining
  // either with the lock held would hang.
  lock.unlock();
  if (watcher_.joinable())
    watcher_.join();
  lock.lock();
  bool const finished = idle_.wait_for(lock, wait, [this] { return busy_ == 0; });
  lock.unlock();
  // A std::thread destroyed while joinable ends the process, so each is joined or, when requests
  // outlast the wait, detached, idle workers included.
  for (std::thread &worker : workers_)
    if (finished)
      worker.join();
    else
      worker.detach();
  if (!finished)
    std::fprintf(stderr, "backupd: requests still running at the stop are left to end with the process\n");
  return finished;
}
