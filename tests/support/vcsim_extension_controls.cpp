/*
 * Drives the simulator in two ways. The functions of vcsim_controls each send it one request on
 * its control port and turn the answer into a bool, a number or a collection.
 * Tagging_Fixture_Writer logs in to the REST API instead and keeps that session for its lifetime,
 * sending its requests through one client. Its calls build on each other: create_category returns
 * the id that create_tag needs, and create_tag the id that attach needs.
 */
#include "support/vcsim_extension_controls.h"

#include "support/json_member.h"

#include "http/base64.h"
#include "http/http_defs.h"
#include "http/json_restful_client.h"
#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"

#include "json_spirit/json_spirit_reader.h"

namespace
{
// A control request over plain HTTP to the simulator's control port.
bool control(Vcsim_Process &sim, int method, const std::string &path_and_query,
             json_spirit::Value &answer)
{
  HTTP_Session_var session = HTTP_Session_Factory::create("127.0.0.1", static_cast<uint16_t>(sim.control_port()),
                                                          false, nullptr, 1, nullptr, false, 10, 30, 30, 0);
  if (!session)
    return false;
  JSON_RESTful_Client client(true);
  client.reset(session);
  // Callers pass path and query as one string, which is split here because the request takes them
  // apart: "folder-fail?method=M&count=2" becomes the path "/kestrum-test/folder-fail" and the
  // query "method=M&count=2". Nothing is escaped on the way, so values must not contain characters
  // that mean something in a query, such as "&".
  std::string path = "/kestrum-test/" + path_and_query;
  std::string query;
  size_t const question = path.find('?');
  if (question != std::string::npos)
  {
    query = path.substr(question + 1);
    path.erase(question);
  }
  HTTP_Request request(method, path.c_str(), true);
  request.query_string() = query;
  CGI_Response response(1);
  // A POST has its arguments in the query and no body; every other method is sent as a GET.
  if (method == HTTP_METHOD_POST)
    return client.post(request, nullptr, response, &answer);
  return client.get(request, response, &answer);
}
}

namespace vcsim_controls
{
  bool use_nfs_server_of(Vcsim_Process &sim, Backup_Server_Process &server)
  {
    json_spirit::Value info;
    // The backup server is asked for its two NFS ports first; without a 200 from it the simulator
    // is not contacted.
    if (server.request("GET", "/q4/r/v2/nfs/server", nullptr, &info) != 200)
      return false;
    json_spirit::Value answer;
    return control(sim, HTTP_METHOD_POST,
                   "nfs-server?nfs_port=" + std::to_string(json_test::member(info, "nfs_port").get_int()) +
                       "&mount_port=" + std::to_string(json_test::member(info, "mount_port").get_int()),
                   answer);
  }

  bool folder_fail(Vcsim_Process &sim, const std::string &method, int count,
                   const std::string &kind, int status)
  {
    json_spirit::Value answer;
    std::string query = "folder-fail?method=" + method + "&count=" + std::to_string(count) +
                        "&kind=" + kind;
    // Status 0 leaves the parameter out of the request instead of sending "status=0".
    if (status != 0)
      query += "&status=" + std::to_string(status);
    return control(sim, HTTP_METHOD_POST, query, answer);
  }

  // An empty map stands for a failed request as well as for an answer without counts.
  std::map<std::string, int> folder_calls(Vcsim_Process &sim)
  {
    std::map<std::string, int> calls;
    json_spirit::Value answer;
    if (!control(sim, HTTP_METHOD_GET, "folder-calls", answer) || answer.type() != json_spirit::obj_type)
      return calls;
    for (const auto &member : answer.get_obj())
    {
      // get_int needs an integer, so members of other types are passed over.
      if (member.second.type() == json_spirit::int_type)
        calls[member.first] = member.second.get_int();
    }
    return calls;
  }

  bool hold_tasks(Vcsim_Process &sim, const std::string &method, int count, int milliseconds)
  {
    json_spirit::Value answer;
    // Method "M", count 2 and 500 milliseconds are sent as "hold-tasks?method=M&count=2&ms=500".
    return control(sim, HTTP_METHOD_POST,
                   "hold-tasks?method=" + method + "&count=" + std::to_string(count) +
                     "&ms=" + std::to_string(milliseconds),
                   answer);
  }

