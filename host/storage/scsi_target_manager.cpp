/*
 * Manages the filesystems and snapshots of one pool through the pool server's REST interface. The
 * constructors fix the server, access key and pool; the public methods build a path and perhaps a
 * body, and call does the exchange. Methods that need something from the answer check its shape
 * before they touch their output parameters. Each call makes its own session, so no connection is
 * carried from one operation to the next.
 */
#include "storage/scsi_target_manager.h"

#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/http_tls_context.h"
#include "http/json_restful_client.h"
#include "http/uri.h"
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_value.h"
#include "runtime/install_root.h"

#include <ace/Log_Msg.h>

#include <new>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char CA_BUNDLE[] = "/etc/opt/quorvan/kestrum3/ssl/ca.pem";
  const unsigned int TIMEOUT_SECONDS = 120;

  // Finds the text for a refusal: error.message when the answer has it, otherwise the whole answer
  // as JSON, so that an answer of another shape still reaches the log.
  std::string answer_reason(const Value &answer)
  {
    if (answer.type() == json_spirit::obj_type)
    {
      const Object *error = json_spirit::object_get_object(answer.get_obj(), "error");
      const std::string *message = error != nullptr ? json_spirit::object_get_str(*error, "message") : nullptr;
      if (message != nullptr)
        return *message;
    }
    return JSON_Dump(answer).str();
  }
}

SCSI_Target_Manager::SCSI_Target_Manager(const std::string &pool_url, const std::string &access_key,
                                         const std::string &pool_uuid, const std::vector<std::string> *initiators)
  : access_key_(access_key), pool_uuid_(pool_uuid)
{
  URI uri;
  // A URL that does not parse, or has another scheme, is logged and leaves host_ unset. The object
  // still exists, but call then refuses each request with "no pool server".
  if (URI_Parser::parse(pool_url, uri) && (uri.scheme() == "http" || uri.scheme() == "https"))
  {
    host_ = uri.host();
    port_ = uri.port();
    ssl_ = uri.ssl();
  }
  else
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the pool URL %C\n"), pool_url.c_str()));
  }
  // The list is optional; null leaves initiators_ as it was constructed.
  if (initiators != nullptr)
    initiators_ = *initiators;
}

// Takes the server's parts as given, without the scheme check of the URL constructor. An empty
// host shows itself at the first call.
SCSI_Target_Manager::SCSI_Target_Manager(const std::string &host, uint16_t port, bool ssl,
                                         const std::string &access_key, const std::string &pool_uuid,
                                         const std::vector<std::string> *initiators)
  : host_(host), port_(port), ssl_(ssl), access_key_(access_key), pool_uuid_(pool_uuid)
{
  if (initiators != nullptr)
    initiators_ = *initiators;
}

SCSI_Target_Manager::~SCSI_Target_Manager() = default;

// The common stem of the filesystem requests: creating and listing use it as it is, the others go
// through filesystem_path and may add an action such as "/mount".
std::string SCSI_Target_Manager::filesystems_path() const
{
  return "/q4/r/v2/pools/" + uri_path_segment(pool_uuid_) + "/filesystems";
}

std::string SCSI_Target_Manager::filesystem_path(const std::string &name) const
{
  return filesystems_path() + "/" + uri_path_segment(name);
}

// The one road to the server. answer_out, error and status may each be null. On failure error gets
// a text fit for a log line; on success it is left untouched. Logging is left to the callers,
// which know what was being attempted.
bool SCSI_Target_Manager::call(int method, const std::string &path, const Value *body, Value *answer_out,
                               std::string *error, int *status)
{
  // Cleared first, so the returns before the exchange report 0, as when no answer came.
  if (status != nullptr)
    *status = 0;
  if (host_.empty())
  {
    if (error != nullptr)
      *error = "no pool server";
    return false;
  }
  HTTP_TLS_Context *context = nullptr;
  if (ssl_)
  {
    // The nothrow form turns a failed allocation into null, so it shares the failure path with a
    // CA bundle that cannot be loaded. The delete there accepts null.
    context = new (std::nothrow) HTTP_TLS_Context();
    if (context == nullptr || !context->load_trusted_ca(product_path(CA_BUNDLE).c_str()))
    {
      delete context;
      if (error != nullptr)
        *error = "the pool server's certificates cannot be loaded";
      return false;
    }
  }
  HTTP_Session_var session = HTTP_Session_Factory::create(host_.c_str(), port_, ssl_, nullptr, 3, context, true,
                                                          TIMEOUT_SECONDS, TIMEOUT_SECONDS, TIMEOUT_SECONDS, 0);
  if (!session)
  {
    if (error != nullptr)
      *error = "no HTTP session to the pool server";
    return false;
  }
  JSON_RESTful_Client client(false);
  client.streaming(false);
  client.reset(session);
  // An empty key is passed as a null pointer, not as an empty string.
  client.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key_.empty() ? nullptr : access_key_.c_str());
  HTTP_Request request(method, path.c_str());
  CGI_Response response;
  Value local_answer;
  // The answer is kept even when the caller does not want it, because the reason for a refusal is
  // read from it.
  Value *answer = answer_out != nullptr ? answer_out : &local_answer;
  bool const sent = client.send(request, body, response, answer);
  if (status != nullptr)
    *status = response.status();
  if (sent)
    return true;
  // A status of 409 with {"error":{"message":"busy"}} gives "HTTP 409: busy". With status 0 there
  // is no answer to quote, so the session's last error is used.
  if (error != nullptr)
    *error = response.status() != 0 ? "HTTP " + std::to_string(response.status()) + ": " + answer_reason(*answer)
                                    : "no answer: " + session->last_error();
  return false;
}

