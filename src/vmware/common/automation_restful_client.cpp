// Automation_RESTful_Client: the API session, the request layer with its one
// renewal on 401, and the tag operations.

#include "vmware/common/automation_restful_client.h"

#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_context.h"
#include "zolm/check_macros.h"
#include "zolm/natoi.h"
#include "zolm/smart_ptr_macros.h"
#include "zolm/string_sprintf.h"

#include "http/base64.h"
#include "http/http_defs.h"
#include "http/http_session.h"
#include "http/http_tls_context.h"

#include "json_spirit/json_dump.h"

#include <ace/Log_Msg.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <new>

namespace
{
const char *const SESSION_HEADER = "vmware-api-session-id";
const unsigned int REQUEST_TIMEOUT = 120;
const int CONNECT_ATTEMPTS = 3;

// The "/rest" form up to vCenter 7.0 U1, the "/api" form from 7.0 U2 on.
bool uses_rest_form(const VM_Version &vc_version)
{
  // The version alone settles all but one case: older than VC_70 takes "/rest", newer takes
  // "/api". Only a version that compares equal to VC_70 is split further, by its build number.
  if (vc_version < VC_70)
    return true;
  if (vc_version != VC_70)
    return false;
  uint32_t const build = natoi<uint32_t>(vc_version.build_.c_str());
  // The bound is exclusive: a build equal to VC70_U2_BUILD already gets the "/api" form.
  return build < VC70_U2_BUILD;
}

// Type "VirtualMachine" with moid "vm-42" gives {"id": "vm-42", "type": "VirtualMachine"}. Both
// parameters are strings, so swapped arguments would still compile.
json_spirit::Value object_id(const std::string &type, const std::string &moid)
{
  json_spirit::Object obj;
  obj["id"] = moid;
  obj["type"] = type;
  return obj;
}

json_spirit::Value id_array(const std::vector<std::string> &ids)
{
  json_spirit::Array array;
  for (const std::string &id : ids)
    array.push_back(id);
  return array;
}
}

// Each early return leaves session_id_ empty, so a failed setup shows up as connected() being
// false. The order of steps matters: client_ needs its HTTP session, and url_helper_ must exist,
// before create_session() sends the first request.
Automation_RESTful_Client::Automation_RESTful_Client(VMware_Login login_info, VM_Version vc_version)
  : login_info_(std::move(login_info)), client_(true)
{
  // login_info has been moved from in the initializer list, so the host is read from the member.
  std::string const host = remove_ipv6_brackets(login_info_.host);
  // The process's shared store of the endpoint's trust; plain HTTP needs no
  // context, but the factory takes one all the same.
  std::unique_ptr<HTTP_TLS_Context> context(login_info_.ssl ? new_vmware_tls_context(host, login_info_.port)
                                                            : new (std::nothrow) HTTP_TLS_Context());
  // Covers plain HTTP alone. A null TLS context passes this test, leaves session null below and is
  // reported by the check that follows the factory call.
  if (!login_info_.ssl && (!context || !context->valid()))
  {
    errno = ENOMEM;
    return;
  }
  HTTP_Session_var session;
  if (context)
    session = HTTP_Session_Factory::create(host.c_str(), login_info_.port, login_info_.ssl, nullptr,
                                           CONNECT_ATTEMPTS, context.release(), true, REQUEST_TIMEOUT,
                                           REQUEST_TIMEOUT, REQUEST_TIMEOUT, 0);
  if (!session)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VMware http session.\n")));
    return;
  }
  client_.reset(session);

  if (uses_rest_form(vc_version))
    url_helper_.reset(new (std::nothrow) V1_URL_Helper());
  else
    url_helper_.reset(new (std::nothrow) V2_URL_Helper());
  if (!url_helper_)
  {
    errno = ENOMEM;
    return;
  }
  // These settings come before create_session(), because its POST already goes out through
  // client_.
  client_.streaming(false);
  client_.set_header(HTTP_HEAD_CONTENT_TYPE, "application/json");
  create_session();
}