  bool silence_after(Vcsim_Process &sim, const std::string &method, int count)
  {
    json_spirit::Value answer;
    return control(sim, HTTP_METHOD_POST, "silence-after?method=" + method + "&count=" + std::to_string(count),
                   answer);
  }

  bool drop_sessions_after(Vcsim_Process &sim, const std::string &method, int count)
  {
    json_spirit::Value answer;
    return control(sim, HTTP_METHOD_POST,
                   "drop-sessions-after?method=" + method + "&count=" + std::to_string(count), answer);
  }

  bool lose_tasks(Vcsim_Process &sim, const std::string &method, int count, const std::string &what)
  {
    json_spirit::Value answer;
    return control(sim, HTTP_METHOD_POST,
                   "lose-tasks?method=" + method + "&count=" + std::to_string(count) + "&what=" + what, answer);
  }

  // An empty array stands for a failed request or an answer of another type, as well as for an
  // empty list.
  json_spirit::Array tagging_requests(Vcsim_Process &sim)
  {
    json_spirit::Value answer;
    if (!control(sim, HTTP_METHOD_GET, "tagging-requests", answer) ||
        answer.type() != json_spirit::array_type)
      return json_spirit::Array();
    return answer.get_array();
  }

  bool tagging_reset_requests(Vcsim_Process &sim)
  {
    json_spirit::Value answer;
    return control(sim, HTTP_METHOD_POST, "tagging-reset-requests", answer);
  }

  // 0 means that the request worked and dropped nothing. A failed request or an answer that is no
  // object gives -1, which is also the fallback for "dropped".
  int tagging_drop_sessions(Vcsim_Process &sim)
  {
    json_spirit::Value answer;
    if (!control(sim, HTTP_METHOD_POST, "tagging-drop-sessions", answer) ||
        answer.type() != json_spirit::obj_type)
      return -1;
    return json_spirit::object_get_int(answer.get_obj(), "dropped", -1);
  }

  bool tagging_fail(Vcsim_Process &sim, int count, int status)
  {
    json_spirit::Value answer;
    // Unlike in folder_fail, the status is sent even when it is 0.
    return control(sim, HTTP_METHOD_POST,
                   "tagging-fail?count=" + std::to_string(count) + "&status=" + std::to_string(status),
                   answer);
  }
}

Tagging_Fixture_Writer::Tagging_Fixture_Writer(Vcsim_Process &sim) : sim_(sim), client_(nullptr)
{
  // Registered before the session below is opened, so that the expected certificate is known by
  // the time a TLS connection is made.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                  sim.thumbprint());
  VMware_Login login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                     sim.password().c_str(), sim.ssl(), 6);
  HTTP_Session_var session = open_vsphere_http_session(login);
  // Without a session client_ stays null; send() then returns false, and the destructor has
  // nothing to end or delete.
  if (!session)
    return;
  JSON_RESTful_Client *client = new JSON_RESTful_Client(true);
  client->reset(session);
  client->set_header(HTTP_HEAD_CONTENT_TYPE, "application/json");
  // Stored before the login, so that the destructor deletes the client even when the login fails.
  client_ = client;
  HTTP_Request request(HTTP_METHOD_POST, "/rest/com/vmware/cis/session", true);
  // Basic authentication takes "user:password" in Base64. Only this one request carries it; the
  // session id identifies the later ones.
  std::string const pair = sim.username() + ":" + sim.password();
  request.headers().put(HTTP_HEAD_AUTHORIZATION,
                        ("Basic " + Base64_Encoder(pair.data(), pair.size(), false).str()).c_str(), true);
  CGI_Response response(1);
  json_spirit::Value answer;
  if (client->post(request, nullptr, response, &answer) && answer.type() == json_spirit::obj_type)
  {
    // An answer {"value": "S"} makes S the session id. Its header is set on the client rather than
    // on one request, so that it is there for later calls of send() and for the destructor's
    // DELETE.
    const std::string *id = json_spirit::object_get_str(answer.get_obj(), "value");
    if (id != nullptr)
    {
      session_id_ = *id;
      client->set_header("vmware-api-session-id", session_id_.c_str());
    }
  }
}

