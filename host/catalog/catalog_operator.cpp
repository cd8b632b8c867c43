/*
 * Queries catalogue views and stores backup sets over HTTP, through the client given at
 * construction. Both calls build a path and a JSON body, hand them to a new Catalog_Exchange that
 * does the retries, and keep the failure text in error_, which a success clears. The client is
 * only borrowed, so it must stay alive while calls are made.
 */
#include "catalog/catalog_operator.h"

#include "catalog/catalog_exchange.h"
#include "http/http_defs.h"
#include "http/upstream_json_restful_client.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>

namespace
{
  // Module and view names become path segments.
  bool is_plain_name(const std::string &name)
  {
    // The empty check is needed because all_of is true for an empty range; the unsigned char
    // parameter keeps isalnum defined for bytes above 127. base_catalog passes, a/b does not.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '-';
    });
  }
}

Catalog_Operator::Catalog_Operator(int, int max_seconds_retry)
  : client_(Upstream_JSON_RESTful_Client::instance()), max_seconds_retry_(max_seconds_retry)
{
}

Catalog_Operator::Catalog_Operator(JSON_RESTful_Client *client, int max_seconds_retry)
  : client_(client), max_seconds_retry_(max_seconds_retry)
{
}

Catalog_Operator::~Catalog_Operator() = default;

bool Catalog_Operator::get_view(const std::string &module, const std::string &view,
                                const json_spirit::Object &filter, json_spirit::Value &value)
{
  if (!is_plain_name(module) || !is_plain_name(view))
  {
    error_ = "the module and view names must be letters, digits, '_' or '-'";
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query catalog view '%C' of module '%C': %C\n"), view.c_str(),
               module.c_str(), error_.c_str()));
    return false;
  }
  if (client_ == nullptr)
  {
    error_ = "no client to the backup server";
    return false;
  }
  Catalog_Exchange exchange;
  json_spirit::Value const body(filter);
  json_spirit::Value answer;
  if (!exchange.run(*client_, HTTP_METHOD_POST, "/q4/r/catalog/views/" + module + "/" + view, &body, &answer,
                    max_seconds_retry_) ||
      (answer.type() != json_spirit::obj_type && answer.type() != json_spirit::array_type))
  {
    // run leaves its error empty only on success, so an empty text here means that the request
    // went through but the answer had the wrong kind.
    error_ = exchange.error.empty() ? "the answer is neither an object nor an array" : exchange.error;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query catalog view '%C' of module '%C': %C\n"), view.c_str(),
               module.c_str(), error_.c_str()));
    return false;
  }
  // Written only on success; a failed query leaves the caller's value as it was.
  value = answer;
  error_.clear();
  return true;
}

bool Catalog_Operator::commit(const Backup_Set &set, bool overwrite)
{
  if (client_ == nullptr)
  {
    error_ = "no client to the backup server";
    return false;
  }
  Catalog_Exchange exchange;
  json_spirit::Value const body(set.dump());
  std::string const path = std::string("/q4/r/catalog/sets?overwrite=") + (overwrite ? "1" : "0");
  if (!exchange.run(*client_, HTTP_METHOD_POST, path, &body, nullptr, max_seconds_retry_))
  {
    error_ = exchange.error;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to commit backup set %C: %C\n"), set.uuid.c_str(), error_.c_str()));
    return false;
  }
  error_.clear();
  return true;
}
