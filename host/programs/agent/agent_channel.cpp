/*
 * Keeps an agent reachable by long polling: worker threads ask the backup server for requests on
 * the agent's channel, pass each one to a dispatcher, and answers go back as separate posts. The
 * order of calls is open, which checks and stores the address, then start, which polls once and
 * launches the workers, then stop. The mutex guards stopping_ and serving_, through which stop
 * refuses new requests and waits for those being dispatched.
 */
#include "agent_channel.h"

#include "http/backupd_session.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/json_restful_client.h"
#include "http/uri.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace
{
  // Seconds an HTTP exchange may take beyond the server's poll wait.
  const unsigned int TRANSPORT_SLACK_SECONDS = 30;
  // The cap on the doubling pause in work: failures in a row wait 1, 2, 4, then 5 seconds each.
  const int MAX_RETRY_WAIT_SECONDS = 5;

  // The name is pasted unescaped into the request paths, so only characters that need no escaping
  // there are let through, 1 to 128 of them. The lambda takes unsigned char because isalnum is
  // undefined for negative values.
  bool is_channel_name(const std::string &name)
  {
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
  }
}

Agent_Channel::Agent_Channel(std::string channel_id, std::string access_key, int poll_seconds)
  : channel_id_(std::move(channel_id)), access_key_(std::move(access_key)), poll_seconds_(poll_seconds)
{
}

// Destroying a std::thread that is still joinable terminates the process, so the workers are
// detached first.
Agent_Channel::~Agent_Channel()
{
  release_workers();
}

// Detached threads are no longer joinable, so a second call, from the destructor after stop, does
// nothing more.
void Agent_Channel::release_workers()
{
  // Workers that still poll hold no reference to a stopped channel's
  // handlers; the process ends with them.
  for (std::thread &worker : workers_)
    if (worker.joinable())
      worker.detach();
}

// Makes no connection. The members are written only once both the URL and the channel name have
// passed, so a refused call leaves them as they were.
bool Agent_Channel::open(const std::string &url, const std::string &ca_file)
{
  URI uri;
  if (!URI_Parser::parse(url, uri) || (uri.scheme() != "http" && uri.scheme() != "https"))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the backup server URL %C\n"), url.c_str()));
    return false;
  }
  if (!is_channel_name(channel_id_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open the agent channel: the host uuid '%C' is not a channel name\n"),
               channel_id_.c_str()));
    return false;
  }
  host_ = uri.host();
  port_ = uri.port();
  ssl_ = uri.ssl();
  ca_file_ = ca_file;
  return true;
}

bool Agent_Channel::start(const JSON_RPC_Channel_Weak_Ptr &self, Dispatcher dispatcher, int workers)
{
  // Both must be set before the poll below, which can already bring a request and dispatch it on
  // this thread.
  self_ = self;
  dispatcher_ = std::move(dispatcher);
  JSON_RESTful_Client client(false);
  prepare(client);
  // A poll with no wait shows at once whether the server can be reached and accepts the key; if it
  // fails, no worker is started.
  if (!client.session() || !poll_once(client, 0))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open the agent channel %C at the backup server.\n"),
               channel_id_.c_str()));
    return false;
  }
  for (int i = 0; i < workers; ++i)
    workers_.emplace_back(&Agent_Channel::work, this);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Agent channel %C open at %C:%u with %d workers.\n"), channel_id_.c_str(),
             host_.c_str(), static_cast<unsigned>(port_), workers));
  return true;
}

// Waits at most wait_seconds for running dispatches and then goes on regardless. It doesn't wait
// for idle polls, which may last as long as poll_seconds_.
void Agent_Channel::stop(int wait_seconds)
{
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  // The wait gives up the mutex while it sleeps, which lets serve lock it to count down.
  idle_.wait_for(lock, std::chrono::seconds(wait_seconds), [this] { return serving_ == 0; });
  lock.unlock();
  // The agent ends its process without destroying the channel (idle polls
  // still use it): the workers are let go here, not left unjoined.
  release_workers();
}

void Agent_Channel::prepare(JSON_RESTful_Client &client) const
{
  client.streaming(false);
  client.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key_.c_str());
  // The session must outlast the time the server may hold a poll: with poll_seconds_ at 60 the
  // limit is 90 seconds.
  client.reset(make_backupd_session(host_, port_, ssl_, poll_seconds_ + TRANSPORT_SLACK_SECONDS, ca_file_));
}

// The loop of one worker, with a client of its own that it reuses from poll to poll. A successful
// poll is followed by the next without a pause; a failed one drops the session, so that the next
// round starts on a new one.
void Agent_Channel::work()
{
  JSON_RESTful_Client client(false);
  prepare(client);
  int wait = 1;
  for (;;)
  {
    {
      // Held only for the test, not during the poll, so workers don't block each other. A stop is
      // therefore noticed between polls.
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_)
        return;
    }
    if (!client.session())
      prepare(client);
    if (client.session() && poll_once(client, poll_seconds_))
    {
      wait = 1;
      continue;
    }
    // A server that is away is polled again, less often the longer it stays away.
    client.reset(HTTP_Session_var());
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    wait = std::min(wait * 2, MAX_RETRY_WAIT_SECONDS);
  }
}