Automation_RESTful_Client::~Automation_RESTful_Client()
{
  // Safe to reach after a constructor that returned early: without a URL helper or an open
  // session, delete_session() sends nothing.
  delete_session();
}

// Builds the credentials part of an HTTP Basic header: user name, colon, password, then Base64.
// For "user" and "pw" the pair is "user:pw" and the result "dXNlcjpwdw==".
std::string Automation_RESTful_Client::base64(const VMware_Login &login_info)
{
  // Sized up front: no reallocation leaves a copy of the password in freed
  // memory. The caller wipes the result.
  std::string pair;
  pair.reserve(login_info.username.size() + 1 + login_info.password.size());
  pair.append(login_info.username).append(1, ':').append(login_info.password);
  Base64_Encoder const encoded(pair.data(), pair.size(), false);
  // OPENSSL_cleanse, unlike a plain memset on a string about to be destroyed, is not optimized
  // away. The pair holds at least the colon, so &pair[0] refers to a real character even with an
  // empty login.
  OPENSSL_cleanse(&pair[0], pair.size());
  return encoded.str();
}

// Logs in with the stored credentials and keeps the returned id both in session_id_, which
// connected() tests, and in a client header, which later requests send. An open session makes it
// return true without asking the server, so a renewal has to drop the old session first.
bool Automation_RESTful_Client::create_session()
{
  if (connected())
    return true;
  ZOLM_RETURN_VAL_IF_NULL(url_helper_, false);

  HTTP_Request request(HTTP_METHOD_POST, url_helper_->url(URL_Helper::URL_SESSION), true);
  {
    std::string encoded = base64(login_info_);
    std::string credentials;
    // 6 is the length of "Basic ". Reserving the full size keeps the appends from reallocating and
    // leaving a partial copy of the credentials behind; the 12 characters of "dXNlcjpwdw==" need
    // 18.
    credentials.reserve(6 + encoded.size());
    credentials.append("Basic ").append(encoded);
    request.headers().put(HTTP_HEAD_AUTHORIZATION, credentials.c_str(), true);
    OPENSSL_cleanse(&encoded[0], encoded.size());
    OPENSSL_cleanse(&credentials[0], credentials.size());
  }
  // The request holds its own copy of the credentials in its header, so wiping the local strings
  // is not enough. The guard is declared after request and therefore runs before request is
  // destroyed, on the failure returns as well as on success.
  auto wipe_request = make_deleter([&request] { wipe_authorization(request); });
  // delete_session() switches this logging off, so it has to be switched on again when a session
  // is being renewed.
  client_.logging_error(true);
  HTTP_Response response;
  json_spirit::Value answer;
  if (!client_.post(request, nullptr, response, &answer))
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to create session, request '%C %C', http status = %d, response = %C.\n"),
               http_method_string(request.method()), request.uri().c_str(), response.status(),
               JSON_Dump(answer, false).c_str()));
    return false;
  }
  // An answer without a usable id was logged by the parser and leaves session_id_ empty, which is
  // the same state as never having logged in.
  session_id_ = url_helper_->parse_session_id(answer);
  if (session_id_.empty())
    return false;
  client_.set_header(SESSION_HEADER, session_id_.c_str());
  return true;
}

// Ends the session on the server as a best effort. The result of the DELETE is ignored and the
// local id is dropped either way, so true means that no session is held any more, not that the
// server confirmed it.
bool Automation_RESTful_Client::delete_session()
{
  ZOLM_RETURN_VAL_IF_NULL(url_helper_, false);
  if (connected())
  {
    // On the renewal path the server has just answered 401, so this DELETE may well fail too; that
    // is expected and not worth an error line.
    client_.logging_error(false);
    HTTP_Request request(HTTP_METHOD_DELETE, url_helper_->url(URL_Helper::URL_SESSION), true);
    HTTP_Response response;
    client_.del(request, response);
    // Clearing the id makes connected() false, without which create_session() would return at once
    // and keep the expired session.
    session_id_.clear();
    client_.set_header(SESSION_HEADER, nullptr);
  }
  return true;
}

