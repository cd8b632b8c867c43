/*
 * Creates, reads and deletes records of REST collections through the process's shared client. The
 * three functions follow one course: get the client from upstream, run one Catalog_Exchange, log a
 * failure with its path. upstream logs its own failure, so the callers just return false when it
 * gives null.
 */
#include "catalog/catalog_records.h"

#include "catalog/catalog_exchange.h"
#include "http/http_defs.h"
#include "http/upstream_json_restful_client.h"

#include <ace/Log_Msg.h>

namespace
{
  JSON_RESTful_Client *upstream(const std::string &path)
  {
    Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
    if (client == nullptr || !client->opened())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reach %C: the process has no client to the backup server\n"),
                 path.c_str()));
      return nullptr;
    }
    return client;
  }

  // The first element of {"rows": [...]} or of an array.
  bool first_row(const json_spirit::Value &answer, json_spirit::Value &row)
  {
    // Stays null for an answer that is neither an array nor an object, which counts as no row.
    const json_spirit::Array *rows = nullptr;
    if (answer.type() == json_spirit::array_type)
      rows = &answer.get_array();
    else if (answer.type() == json_spirit::obj_type)
      rows = json_spirit::object_get_array(answer.get_obj(), "rows");
    if (rows == nullptr || rows->empty())
      return false;
    // rows points into the caller's answer, so the row is copied out.
    row = rows->front();
    return true;
  }
}

bool write_catalog(const std::string &path, const json_spirit::Object &record, int, int max_seconds_retry,
                   json_spirit::Value *answer)
{
  JSON_RESTful_Client *client = upstream(path);
  if (client == nullptr)
    return false;
  Catalog_Exchange exchange;
  json_spirit::Value const body(record);
  if (!exchange.run(*client, HTTP_METHOD_POST, path, &body, answer, max_seconds_retry))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write catalog %C: %C\n"), path.c_str(), exchange.error.c_str()));
    return false;
  }
  return true;
}

bool read_first_catalog(const std::string &path, json_spirit::Value &value, int, int max_seconds_retry)
{
  JSON_RESTful_Client *client = upstream(path);
  if (client == nullptr)
    return false;
  Catalog_Exchange exchange;
  json_spirit::Value answer;
  if (!exchange.run(*client, HTTP_METHOD_GET, path, nullptr, &answer, max_seconds_retry))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read catalog %C: %C\n"), path.c_str(), exchange.error.c_str()));
    return false;
  }
  // A request that succeeds without any row is still a failure here, and value keeps what it held.
  if (!first_row(answer, value))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read catalog %C: no record found\n"), path.c_str()));
    return false;
  }
  return true;
}

bool delete_catalog(const std::string &path, int, int max_seconds_retry)
{
  JSON_RESTful_Client *client = upstream(path);
  if (client == nullptr)
    return false;
  // Must be new for each delete, since the 404 test below relies on its attempts. A lost answer
  // followed by a 404 gives attempts 2 and succeeds; a 404 at the first try gives 1 and is logged
  // as a failure.
  Catalog_Exchange exchange;
  if (exchange.run(*client, HTTP_METHOD_DELETE, path, nullptr, nullptr, max_seconds_retry))
    return true;
  // The first try may have deleted it and lost only its answer.
  if (exchange.status == 404 && exchange.attempts > 1)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete catalog %C: %C\n"), path.c_str(), exchange.error.c_str()));
  return false;
}
