/*
 * Creates, reads, updates and deletes the backup server's instant recovery records over its REST
 * interface, and looks up the storage server behind a pool. A new record goes through
 * write_catalog, and the id in the answer is what the later calls use to address it. Both update
 * functions end in put, which sends a JSON object as the body of a PUT on that id. Failure is
 * reported as a false return.
 */
#include "vmware/websvcs_agent/instant_recovery_catalog.h"

#include "catalog/catalog_records.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/upstream_json_restful_client.h"
#include "utils/pool/pool_info_util.h"
#include "zolm/http_query_string_builder.h"

#include <ace/Log_Msg.h>

#include <iterator>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char CATALOGS_PATH[] = "/q4/r/instant_recovery/catalogs";

  // Yields the query without its leading "?", which callers add between the path and this text. A
  // null uid leaves that parameter out.
  std::string id_query(uint64_t id, const std::string *uid = nullptr)
  {
    std::string query;
    HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> builder(std::back_inserter(query), false);
    builder("id", std::to_string(id).c_str(), true, true, nullptr);
    if (uid != nullptr)
      builder("uid", uid->c_str(), true, true, nullptr);
    return query;
  }

  // False also covers a client that is absent or not opened. Nothing is logged here, so the
  // callers write the message that fits their operation.
  bool put(uint64_t id, const Object &body)
  {
    Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
    if (client == nullptr || !client->opened())
      return false;
    std::string const path = std::string(CATALOGS_PATH) + "?" + id_query(id);
    HTTP_Request request(HTTP_METHOD_PUT, path.c_str());
    CGI_Response response;
    Value const value(body);
    return client->put(request, &value, response);
  }
}

namespace instant_recovery
{
  // Runs opposite to the mount counter, as teardown starts from the last thing built: a completed
  // mount (4) starts at 0, one that stopped after exporting the file system (2) starts at 2, and
  // one that built nothing (0) gives 4.
  int unmount_state_of(State state)
  {
    switch (state)
    {
    case STATE_CREATE_VM: return 0;
    case STATE_MOUNTED_DATASTORE: return 1;
    case STATE_EXPORTED_FS: return 2;
    case STATE_MOUNTED_FS: return 3;
    default: return 4;
    }
  }

  bool write_catalog_record(const Object &record, int max_seconds_retry, uint64_t &id)
  {
    Value answer;
    if (!write_catalog(CATALOGS_PATH, record, -1, max_seconds_retry, &answer))
      return false;
    const Value *got = answer.type() == json_spirit::obj_type ? json_spirit::object_get_value(answer.get_obj(), "id")
                                                              : nullptr;
    // The sign is checked before the cast because -1 would otherwise become a huge unsigned id. On
    // failure the caller's id is left as it was.
    if (got == nullptr || got->type() != json_spirit::int_type || got->get_int64() <= 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The backup server stored the instant recovery catalog without an id.\n")));
      return false;
    }
    id = static_cast<uint64_t>(got->get_int64());
    return true;
  }

  bool update_catalog_record(uint64_t id, const Object &changes)
  {
    if (put(id, changes))
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update instant recovery catalog %Q.\n"), id));
    return false;
  }

  bool get_catalog(uint64_t id, Object &record)
  {
    Value row;
    // The type test runs only after a successful read, and record is assigned only when both pass,
    // so a failure leaves the caller's object unchanged.
    if (!read_first_catalog(std::string(CATALOGS_PATH) + "?" + id_query(id), row, 10, -1) ||
        row.type() != json_spirit::obj_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get instant recovery catalog.\n")));
      return false;
    }
    record = row.get_obj();
    return true;
  }

  bool update_instant_recovery_state(uint64_t id, const std::string &state, const std::string *uid,
                                     const Object *extended_attrs)
  {
    Object body;
    body["state"] = Value(state);
    // A null pointer omits the key from the body, while a pointer to an empty string still sends
    // "uid" with an empty value.
    if (uid != nullptr)
      body["uid"] = Value(*uid);
    if (extended_attrs != nullptr)
      body["extended_attrs"] = Value(*extended_attrs);
    if (put(id, body))
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to update instant recovery state\n")));
    return false;
  }

  bool delete_instant_recovery_catalog(uint64_t id, const std::string &uid)
  {
    return delete_catalog(std::string(CATALOGS_PATH) + "?" + id_query(id, &uid), 10, -1);
  }

  bool get_pool_info(const std::string &pool_uuid, URI &uri)
  {
    Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
    Pool_Info info;
    // The leading :: selects the global function of the same name, which fills info; this one then
    // parses its url.
    if (client == nullptr || !::get_pool_info(*client, pool_uuid, nullptr, info, true, nullptr, 0, -1, true, nullptr,
                                              nullptr, false))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool info of %C\n"), pool_uuid.c_str()));
      return false;
    }
    if (!URI_Parser::parse(info.url, uri))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse url: %C\n"), info.url.c_str()));
      return false;
    }
    return true;
  }
}
