#ifndef HOST_CATALOG_CATALOG_EXCHANGE_H
#define HOST_CATALOG_CATALOG_EXCHANGE_H

#include "http/json_restful_client.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

// One request of the catalogue library to the backup server, sent again
// after failures worth another try (no answer, or the server's 5xx) while
// max_seconds_retry allows (-1 or 0: once), waiting 1, 2, 4 ... up to 10
// seconds between tries.
struct Catalog_Exchange
{
  int status = 0;   // HTTP status of the last answer; 0 when none came
  int attempts = 0; // requests sent
  std::string error;

  // path may carry its query after '?'. True for a 2xx answer.
  bool run(JSON_RESTful_Client &client, int method, const std::string &path, const json_spirit::Value *body,
           json_spirit::Value *answer, int max_seconds_retry);
};

#endif