bool SCSI_Target_Manager::create_filesystem(const std::string &name, const std::string *snapshot_id,
                                            std::string *error, int *status)
{
  Object body;
  body["name"] = Value(name);
  // Without a snapshot the key is left out of the body, not sent as null or empty.
  if (snapshot_id != nullptr)
    body["snapshot_id"] = Value(*snapshot_id);
  Value const value(body);
  // Collected locally because the log line needs the reason even when the caller passes no error.
  std::string reason;
  if (call(HTTP_METHOD_POST, filesystems_path(), &value, nullptr, &reason, status))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to create filesystem %C: %C\n"), name.c_str(),
             reason.c_str()));
  if (error != nullptr)
    *error = reason;
  return false;
}

// mountpoint changes on success alone.
bool SCSI_Target_Manager::mount_filesystem(const std::string &name, std::string &mountpoint)
{
  Value answer;
  std::string reason;
  if (!call(HTTP_METHOD_POST, filesystem_path(name) + "/mount", nullptr, &answer, &reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to mount filesystem %C: %C\n"), name.c_str(),
               reason.c_str()));
    return false;
  }
  const std::string *point =
    answer.type() == json_spirit::obj_type ? json_spirit::object_get_str(answer.get_obj(), "mountpoint") : nullptr;
  // The service had already accepted the mount at this point, so a false from here does not show
  // that the filesystem is unmounted.
  if (point == nullptr || point->empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service mounted filesystem %C without a mount point.\n"), name.c_str()));
    return false;
  }
  mountpoint = *point;
  return true;
}

// Neither a body nor an answer is involved; success is that of the call alone.
bool SCSI_Target_Manager::umount_filesystem(const std::string &name)
{
  std::string reason;
  if (call(HTTP_METHOD_POST, filesystem_path(name) + "/umount", nullptr, nullptr, &reason))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to unmount filesystem %C: %C\n"), name.c_str(),
             reason.c_str()));
  return false;
}

// A failed call is a failure whatever its status: a 404 is not turned into success as in the
// removal of an exportation.
bool SCSI_Target_Manager::delete_filesystem(const std::string &name, std::string *error)
{
  std::string reason;
  if (call(HTTP_METHOD_DELETE, filesystem_path(name), nullptr, nullptr, &reason))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to delete filesystem %C: %C\n"), name.c_str(),
             reason.c_str()));
  if (error != nullptr)
    *error = reason;
  return false;
}

