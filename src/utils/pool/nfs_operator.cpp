/*
 * Keeps one HTTP client to the NFS export service and uses it to create, withdraw and look up
 * exports as JSON over REST. Either the connecting constructor or reset builds the client, and it
 * is stored only once it is fully set up, so a null client_ means not connected. The public
 * operations build a path and an optional JSON body and hand them to send, which owns the retry
 * loop and reports the HTTP status. They then judge the status or the answer themselves, because a
 * given status can mean failure for one operation and success for another.
 */
#include "utils/pool/nfs_operator.h"

#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/http_tls_context.h"
#include "http/json_restful_client.h"
#include "http/uri.h"
#include "json_spirit/json_spirit_value.h"
#include "runtime/install_root.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <new>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char EXPORTS_PATH[] = "/q4/r/v2/nfs/exports";
  const char CA_BUNDLE[] = "/etc/opt/quorvan/kestrum3/ssl/ca.pem";

  // Every field is sent, even when empty: a record without clients gives an empty array, and the
  // type travels as its number, so TYPE_POOL is sent as 1.
  Value record_body(const NFS_Operator::Record &record)
  {
    Object body;
    body["type"] = Value(static_cast<int>(record.type));
    body["path"] = Value(record.path);
    body["pool_uuid"] = Value(record.pool_uuid);
    body["pseudo"] = Value(record.pseudo);
    body["fsal"] = Value(record.fsal);
    body["squash"] = Value(record.squash);
    body["nfsv3"] = Value(record.nfsv3);
    body["readonly"] = Value(record.readonly);
    Array clients;
    for (const std::string &client : record.clients)
      clients.push_back(Value(client));
    body["clients"] = Value(clients);
    return Value(body);
  }
}

NFS_Operator::NFS_Operator() = default;

// A constructor cannot return a failure, so each early return leaves client_ null; callers find
// out through connected().
NFS_Operator::NFS_Operator(const std::string &host, uint16_t port, bool ssl, const std::string &access_key,
                           int timeout_seconds, int)
{
  // Zero and negative values both become 120 seconds, while 30 stays 30; the result is passed
  // twice to the session.
  unsigned int const timeout = timeout_seconds > 0 ? static_cast<unsigned int>(timeout_seconds) : 120;
  HTTP_TLS_Context *context = nullptr;
  if (ssl)
  {
    context = new (std::nothrow) HTTP_TLS_Context();
    // Without a loaded CA bundle there would be nothing to check the server's certificate against,
    // so no session is made at all.
    if (context == nullptr || !context->load_trusted_ca(product_path(CA_BUNDLE).c_str()))
    {
      delete context;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load the storage server's certificate authorities.\n")));
      return;
    }
  }
  HTTP_Session_var session =
    HTTP_Session_Factory::create(host.c_str(), port, ssl, nullptr, 3, context, true, 60, timeout, timeout, 0);
  std::unique_ptr<JSON_RESTful_Client> client(new (std::nothrow) JSON_RESTful_Client(false));
  if (!session || !client)
    return;
  client->streaming(false);
  client->reset(session);
  if (!access_key.empty())
    client->set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str());
  client_ = std::move(client);
}

// Defined here, where JSON_RESTful_Client is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
NFS_Operator::~NFS_Operator() = default;

bool NFS_Operator::reset(const std::string &url, const std::string &access_key)
{
  // The old client goes first, so a failed reset never leaves requests going to the previous
  // server.
  client_.reset();
  URI uri;
  // Only plain http is accepted because the session below is created without TLS; an https URL
  // ends here.
  if (!URI_Parser::parse(url, uri) || uri.scheme() != "http")
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the NFS export service URL %C\n"), url.c_str()));
    return false;
  }
  HTTP_Session_var session =
    HTTP_Session_Factory::create(uri.host().c_str(), uri.port(), false, nullptr, 3, nullptr, false, 60, 120, 120, 0);
  std::unique_ptr<JSON_RESTful_Client> client(new (std::nothrow) JSON_RESTful_Client(true));
  if (!session || !client)
    return false;
  client->streaming(false);
  client->reset(session);
  if (!access_key.empty())
    client->set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str());
  client_ = std::move(client);
  return true;
}

