#ifndef BACKUP_SERVER_BACKUPD_CHANNELS_H
#define BACKUP_SERVER_BACKUPD_CHANNELS_H

#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// JSON-RPC forwarding between the server's clients and the agents, by
// channel: an agent keeps its channel, named by its host uuid, by polling
// for requests; a servant's request for that channel waits here until the
// agent has answered it.
//   GET  /q4/channels/<channel>/requests[?wait=s]  the next request for the agent: 200
//        {"channel", "request"}, or 204 when none came within the wait
//   POST /q4/channels/<channel>/answers            the agent's answer to a request it took
//   POST /q4/channels/<channel>/rpc[?timeout=s]    a JSON-RPC request for the agent; the
//        answer is the agent's, or an error answer when no agent keeps the channel
//        (-32000), it does not answer in time (-32001) or it goes away (-32002)
// The server's access key check comes first, as for every path. A host's
// key is good for its own channel only: only its agent takes and answers
// the channel's requests, and it sends requests to no other host's agent;
// the server's own clients' keys send requests to any channel but take
// none. A channel no agent keeps any more and no request waits on is
// forgotten. Requests travel under ids of the server's own, so callers' ids
// never meet. A
// request goes only to a poll whose agent still holds its connection, and
// one whose answer could not be written goes back to the queue: an agent
// that ends with polls open leaves no poll behind to swallow requests.
class Backupd_Channels
{
public:
  enum Error_Code
  {
    ERROR_NO_AGENT = -32000,
    ERROR_TIMEOUT = -32001,
    ERROR_AGENT_GONE = -32002
  };

  // An agent counts as present while it polls and for linger after a poll;
  // a poll waits at most max_wait.
  Backupd_Channels(std::chrono::seconds linger = std::chrono::seconds(5),
                   std::chrono::seconds max_wait = std::chrono::seconds(60),
                   std::chrono::seconds max_forward = std::chrono::seconds(600));

  // True when the path is a channel's; the request is then answered.
  // caller_host: the host the request's access key belongs to, "" for a
  // key of the server's own clients.
  bool handle(const Http_Request &request, Http_Response &response, const std::string &caller_host);

private:
  typedef std::chrono::steady_clock Clock;

  struct Pending
  {
    json_spirit::Value caller_id;
    std::string request_text; // the request under the server's id
    bool answered = false;
    json_spirit::Value answer;
  };

  struct Channel
  {
    std::deque<uint64_t> queue; // requests not yet taken by the agent
    std::map<uint64_t, Pending> pending;
    int pollers = 0;
    Clock::time_point last_seen;
  };

  void poll(const std::string &name, const Http_Request &request, Http_Response &response);
  // Waits, holding lock, until the channel has a request or the deadline
  // passes; false as soon as the poll's agent has gone.
  bool await_request(Channel &channel, const Http_Request &request, Clock::time_point deadline,
                     std::unique_lock<std::mutex> &lock);
  // Queues again, first, a request whose delivery did not reach its poll.
  void requeue(const std::string &name, uint64_t id);
  void answer(const std::string &name, const Http_Request &request, Http_Response &response);
  void forward(const std::string &name, const Http_Request &request, Http_Response &response);
  // Waits, holding lock, until the request is answered or cannot be.
  void await_answer(const std::string &name, uint64_t id, Clock::duration timeout,
                    std::unique_lock<std::mutex> &lock, json_spirit::Value &answer);

  bool present(const Channel &channel, Clock::time_point now) const;
  // Drops, holding the lock, the channels that are of no use any more.
  void forget_gone(Clock::time_point now);
  static void drop(Channel &channel, uint64_t id);

  std::chrono::seconds linger_;
  std::chrono::seconds max_wait_;
  std::chrono::seconds max_forward_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Channel> channels_;
  uint64_t next_id_ = 1;
};

#endif