Tagging_Fixture_Writer::~Tagging_Fixture_Writer()
{
  JSON_RESTful_Client *client = static_cast<JSON_RESTful_Client *>(client_);
  // The session has to be ended before the client is deleted, since the client holds the id that
  // names it. The outcome is not looked at: a destructor has no way to return it.
  if (client != nullptr && ok())
  {
    HTTP_Request request(HTTP_METHOD_DELETE, "/rest/com/vmware/cis/session", true);
    CGI_Response response(1);
    client->del(request, response);
  }
  delete client;
}

// Returns false before anything is sent when there is no client or ok() is false. The path may
// carry a query, as attach's does: "?~action=attach" is cut off and becomes the query
// "~action=attach". A null body is for requests that have none, such as delete_category's.
bool Tagging_Fixture_Writer::send(int method, const std::string &path, const json_spirit::Value *body,
                                  json_spirit::Value *answer)
{
  JSON_RESTful_Client *client = static_cast<JSON_RESTful_Client *>(client_);
  if (client == nullptr || !ok())
    return false;
  std::string bare = path;
  std::string query;
  size_t const question = bare.find('?');
  if (question != std::string::npos)
  {
    query = bare.substr(question + 1);
    bare.erase(question);
  }
  HTTP_Request request(method, bare.c_str(), true);
  request.query_string() = query;
  CGI_Response response(1);
  return client->send(request, body, response, answer);
}

// Returns the new category's id, or an empty string when the request failed or its answer had no
// "value" to take the id from.
std::string Tagging_Fixture_Writer::create_category(const std::string &name, const std::string &description,
                                                    const std::string &cardinality)
{
  json_spirit::Object spec;
  spec["name"] = name;
  spec["description"] = description;
  spec["cardinality"] = cardinality;
  // Sent as an explicit empty array: the category is created without naming object types.
  spec["associable_types"] = json_spirit::Array();
  json_spirit::Object body;
  body["create_spec"] = spec;
  json_spirit::Value const value(body);
  json_spirit::Value answer;
  if (!send(HTTP_METHOD_POST, "/rest/com/vmware/cis/tagging/category", &value, &answer) ||
      answer.type() != json_spirit::obj_type)
    return std::string();
  const std::string *id = json_spirit::object_get_str(answer.get_obj(), "value");
  return id != nullptr ? *id : std::string();
}

// category_id is the id that create_category returned, not the category's name. An empty one means
// that call failed, so check it before coming here. Failure is reported in the same way, as an
// empty string.
std::string Tagging_Fixture_Writer::create_tag(const std::string &category_id, const std::string &name,
                                               const std::string &description)
{
  json_spirit::Object spec;
  spec["name"] = name;
  spec["description"] = description;
  spec["category_id"] = category_id;
  json_spirit::Object body;
  body["create_spec"] = spec;
  json_spirit::Value const value(body);
  json_spirit::Value answer;
  if (!send(HTTP_METHOD_POST, "/rest/com/vmware/cis/tagging/tag", &value, &answer) ||
      answer.type() != json_spirit::obj_type)
    return std::string();
  const std::string *id = json_spirit::object_get_str(answer.get_obj(), "value");
  return id != nullptr ? *id : std::string();
}

// The object is named by its id and type together: moid "vm-12" and type "VirtualMachine" give the
// body {"object_id": {"id": "vm-12", "type": "VirtualMachine"}}. The tag goes into the path and
// the action into the query. The result is that of send(); the content of the answer is not
// examined.
bool Tagging_Fixture_Writer::attach(const std::string &tag_id, const std::string &type,
                                    const std::string &moid)
{
  json_spirit::Object object;
  object["id"] = moid;
  object["type"] = type;
  json_spirit::Object body;
  body["object_id"] = object;
  json_spirit::Value const value(body);
  json_spirit::Value answer;
  return send(HTTP_METHOD_POST,
              "/rest/com/vmware/cis/tagging/tag-association/id:" + tag_id + "?~action=attach", &value,
              &answer);
}

// Takes the id from create_category. As in attach, only the success of the request is reported.
bool Tagging_Fixture_Writer::delete_category(const std::string &id)
{
  json_spirit::Value answer;
  return send(HTTP_METHOD_DELETE, "/rest/com/vmware/cis/tagging/category/id:" + id, nullptr, &answer);
}
