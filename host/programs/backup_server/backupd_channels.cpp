/*
 * Relays JSON-RPC requests from HTTP callers to polling agents and brings the answers back, with
 * each side blocked in its own HTTP request. A forwarded request is parked as a pending entry and
 * its id queued; a poll pops the id and sends the text; the agent's post marks the entry answered,
 * which wakes the waiting caller. Channels, queues and pending entries share one mutex, and one
 * condition variable signals every change to them. An agent must have polled before a request can
 * be forwarded to it.
 */
#include "backupd_channels.h"
#include "backupd_replies.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace
{
  const char CHANNELS_PATH[] = "/q4/channels/";
  const std::chrono::seconds DEFAULT_WAIT(20);
  const std::chrono::seconds DEFAULT_FORWARD(120);
  // How often a waiting poll sees whether its agent is still there.
  const std::chrono::seconds PEER_CHECK_INTERVAL(1);

  // Channel names are host uuids: letters, digits, '-', '_' and '.'.
  bool is_channel_name(const std::string &name)
  {
    // The unsigned char parameter matters: isalnum is undefined for negative char values. The name
    // passed here later goes into replies, the log and the channel map's keys.
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
  }

  // Whole seconds from the query, within 0 and max; fallback otherwise.
  std::chrono::seconds query_seconds(const Http_Request &request, const char *key, std::chrono::seconds fallback,
                                     std::chrono::seconds max)
  {
    auto found = request.query.find(key);
    // At most six digits, so atol cannot overflow; a sign, a blank or "1.5" gives the fallback.
    // With a max of 60, "90" becomes 60 and "0" stays 0, which means no waiting.
    if (found == request.query.end() || found->second.empty() || found->second.size() > 6 ||
        !std::all_of(found->second.begin(), found->second.end(), ::isdigit))
      return fallback;
    return std::min(std::chrono::seconds(std::atol(found->second.c_str())), max);
  }

  // JSON-RPC failures travel as a body like this under HTTP status 200; HTTP error codes are kept
  // for the channel protocol itself.
  Value error_answer(const Value &id, int code, const std::string &message)
  {
    Object error;
    error["code"] = Value(code);
    error["message"] = Value(message);
    Object answer;
    answer["jsonrpc"] = Value("2.0");
    answer["id"] = id;
    answer["error"] = Value(error);
    return Value(answer);
  }

  // A JSON-RPC request that expects an answer: "jsonrpc" "2.0", a method
  // and an id.
  bool is_request(const Value &message)
  {
    // The type is tested before get_obj, which needs an object. A batch (an array) is therefore
    // refused, as is a notification, which has no id, or a request whose id is null.
    if (message.type() != json_spirit::obj_type)
      return false;
    const Object &obj = message.get_obj();
    const std::string *version = json_spirit::object_get_str(obj, "jsonrpc");
    const std::string *method = json_spirit::object_get_str(obj, "method");
    auto id = obj.find("id");
    return version != nullptr && *version == "2.0" && method != nullptr && !method->empty() && id != obj.end() &&
           (id->second.type() == json_spirit::str_type || id->second.type() == json_spirit::int_type);
  }
}

Backupd_Channels::Backupd_Channels(std::chrono::seconds linger, std::chrono::seconds max_wait,
                                   std::chrono::seconds max_forward)
  : linger_(linger), max_wait_(max_wait), max_forward_(max_forward)
{
}

bool Backupd_Channels::handle(const Http_Request &request, Http_Response &response, const std::string &caller_host)
{
  if (request.path.compare(0, sizeof CHANNELS_PATH - 1, CHANNELS_PATH) != 0)
    return false;
  // q4 channels <name> <verb>
  std::vector<std::string> const parts = path_segments(request.path);
  // "/q4/channels/h1/rpc" splits into q4, channels, h1 and rpc: exactly four parts, with the name
  // at index 2 and the verb at 3.
  if (parts.size() != 4 || !is_channel_name(parts[2]))
  {
    reply_error(response, 404, "No such channel path");
    return true;
  }
  std::string const &name = parts[2];
  std::string const &verb = parts[3];
  bool const own = !caller_host.empty() && caller_host == name;
  // Both key checks stand before the verb branches, so a foreign key gets 403 whatever method it
  // used. An empty caller_host never counts as own.
  if ((verb == "requests" || verb == "answers") && !own)
    reply_error(response, 403, "Only the key of host " + name + " keeps its channel");
  else if (verb == "rpc" && !caller_host.empty() && !own)
    reply_error(response, 403, "A host's key sends requests to its own channel only");
  else if (verb == "requests")
    request.method == "GET" ? poll(name, request, response) : reply_error(response, 405, "Use GET");
  else if (verb == "answers")
    request.method == "POST" ? answer(name, request, response) : reply_error(response, 405, "Use POST");
  else if (verb == "rpc")
    request.method == "POST" ? forward(name, request, response) : reply_error(response, 405, "Use POST");
  else
    reply_error(response, 404, "No such channel path");
  return true;
}