// The delete must come first, since create_session() does nothing while an id is held. Its result
// does not matter: what counts is whether a new session can be opened.
bool Automation_RESTful_Client::recreate_session()
{
  delete_session();
  return create_session();
}

bool Automation_RESTful_Client::get(const char *path, json_spirit::Value &answer)
{
  HTTP_Request request(HTTP_METHOD_GET, path, true);
  return send_request(request, &answer);
}

bool Automation_RESTful_Client::post(const char *path, const json_spirit::Value &body,
                                     json_spirit::Value &answer)
{
  HTTP_Request request(HTTP_METHOD_POST, path, false);
  return post(request, body, answer);
}

bool Automation_RESTful_Client::post(HTTP_Request &request, const json_spirit::Value &body,
                                     json_spirit::Value &answer)
{
  return send_request(request, &body, &answer);
}

bool Automation_RESTful_Client::send_request(HTTP_Request &request, const json_spirit::Value *body,
                                             json_spirit::Value *answer)
{
  HTTP_Response response;
  return send_request(request, response, body, answer, true);
}

bool Automation_RESTful_Client::send_request(HTTP_Request &request, json_spirit::Value *answer)
{
  HTTP_Response response;
  return send_request(request, response, nullptr, answer, true);
}

// Sends the request and, on a 401 with auto_retry set, renews the session and sends the same
// request once more. A second 401 falls through to the error log, so a server that keeps refusing
// cannot cause a loop. The shorter overloads pass true, which gives each request its own renewal.
bool Automation_RESTful_Client::send_request(HTTP_Request &request, HTTP_Response &response,
                                             const json_spirit::Value *body,
                                             json_spirit::Value *answer, bool auto_retry)
{
  // A renewal that failed leaves the client disconnected, and nothing past this check runs to log
  // in again; later requests end here and the caller needs a new client.
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  if (send_request_i(request, response, body, answer))
    return true;
  if (response.status() == 401 && auto_retry)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VMware Automation session may have expired, reconnecting ...\n")));
    // No request error is logged on this return, as create_session() has already logged why the
    // login failed.
    if (!recreate_session())
      return false;
    if (send_request_i(request, response, body, answer))
      return true;
  }
  // Reached by a first failure other than 401 and by a failed second attempt; response then
  // describes the last attempt. The JSON_Dump temporary lives to the end of the full expression,
  // so its c_str() stays valid during the call.
  ACE_ERROR((LM_ERROR,
             ACE_TEXT("VMware request '%C %C' returns error, http status = %d, response body: %C.\n"),
             http_method_string(request.method()), request.uri().c_str(), response.status(),
             answer != nullptr ? JSON_Dump(*answer, false).c_str() : "null"));
  return false;
}

// Makes a single attempt, choosing the client call by the request's method. A GET ignores body.
// DELETE is not handled here because delete_session() calls client_ directly, which also keeps
// logout from triggering a renewal.
bool Automation_RESTful_Client::send_request_i(HTTP_Request &request, HTTP_Response &response,
                                               const json_spirit::Value *body,
                                               json_spirit::Value *answer)
{
  switch (request.method())
  {
  case HTTP_METHOD_GET:
    return client_.get(request, response, answer);
  case HTTP_METHOD_POST:
    return client_.post(request, body, response, answer);
  default:
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unsupported HTTP method '%C' for VMware Automation RESTful API.\n"),
               http_method_string(request.method())));
    return false;
  }
}

bool Automation_RESTful_Client::post_action(const std::string &path, const std::string &query,
                                            const json_spirit::Value &body, json_spirit::Value &answer)
{
  HTTP_Request request(HTTP_METHOD_POST, path.c_str(), true);
  request.query_string() = query;
  return post(request, body, answer);
}

