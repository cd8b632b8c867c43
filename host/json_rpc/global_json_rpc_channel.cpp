/*
 * Keeps one process-wide channel to the backup server, posts JSON-RPC requests over HTTP and
 * checks the answers. open only stores where and how to connect; each exchange copies those
 * settings and asks for a session of its own. instance_mutex guards the single object and mutex_
 * its settings. open must have succeeded before exchange can send anything.
 */
#include "json_rpc/global_json_rpc_channel.h"

#include "http/http_defs.h"
#include "http/http_tls_context.h"
#include "http/json_restful_client.h"
#include "http/uri.h"
#include "json_rpc/json_rpc_request.h"

#include <ace/Log_Msg.h>

#include <new>

namespace
{
  std::mutex instance_mutex;
  Global_JSON_RPC_Channel *the_instance = nullptr;

  const char RPC_PATH[] = "/q4/rpc";
}

// Makes the channel on first use and gives null when memory runs out. The lock does not cover
// later use of the pointer, so close_instance must come after the last use.
Global_JSON_RPC_Channel *Global_JSON_RPC_Channel::instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Global_JSON_RPC_Channel();
  return the_instance;
}

void Global_JSON_RPC_Channel::close_instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  delete the_instance;
  the_instance = nullptr;
}

// Contacts nobody. A URL that is refused leaves the earlier settings in place.
bool Global_JSON_RPC_Channel::open(const std::string &url, const std::string &access_key, const std::string &ca_file)
{
  URI uri;
  if (!URI_Parser::parse(url, uri) || (uri.scheme() != "http" && uri.scheme() != "https"))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the backup server URL %C\n"), url.c_str()));
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  host_ = uri.host();
  port_ = uri.port();
  ssl_ = uri.ssl();
  access_key_ = access_key;
  ca_file_ = ca_file;
  return true;
}

bool Global_JSON_RPC_Channel::opened() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return !host_.empty();
}

bool Global_JSON_RPC_Channel::exchange(const JSON_RPC_Request &request, JSON_RPC_Object_var &answer,
                                       std::string &error)
{
  std::string host, access_key, ca_file;
  uint16_t port = 0;
  bool ssl = false;
  {
    // The lock is held only for the copy, so a slow server does not block open or other exchanges.
    // An exchange under way keeps its old settings when open changes them.
    std::lock_guard<std::mutex> guard(mutex_);
    host = host_;
    port = port_;
    ssl = ssl_;
    access_key = access_key_;
    ca_file = ca_file_;
  }
  if (host.empty())
  {
    error = "the channel to the backup server is not open";
    return false;
  }
  HTTP_TLS_Context *context = nullptr;
  if (ssl)
  {
    context = new (std::nothrow) HTTP_TLS_Context();
    // With TLS a CA file that loads is required, and without one the exchange ends here. The
    // context has not been passed on yet, so it is deleted on this path, where it may also be
    // null.
    if (context == nullptr || ca_file.empty() || !context->load_trusted_ca(ca_file.c_str()))
    {
      delete context;
      error = "the backup server's certificates cannot be loaded";
      return false;
    }
  }
  HTTP_Session_var session = HTTP_Session_Factory::create(host.c_str(), port, ssl, nullptr, 3, context, true,
                                                          TIMEOUT_SECONDS, TIMEOUT_SECONDS, TIMEOUT_SECONDS, 0);
  if (!session)
  {
    error = "no HTTP session to the backup server";
    return false;
  }
  JSON_RESTful_Client client(false);
  client.streaming(false);
  client.reset(session);
  if (!access_key.empty())
    client.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str());

  json_spirit::Object message;
  request.write(message);
  json_spirit::Value const body(message);
  HTTP_Request http_request(HTTP_METHOD_POST, RPC_PATH);
  CGI_Response http_response;
  json_spirit::Value reply;
  if (!client.post(http_request, &body, http_response, &reply))
  {
    // A status of 0 is taken as no HTTP answer at all, and the session's own error is given
    // instead.
    error = http_response.status() != 0 ? "the backup server answered HTTP " + std::to_string(http_response.status())
                                        : "no answer from the backup server: " + session->last_error();
    return false;
  }
  JSON_RPC_Object *object = JSON_RPC_Object::read(reply, error);
  if (object == nullptr)
    return false;
  JSON_RPC_Object_var read(object);
  if (read->type() != JSON_RPC_Object::TYPE_RESPONSE && read->type() != JSON_RPC_Object::TYPE_RESPONSE_ERROR)
  {
    error = "the backup server sent a request instead of an answer";
    return false;
  }
  // An error answer to a message the server could not read has a null id.
  if (read->id() != request.id() && !(read->type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR && read->id().is_null()))
  {
    error = "the answer's id is not the request's";
    return false;
  }
  // Set only after the checks have passed, so on failure the caller's answer keeps what it held.
  answer = read;
  return true;
}