bool Backupd_Channels::present(const Channel &channel, Clock::time_point now) const
{
  // The poller count covers a long wait, during which last_seen grows old; linger covers the gap
  // between two polls. With a linger of 5 s, an agent that polls again after 3 s was never absent.
  return channel.pollers > 0 || now - channel.last_seen < linger_;
}

void Backupd_Channels::forget_gone(Clock::time_point now)
{
  // Waiting polls and forwards hold references into the map while the mutex is released. A channel
  // with a poller or a pending entry must therefore survive this sweep.
  for (auto it = channels_.begin(); it != channels_.end();)
    it = !present(it->second, now) && it->second.pending.empty() ? channels_.erase(it) : std::next(it);
}

void Backupd_Channels::drop(Channel &channel, uint64_t id)
{
  // Both places are cleared together: an id left in the queue without its pending entry would make
  // the at() in poll throw.
  channel.pending.erase(id);
  channel.queue.erase(std::remove(channel.queue.begin(), channel.queue.end(), id), channel.queue.end());
}

void Backupd_Channels::poll(const std::string &name, const Http_Request &request, Http_Response &response)
{
  Clock::time_point const deadline = Clock::now() + query_seconds(request, "wait", DEFAULT_WAIT, max_wait_);
  // The first look at the connection finds its socket: not under the lock.
  if (!request.connected())
  {
    response.status = 204;
    response.body.clear();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  forget_gone(Clock::now());
  Channel &channel = channels_[name];
  // Counted before the wait gives up the mutex, so that forget_gone in another thread keeps this
  // channel and callers see its agent as present.
  ++channel.pollers;
  channel.last_seen = Clock::now();
  bool const connected = await_request(channel, request, deadline, lock);
  --channel.pollers;
  if (!connected || channel.queue.empty())
  {
    // A poll whose agent has gone says nothing of the agent being there.
    if (connected)
      channel.last_seen = Clock::now();
    response.status = 204;
    response.body.clear();
    return;
  }
  channel.last_seen = Clock::now();
  uint64_t const id = channel.queue.front();
  // Only the queue lets go of the id. The pending entry stays until its caller has an answer or
  // gives up, so the agent's answer can still be matched.
  channel.queue.pop_front();
  Value message;
  json_spirit::read(channel.pending.at(id).request_text, message);
  Object body;
  body["channel"] = Value(name);
  body["request"] = message;
  reply(response, 200, Value(body));
  // An agent that went after the last look: its request is queued again.
  response.sent = [this, name, id](bool written) {
    if (!written)
      requeue(name, id);
  };
}

bool Backupd_Channels::await_request(Channel &channel, const Http_Request &request, Clock::time_point deadline,
                                     std::unique_lock<std::mutex> &lock)
{
  for (;;)
  {
    // Checked on every wake-up, a new request's among them: a request
    // handed to a poll nobody reads would wait out its time-out while a
    // live agent polls the same channel.
    if (!request.connected())
      return false;
    Clock::time_point const now = Clock::now();
    // True also covers an empty queue at the deadline, so poll looks at the queue again. When
    // several polls wake for one request, the first takes it and the others go on waiting.
    if (!channel.queue.empty() || now >= deadline)
      return true;
    changed_.wait_until(lock, std::min(deadline, now + PEER_CHECK_INTERVAL));
  }
}

void Backupd_Channels::requeue(const std::string &name, uint64_t id)
{
  std::lock_guard<std::mutex> guard(mutex_);
  auto channel = channels_.find(name);
  // Its caller may have given up meanwhile.
  if (channel == channels_.end() || channel->second.pending.count(id) == 0)
    return;
  fprintf(stderr, "backupd: a request for channel %s did not reach the agent's poll; it goes to the next one\n",
          name.c_str());
  // At the front, because it was taken before everything still queued.
  channel->second.queue.push_front(id);
  changed_.notify_all();
}

void Backupd_Channels::answer(const std::string &name, const Http_Request &request, Http_Response &response)
{
  Value message;
  if (!json_spirit::read(request.body, message) || message.type() != json_spirit::obj_type)
    return reply_error(response, 400, "The body must be a JSON-RPC answer");
  Object &obj = message.get_obj();
  auto id = obj.find("id");
  bool const has_result = obj.count("result") != 0;
  bool const has_error = obj.count("error") != 0;
  // Forwarded ids are non-negative integers, so a string or -1 cannot match one. Equal flags mean
  // the answer has both result and error, or neither.
  if (id == obj.end() || id->second.type() != json_spirit::int_type ||
      (!id->second.is_uint64() && id->second.get_int64() < 0) || has_result == has_error)
    return reply_error(response, 400, "The body must be a JSON-RPC answer to a forwarded request");
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = channels_.find(name);
  if (found == channels_.end())
    return reply_error(response, 404, "No request of this channel waits for that answer");
  Channel &channel = found->second;
  // Refreshed before the id is looked up: even an answer that comes too late shows that the agent
  // is alive.
  channel.last_seen = Clock::now();
  auto pending = channel.pending.find(id->second.get_uint64());
  // Only a request this channel took can be answered on it.
  if (pending == channel.pending.end() ||
      std::find(channel.queue.begin(), channel.queue.end(), pending->first) != channel.queue.end())
    return reply_error(response, 404, "No request of this channel waits for that answer");
  pending->second.answered = true;
  pending->second.answer = message;
  // Polls and callers of all channels wait on the same condition variable; waking just one could
  // wake the wrong thread.
  changed_.notify_all();
  response.status = 204;
  response.body.clear();
}

void Backupd_Channels::forward(const std::string &name, const Http_Request &request, Http_Response &response)
{
  Value message;
  if (!json_spirit::read(request.body, message) || !is_request(message))
    return reply(response, 200, error_answer(Value(), -32600, "Invalid Request"));
  Object &obj = message.get_obj();
  Value const caller_id = obj["id"];
  std::unique_lock<std::mutex> lock(mutex_);
  // After this sweep a channel is found only if its agent is present or other requests are pending
  // on it. In the second case await_answer reports the agent gone at once.
  forget_gone(Clock::now());
  auto found = channels_.find(name);
  // Names asked for in vain leave nothing behind.
  if (found == channels_.end())
    return reply(response, 200, error_answer(caller_id, ERROR_NO_AGENT, "No agent keeps channel " + name));
  Channel &channel = found->second;
  uint64_t const id = next_id_++;
  // The counter is shared by all channels: two callers that both use id 7 go out as, say, 1 and 2,
  // and each gets its 7 back in await_answer.
  obj["id"] = Value(static_cast<unsigned long long>(id));
  Pending &pending = channel.pending[id];
  pending.caller_id = caller_id;
  pending.request_text = json_spirit::write_string(message);
  channel.queue.push_back(id);
  changed_.notify_all();
  Value answer;
  await_answer(name, id, query_seconds(request, "timeout", DEFAULT_FORWARD, max_forward_), lock, answer);
  reply(response, 200, answer);
}

void Backupd_Channels::await_answer(const std::string &name, uint64_t id, Clock::duration timeout,
                                    std::unique_lock<std::mutex> &lock, Value &answer)
{
  Clock::time_point const deadline = Clock::now() + timeout;
  for (;;)
  {
    // This finds the existing channel and never adds one: the request's own pending entry protects
    // it from forget_gone, and only this function drops that entry.
    Channel &channel = channels_[name];
    Pending &pending = channel.pending.at(id);
    Clock::time_point const now = Clock::now();
    // Tested before the deadline, so an answer that is already there wins even if the time has
    // just run out.
    if (pending.answered)
    {
      answer = pending.answer;
      answer.get_obj()["id"] = pending.caller_id;
      drop(channel, id);
      return;
    }
    if (now >= deadline || !present(channel, now))
    {
      answer = now >= deadline
                   ? error_answer(pending.caller_id, ERROR_TIMEOUT, "The agent of channel " + name + " did not answer in time")
                   : error_answer(pending.caller_id, ERROR_AGENT_GONE, "The agent of channel " + name + " went away");
      // Once dropped, a late answer to this id gets 404 and requeue ignores it; if no poll had
      // taken the request, none will now.
      drop(channel, id);
      return;
    }
    // Woken by answers; the second steps catch an agent that went away.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
  }
}