// Fetches the pool's whole list and filters it here, keeping the rows that have this name and are
// mounted. True with an empty list therefore means that the filesystem is not mounted or not
// known; false means that the list could not be had.
bool SCSI_Target_Manager::list_mounted_filesystem(json_spirit::Array &list, const std::string &name)
{
  Value answer;
  std::string reason;
  if (!call(HTTP_METHOD_GET, filesystems_path(), nullptr, &answer, &reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to list the filesystems: %C\n"), reason.c_str()));
    return false;
  }
  const json_spirit::Array *rows =
    answer.type() == json_spirit::obj_type ? json_spirit::object_get_array(answer.get_obj(), "rows") : nullptr;
  if (rows == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service listed the filesystems without rows.\n")));
    return false;
  }
  // Cleared once the answer has proved usable, so a failure leaves the caller's list as it was.
  list.clear();
  for (const Value &row : *rows)
  {
    if (row.type() != json_spirit::obj_type)
      continue;
    const std::string *row_name = json_spirit::object_get_str(row.get_obj(), "name");
    const Value *mounted = json_spirit::object_get_value(row.get_obj(), "mounted");
    // mounted must be a JSON boolean: a row with 1 or "true" is passed over, as is one without the
    // field.
    if (row_name != nullptr && *row_name == name && mounted != nullptr && mounted->type() == json_spirit::bool_type &&
        mounted->get_bool())
      list.push_back(row);
  }
  return true;
}

// The request names the filesystem alone; no snapshot to return to is passed.
bool SCSI_Target_Manager::rollback_filesystem(const std::string &name)
{
  std::string reason;
  if (call(HTTP_METHOD_POST, filesystem_path(name) + "/rollback", nullptr, nullptr, &reason))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to roll back filesystem %C: %C\n"), name.c_str(),
             reason.c_str()));
  return false;
}

// The snapshot is addressed beneath its filesystem, so both names are needed, unlike in
// cal_snapshot_size.
bool SCSI_Target_Manager::delete_filesystem_snapshot(const std::string &name, const std::string &snapshot_id)
{
  std::string reason;
  if (call(HTTP_METHOD_DELETE, filesystem_path(name) + "/snapshots/" + uri_path_segment(snapshot_id), nullptr,
           nullptr, &reason))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to delete snapshot %C of filesystem %C: %C\n"),
             snapshot_id.c_str(), name.c_str(), reason.c_str()));
  return false;
}

// flush is sent in both cases, true or false. snapshot_id is written once the answer holds an id
// that is not empty, since without it the snapshot could not be addressed later.
bool SCSI_Target_Manager::create_filesystem_snapshot(const std::string &name, std::string &snapshot_id, bool flush)
{
  Object body;
  body["flush"] = Value(flush);
  Value const value(body);
  Value answer;
  std::string reason;
  if (!call(HTTP_METHOD_POST, filesystem_path(name) + "/snapshots", &value, &answer, &reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service refused to snapshot filesystem %C: %C\n"), name.c_str(),
               reason.c_str()));
    return false;
  }
  const std::string *id =
    answer.type() == json_spirit::obj_type ? json_spirit::object_get_str(answer.get_obj(), "id") : nullptr;
  if (id == nullptr || id->empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service snapshotted filesystem %C without an id.\n"), name.c_str()));
    return false;
  }
  snapshot_id = *id;
  return true;
}

// status is set on each path, 0 meaning no answer, so a caller can tell a missing filesystem from
// a failed exchange. It can also hold a success code while the result is false, when the record is
// not an object.
bool SCSI_Target_Manager::list_filesystem_info(const std::string &name, Object &info, bool quiet_missing, int &status)
{
  Value answer;
  std::string reason;
  if (!call(HTTP_METHOD_GET, filesystem_path(name), nullptr, &answer, &reason, &status))
  {
    // quiet_missing silences the log for a 404 alone; the result is still false.
    if (!(quiet_missing && status == 404))
      ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service gave no record of filesystem %C: %C\n"), name.c_str(),
                 reason.c_str()));
    return false;
  }
  if (answer.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service gave a record of filesystem %C that is not an object.\n"),
               name.c_str()));
    return false;
  }
  info = answer.get_obj();
  return true;
}

// Asks for the snapshot directly under the pool, so no filesystem name is needed.
bool SCSI_Target_Manager::cal_snapshot_size(const std::string &snapshot_id, uint64_t &size)
{
  Value answer;
  std::string reason;
  if (!call(HTTP_METHOD_GET, "/q4/r/v2/pools/" + uri_path_segment(pool_uuid_) + "/snapshots/" + uri_path_segment(snapshot_id), nullptr,
            &answer, &reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service gave no size of snapshot %C: %C\n"), snapshot_id.c_str(),
               reason.c_str()));
    return false;
  }
  const Value *value =
    answer.type() == json_spirit::obj_type ? json_spirit::object_get_value(answer.get_obj(), "size") : nullptr;
  // The type is checked before the number is read. A negative size is refused because it would
  // turn into a huge one in the unsigned result: -1 would read as 18446744073709551615.
  if (value == nullptr || value->type() != json_spirit::int_type || value->get_int64() < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The pool service gave snapshot %C no size.\n"), snapshot_id.c_str()));
    return false;
  }
  size = value->get_uint64();
  return true;
}
