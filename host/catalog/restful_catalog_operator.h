#ifndef HOST_CATALOG_RESTFUL_CATALOG_OPERATOR_H
#define HOST_CATALOG_RESTFUL_CATALOG_OPERATOR_H

#include "catalog/catalog_operator.h"

#include <cstdint>
#include <memory>
#include <string>

class JSON_RESTful_Client;

// The catalogue reached at a given address, as a servant does with the
// backup server's address and access key from its request.
class RESTful_Catalog_Operator : public Catalog_Operator
{
public:
  // timeout_seconds: bound on connecting and on each wait for an answer
  // (-1: 120); max_seconds_retry as for Catalog_Operator. A session that
  // cannot be made (https without usable certificates) fails every call.
  RESTful_Catalog_Operator(const std::string &host, uint16_t port, bool ssl, const std::string &access_key,
                           int timeout_seconds = -1, int max_seconds_retry = -1);
  ~RESTful_Catalog_Operator() override;

private:
  RESTful_Catalog_Operator(std::unique_ptr<JSON_RESTful_Client> client, int max_seconds_retry);

  std::unique_ptr<JSON_RESTful_Client> own_client_;
};

#endif