// True means that the server answered the poll, with or without a request. A delivery that serve
// drops still counts as success, so a bad message doesn't slow the polling down.
bool Agent_Channel::poll_once(JSON_RESTful_Client &client, int wait_seconds)
{
  HTTP_Request request(HTTP_METHOD_GET, ("/q4/channels/" + channel_id_ + "/requests").c_str());
  request.query_string() = "wait=" + std::to_string(wait_seconds);
  CGI_Response response;
  json_spirit::Value delivery;
  if (!client.get(request, response, &delivery))
  {
    if (response.status() == 401)
      ACE_ERROR((LM_ERROR, ACE_TEXT("The backup server refused the agent's access key.\n")));
    else if (response.status() == 403)
      ACE_ERROR((LM_ERROR, ACE_TEXT("The backup server refused channel %C to the agent's access key: the key is"
                                    " another host's.\n"),
                 channel_id_.c_str()));
    else
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to poll the agent channel: %C.\n"),
                 response.status() != 0 ? ("HTTP " + std::to_string(response.status())).c_str()
                                         : client.session()->last_error().c_str()));
    return false;
  }
  // Other successful statuses are treated as a poll that ended without a request.
  if (response.status() == 200)
    serve(delivery);
  return true;
}

// Checks a delivery in two steps, first its envelope (channel and request), then the JSON-RPC
// message inside, and runs the dispatcher on the calling thread. The worker doesn't poll again
// until the dispatcher returns.
void Agent_Channel::serve(const json_spirit::Value &delivery)
{
  // Only requests the server delivered for this channel are served.
  const std::string *channel =
    delivery.type() == json_spirit::obj_type ? json_spirit::object_get_str(delivery.get_obj(), "channel") : nullptr;
  const json_spirit::Value *message =
    delivery.type() == json_spirit::obj_type ? json_spirit::object_get_value(delivery.get_obj(), "request") : nullptr;
  if (channel == nullptr || *channel != channel_id_ || message == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Dropped a delivery that is not a request for channel %C.\n"), channel_id_.c_str()));
    return;
  }
  std::string error;
  JSON_RPC_Object *object = JSON_RPC_Object::read(*message, error);
  if (object == nullptr || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Dropped a delivery that is not a JSON-RPC request: %C.\n"),
               object == nullptr ? error.c_str() : "an answer or a notification"));
    delete object;
    // A request that names its id gets its error at once: its caller
    // would otherwise wait out its whole time for an answer.
    const json_spirit::Value *id =
      message->type() == json_spirit::obj_type ? json_spirit::object_get_value(message->get_obj(), "id") : nullptr;
    // Only a message that could not be read is answered. A readable answer or notification is
    // dropped without a reply, as is a message whose id is neither an integer nor a string.
    if (object == nullptr && id != nullptr &&
        (id->type() == json_spirit::int_type || id->type() == json_spirit::str_type))
      send_error(-32600, *id, ("Invalid request: " + error).c_str());
    return;
  }
  JSON_RPC_Object_var request(object);
  {
    // The test and the count share one lock, so stop either finds this request counted and waits
    // for it, or the request sees stopping_ and is refused.
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_)
    {
      send_error(-32000, request->id(), "The agent is stopping");
      return;
    }
    ++serving_;
  }
  // Called without the mutex, so several workers can dispatch at the same time and stop can get
  // in.
  dispatcher_(self_, request);
  std::lock_guard<std::mutex> guard(mutex_);
  // stop waits for exactly zero, so only the last dispatch to finish needs to wake it.
  if (--serving_ == 0)
    idle_.notify_all();
}

// Posts one message and returns 0, or -1 after a log line. There is no second try here.
int Agent_Channel::send(const JSON_RPC_Object &object)
{
  json_spirit::Object message;
  object.write(message);
  json_spirit::Value const body(message);
  // Answers come from any thread, each on a connection of its own.
  JSON_RESTful_Client client(false);
  client.streaming(false);
  // Nothing is held open by a poll here, so the slack alone is the time limit, unlike in prepare.
  client.reset(make_backupd_session(host_, port_, ssl_, TRANSPORT_SLACK_SECONDS, ca_file_));
  client.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key_.c_str());
  HTTP_Request request(HTTP_METHOD_POST, ("/q4/channels/" + channel_id_ + "/answers").c_str());
  CGI_Response response;
  if (!client.session() || !client.post(request, &body, response))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send the answer to the backup server: %C.\n"),
               response.status() != 0 ? ("HTTP " + std::to_string(response.status())).c_str() : "no answer"));
    return -1;
  }
  return 0;
}
