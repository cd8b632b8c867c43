/*
 * Gives Catalog_Operator a client of its own instead of the process's shared one. The public
 * constructor has make_client build it with its session and access key, then delegates to the
 * private one, which lends the raw pointer to the base and keeps the ownership.
 */
#include "catalog/restful_catalog_operator.h"

#include "http/backupd_session.h"
#include "http/http_defs.h"
#include "http/json_restful_client.h"

#include <new>

namespace
{
  const int DEFAULT_TIMEOUT_SECONDS = 120;

  std::unique_ptr<JSON_RESTful_Client> make_client(const std::string &host, uint16_t port, bool ssl,
                                                   const std::string &access_key, int timeout_seconds)
  {
    std::unique_ptr<JSON_RESTful_Client> client(new (std::nothrow) JSON_RESTful_Client(true));
    if (!client)
      return client;
    client->streaming(false);
    // 30 stays 30; 0 and -1 both give 120.
    unsigned int const timeout = timeout_seconds > 0 ? timeout_seconds : DEFAULT_TIMEOUT_SECONDS;
    client->reset(make_backupd_session(host, port, ssl, timeout));
    if (!access_key.empty())
      client->set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str());
    return client;
  }
}

RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string &host, uint16_t port, bool ssl,
                                                   const std::string &access_key, int timeout_seconds,
                                                   int max_seconds_retry)
  : RESTful_Catalog_Operator(make_client(host, port, ssl, access_key, timeout_seconds), max_seconds_retry)
{
}

// The base is initialised before own_client_, so get() runs while client still holds the pointer
// that the move then takes over.
RESTful_Catalog_Operator::RESTful_Catalog_Operator(std::unique_ptr<JSON_RESTful_Client> client,
                                                   int max_seconds_retry)
  : Catalog_Operator(client.get(), max_seconds_retry), own_client_(std::move(client))
{
}

RESTful_Catalog_Operator::~RESTful_Catalog_Operator() = default;