// Takes a pointer to a virtual member, so the call runs the override of whichever helper the
// constructor chose. Callers test connected() first, which also covers url_helper_: an id is
// stored only after create_session() has found the helper non-null.
bool Automation_RESTful_Client::post_association_action(bool (URL_Helper::*build_query)(std::string &) const,
                                                        const json_spirit::Value &body, const std::string &what,
                                                        const std::string &sent_what, json_spirit::Value &answer)
{
  std::string query;
  if (!((*url_helper_).*build_query)(query))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to %C, build query string error.\n"), what.c_str()));
    return false;
  }
  if (!post_action(url_helper_->url(URL_Helper::URL_ASSOCIATION), query, body, answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to %C, send request error.\n"), sent_what.c_str()));
    return false;
  }
  return true;
}

// Fetches the ids with one GET, then with_detail adds one GET per category: 40 categories take 41
// requests. Failed detail reads do not change the result, so true can come with records that have
// only their id.
bool Automation_RESTful_Client::list_category(std::vector<Category> &categories, bool with_detail)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  json_spirit::Value answer;
  if (!get(url_helper_->url(URL_Helper::URL_CATEGORY_LIST), answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list category.\n")));
    return false;
  }
  if (!url_helper_->parse_category_list(answer, categories))
    return false;
  if (with_detail)
    read_details(categories, URL_Helper::URL_CATEGORY, "category", &URL_Helper::parse_category_info);
  return true;
}

// Parse is a template parameter because the two parsers passed in differ in type:
// parse_category_info is const and parse_tag_info is not. The loop covers the whole vector,
// including records that were in it before the listing.
template <class Record, class Parse>
void Automation_RESTful_Client::read_details(std::vector<Record> &records, int url_index, const char *what,
                                             Parse parse)
{
  for (Record &record : records)
  {
    json_spirit::Value detail;
    // For id "x" in the category table entry this is "/rest/com/vmware/cis/tagging/category/id:x"
    // or "/api/cis/tagging/category/x". The named string keeps the characters alive for get().
    std::string const path = url_helper_->url_with_id(url_index, record.id);
    if (!get(path.c_str(), detail))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get %C %C information.\n"), what, record.id.c_str()));
      continue;
    }
    ((*url_helper_).*parse)(detail, record);
  }
}

bool Automation_RESTful_Client::list_all_tag(std::vector<Tag> &tags, bool with_detail)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  json_spirit::Value answer;
  if (!get(url_helper_->url(URL_Helper::URL_TAG_LIST), answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list all tags.\n")));
    return false;
  }
  if (!url_helper_->parse_tag_list(answer, tags))
    return false;
  if (with_detail)
    read_details(tags, URL_Helper::URL_TAG, "tag", &URL_Helper::parse_tag_info);
  return true;
}

bool Automation_RESTful_Client::list_tag(const std::string &category_id, std::vector<Tag> &tags,
                                         bool with_detail)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  ZOLM_RETURN_VAL_IF_EMPTY(category_id, false);
  std::string path;
  std::string query;
  json_spirit::Value body;
  // The helper decides where the category id travels, in the path for "/rest" or in the body for
  // "/api", so this method must use path, query and body together as they were filled.
  if (!url_helper_->build_list_tag_req(category_id, path, query, body))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list category %C's tag, build request error.\n"),
               category_id.c_str()));
    return false;
  }
  json_spirit::Value answer;
  if (!post_action(path, query, body, answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list category %C's tag, send request error.\n"),
               category_id.c_str()));
    return false;
  }
  if (!url_helper_->parse_tag_list(answer, tags))
    return false;
  if (with_detail)
    read_details(tags, URL_Helper::URL_TAG, "tag", &URL_Helper::parse_tag_info);
  return true;
}

