/*
 * Keeps one shared client for the backup server, bound by open() to the session and access key
 * that later requests use. The instance pointer has its own mutex; the client's recursive mutex
 * covers the exchange and the switch to a new session, so threads take turns on the connection.
 * The instance is made by the first instance() call, and made anew by a call after
 * close_instance().
 */
#include "http/upstream_json_restful_client.h"

#include "http/http_defs.h"
#include "http/uri.h"

#include <ace/Log_Msg.h>

#include <new>

namespace
{
std::mutex instance_mutex;
Upstream_JSON_RESTful_Client *the_instance = nullptr;

const unsigned int TIMEOUT_SECONDS = 120;
}

Upstream_JSON_RESTful_Client::Upstream_JSON_RESTful_Client() : JSON_RESTful_Client(true)
{
  streaming(false);
}

Upstream_JSON_RESTful_Client *Upstream_JSON_RESTful_Client::instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Upstream_JSON_RESTful_Client();
  return the_instance;
}

void Upstream_JSON_RESTful_Client::close_instance()
{
  std::lock_guard<std::mutex> guard(instance_mutex);
  delete the_instance;
  the_instance = nullptr;
}

bool Upstream_JSON_RESTful_Client::open(const std::string &url, const std::string &access_key,
                                        const std::string &ca_file)
{
  URI uri;
  if (!URI_Parser::parse(url, uri) || (uri.scheme() != "http" && uri.scheme() != "https"))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the backup server URL %C\n"), url.c_str()));
    return false;
  }
  HTTP_TLS_Context *context = nullptr;
  if (uri.ssl())
  {
    context = new (std::nothrow) HTTP_TLS_Context();
    if (context == nullptr)
      return false;
    if (ca_file.empty() || !context->load_trusted_ca(ca_file.c_str()))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load the certificates %C for the backup server\n"),
                 ca_file.c_str()));
      delete context;
      return false;
    }
  }
  // The session owns the context from here, even when create() fails, so it is not deleted below.
  HTTP_Session_var session = HTTP_Session_Factory::create(
      uri.host().c_str(), uri.port(), uri.ssl(), nullptr, 3, context, true, TIMEOUT_SECONDS,
      TIMEOUT_SECONDS, TIMEOUT_SECONDS, 0);
  if (!session)
    return false;
  // Locked only now, so an open() that failed above leaves the earlier session and key in use.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  reset(session);
  // An empty key drops the header, so a key set for an earlier server is not sent to this one.
  set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.empty() ? nullptr : access_key.c_str());
  return true;
}

bool Upstream_JSON_RESTful_Client::opened() const
{
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return static_cast<bool>(session());
}

// The base class's verb methods reach this override, so their exchanges are locked too.
bool Upstream_JSON_RESTful_Client::send(HTTP_Request &request, const json_spirit::Value *body,
                                        CGI_Response &response, json_spirit::Value *answer)
{
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return JSON_RESTful_Client::send(request, body, response, answer);
}
