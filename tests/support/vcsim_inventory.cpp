/*
 * Talks JSON to the simulator's control port to list its inventory and to edit it. Both public
 * functions go through one helper that opens a new HTTP session for each request, so the simulator
 * must already have named its control port.
 */
#include "support/vcsim_inventory.h"

#include "support/json_member.h"

#include "http/http_defs.h"
#include "http/json_restful_client.h"

namespace
{
  bool control(Vcsim_Process &sim, int method, const std::string &path, const json_spirit::Value *body,
               json_spirit::Value &answer)
  {
    // A large inventory takes a while to write out.
    HTTP_Session_var session = HTTP_Session_Factory::create("127.0.0.1", static_cast<uint16_t>(sim.control_port()),
                                                            false, nullptr, 1, nullptr, false, 10, 120, 120, 0);
    if (!session)
      return false;
    JSON_RESTful_Client client(true);
    client.reset(session);
    HTTP_Request request(method, ("/kestrum-test/" + path).c_str(), true);
    CGI_Response response(1);
    // Only a POST sends the body; a GET ignores it.
    if (method == HTTP_METHOD_POST)
      return client.post(request, body, response, &answer);
    return client.get(request, response, &answer);
  }
}

namespace vcsim_inventory
{
  std::map<std::string, json_spirit::Object> entities(Vcsim_Process &sim)
  {
    std::map<std::string, json_spirit::Object> all;
    json_spirit::Value answer;
    if (!control(sim, HTTP_METHOD_GET, "inventory", nullptr, answer) || answer.type() != json_spirit::array_type)
      return all;
    for (const json_spirit::Value &entity : answer.get_array())
    {
      // Entries that are not objects are skipped, and a moid seen twice keeps the later entry.
      if (entity.type() == json_spirit::obj_type)
        all[json_test::member(entity, "moid").get_str()] = entity.get_obj();
    }
    return all;
  }

  json_spirit::Array edit(Vcsim_Process &sim, const json_spirit::Array &edits, std::string *error)
  {
    json_spirit::Value const body(edits);
    json_spirit::Value answer;
    bool const done = control(sim, HTTP_METHOD_POST, "inventory-edit", &body, answer);
    // An empty array can mean success or failure. `error` is written only on failure, so a caller
    // that needs to tell them apart passes an empty string and checks it afterwards.
    if (done && answer.type() == json_spirit::array_type)
      return answer.get_array();
    if (error != nullptr)
    {
      const json_spirit::Value &reason = json_test::member(answer, "error");
      *error = reason.type() == json_spirit::str_type ? reason.get_str() : "the control failed";
    }
    return json_spirit::Array();
  }
}