bool Automation_RESTful_Client::list_tag_association(const std::string &tag_id,
                                                     std::vector<Tag_Association> &associations)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  ZOLM_RETURN_VAL_IF_EMPTY(tag_id, false);
  std::string path;
  std::string query;
  if (!url_helper_->build_list_association_req(tag_id, path, query))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list tag %C's association, build request error.\n"),
               tag_id.c_str()));
    return false;
  }
  json_spirit::Value answer;
  // The tag id is already in the path and the action in the query, so a null Value stands in for
  // the body.
  if (!post_action(path, query, json_spirit::Value(), answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list tag %C's association, send request error.\n"),
               tag_id.c_str()));
    return false;
  }
  return url_helper_->parse_tag_association(answer, associations);
}

bool Automation_RESTful_Client::list_tags_association(const std::vector<std::string> &tag_ids,
                                                      std::vector<Tag_Association> &associations)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  // Tested after connected(), so an empty list still gives false on a client without a session;
  // add_tags() tests in the opposite order.
  if (tag_ids.empty())
    return true;
  json_spirit::Object body;
  body["tag_ids"] = id_array(tag_ids);
  json_spirit::Value answer;
  // Parsing runs only if the request succeeded. The count appears in the later message alone: for
  // 3 ids a send failure reads "Failed to list 3 tags association, send request error."
  return post_association_action(&URL_Helper::build_list_tags_association_query, body, "list tags association",
                                 "list " + std::to_string(tag_ids.size()) + " tags association", answer) &&
         url_helper_->parse_tags_association(answer, associations);
}

bool Automation_RESTful_Client::get_tags(const std::string &type, const std::string &moid,
                                         std::vector<Tag> &tags)
{
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  ZOLM_RETURN_VAL_IF_EMPTY(type, false);
  ZOLM_RETURN_VAL_IF_EMPTY(moid, false);
  json_spirit::Object body;
  body["object_id"] = object_id(type, moid);
  json_spirit::Value answer;
  std::string const what = "get object " + moid + "'s tag";
  return post_association_action(&URL_Helper::build_get_tags_query, body, what, what, answer) &&
         url_helper_->parse_tag_list(answer, tags);
}

bool Automation_RESTful_Client::add_tags(const std::string &type, const std::string &moid,
                                         const std::vector<std::string> &tag_ids)
{
  // Comes before the session check, so having nothing to attach succeeds even on a disconnected
  // client.
  if (tag_ids.empty())
    return true;
  ZOLM_RETURN_VAL_IF_FALSE(connected(), false);
  ZOLM_RETURN_VAL_IF_EMPTY(type, false);
  ZOLM_RETURN_VAL_IF_EMPTY(moid, false);
  json_spirit::Object body;
  body["object_id"] = object_id(type, moid);
  body["tag_ids"] = id_array(tag_ids);
  json_spirit::Value answer;
  std::string const what = "add tags to object " + moid;
  if (!post_association_action(&URL_Helper::build_add_tags_query, body, what, what, answer))
    return false;
  // The batch answers 200 even when some tags were not attached; it says so
  // in "success" (inside "value" in the "/rest" form).
  const json_spirit::Value *result = V1_URL_Helper::get_value(answer);
  // An "/api" answer such as {"success": false} has no "value" member and is read directly, while
  // {"value": {"success": false}} has been unwrapped by the call above. Both forms thus share the
  // check below.
  if (result == nullptr)
    result = &answer;
  if (result->type() == json_spirit::obj_type)
  {
    const json_spirit::Value *success = json_spirit::object_get_value(result->get_obj(), "success");
    // Only an explicit boolean false counts as failure. An answer that is no object, or whose
    // "success" is missing or not a boolean, is taken as success on the strength of the HTTP
    // result.
    if (success != nullptr && success->type() == json_spirit::bool_type && !success->get_bool())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add tags to object %C: %C.\n"), moid.c_str(),
                 JSON_Dump(*result, false).c_str()));
      return false;
    }
  }
  return true;
}