// Only an exchange that got no answer, or the server's 5xx, is sent again: a
// refusal stays a refusal.
bool NFS_Operator::send(int method, const std::string &path, const void *body, void *answer, int max_seconds_retry,
                        int &status)
{
  if (!client_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reach the NFS export service: not connected.\n")));
    return false;
  }
  // Negative values count as 0, which still allows one attempt. The deadline is checked after a
  // failed attempt, so with 5 an exchange that fails at once is tried about once a second for five
  // seconds, and a slow last attempt may end later.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(max_seconds_retry, 0));
  for (;;)
  {
    HTTP_Request request(method, path.c_str());
    CGI_Response response;
    // The void pointers keep the JSON types out of the header; callers must pass a json_spirit
    // Value or null for both.
    if (client_->send(request, static_cast<const Value *>(body), response, static_cast<Value *>(answer)))
    {
      status = response.status();
      return true;
    }
    // Set on failure too, since callers read it to tell a refusal from a missing answer; 0 stands
    // for no answer.
    status = response.status();
    bool const transient = status == 0 || status >= 500;
    if (!transient || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool NFS_Operator::export_record(const Record &record, std::string &uuid, int max_seconds_retry)
{
  Value const body = record_body(record);
  Value answer;
  int status = 0;
  if (!send(HTTP_METHOD_POST, EXPORTS_PATH, &body, &answer, max_seconds_retry, status))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The NFS export service refused to export %C (HTTP %d).\n"), record.path.c_str(),
               status));
    return false;
  }
  // Success without a usable uuid is reported as failure, since unexport_record could not name the
  // export later. uuid is left unchanged; find_export can still look the export up by its path.
  const std::string *id =
    answer.type() == json_spirit::obj_type ? json_spirit::object_get_str(answer.get_obj(), "uuid") : nullptr;
  if (id == nullptr || id->empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The NFS export service exported %C without a record uuid.\n"),
               record.path.c_str()));
    return false;
  }
  uuid = *id;
  return true;
}

bool NFS_Operator::unexport_record(const std::string &uuid, int max_seconds_retry)
{
  // An empty uuid would leave a path that names no single export.
  if (uuid.empty())
    return false;
  int status = 0;
  if (send(HTTP_METHOD_DELETE, std::string(EXPORTS_PATH) + "/" + uri_path_segment(uuid), nullptr, nullptr, max_seconds_retry,
           status))
    return true;
  // This also covers a retry: if the first DELETE worked but its answer was lost, the second one
  // gets 404, and the export is gone as wanted.
  if (status == 404)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("NFS export %C no longer exists.\n"), uuid.c_str()));
    return true;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("The NFS export service refused to withdraw %C (HTTP %d).\n"), uuid.c_str(), status));
  return false;
}

bool NFS_Operator::find_export(const std::string &path, std::string &uuid, int max_seconds_retry)
{
  // Cleared before asking, so that true with an empty uuid means the service answered and has no
  // such export.
  uuid.clear();
  Value answer;
  int status = 0;
  if (!send(HTTP_METHOD_GET, EXPORTS_PATH, nullptr, &answer, max_seconds_retry, status))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The NFS export service did not list its exports (HTTP %d).\n"), status));
    return false;
  }
  const Value *rows = answer.type() == json_spirit::obj_type ? json_spirit::object_get_value(answer.get_obj(), "rows")
                                                              : nullptr;
  if (rows == nullptr || rows->type() != json_spirit::array_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The NFS export service listed its exports without rows.\n")));
    return false;
  }
  for (const Value &row : rows->get_array())
  {
    if (row.type() != json_spirit::obj_type)
      continue;
    const std::string *exported = json_spirit::object_get_str(row.get_obj(), "path");
    const std::string *id = json_spirit::object_get_str(row.get_obj(), "uuid");
    // Paths are compared as exact text, so "/a" does not match "/a/"; the first match wins, and
    // rows lacking either string are passed over.
    if (exported != nullptr && id != nullptr && *exported == path)
    {
      uuid = *id;
      break;
    }
  }
  return true;
}
