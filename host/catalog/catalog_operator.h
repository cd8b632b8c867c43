#ifndef HOST_CATALOG_CATALOG_OPERATOR_H
#define HOST_CATALOG_CATALOG_OPERATOR_H

#include "catalog/backup_set.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

class JSON_RESTful_Client;

// The catalogue of the backup server as the agent process reaches it:
// through the process's client to the server (Upstream_JSON_RESTful_Client,
// opened with this host's access key when the process starts).
class Catalog_Operator
{
public:
  // timeout_seconds: -1 keeps the client's own time-outs (the process's
  // client always does); max_seconds_retry: how long an exchange that got
  // no answer, or the server's 5xx, is tried again (-1 or 0: not at all).
  Catalog_Operator(int timeout_seconds = -1, int max_seconds_retry = -1);
  virtual ~Catalog_Operator();
  Catalog_Operator(const Catalog_Operator &) = delete;
  Catalog_Operator &operator=(const Catalog_Operator &) = delete;

  // The view of the module with the filter: "base_catalog" answers an array
  // of rows, "restore" and "catalogs" with {"cmode": "rb_orm_rows"} an
  // object whose "rows" is that array. A row is a set's members with its
  // catalogue "id", its "pieces" and its "storages". False, with a log
  // line, when the server gave no such answer.
  bool get_view(const std::string &module, const std::string &view, const json_spirit::Object &filter,
                json_spirit::Value &value);

  // Stores the set with its pieces and storages, all or nothing. A set of
  // the same uuid is replaced when overwrite is true (so a commit sent again
  // never makes a second set); otherwise only the very same set may be
  // stored already. False, with a log line, when it was not stored.
  bool commit(const Backup_Set &set, bool overwrite);

  // The failure of the last call.
  const std::string &error() const { return error_; }

protected:
  // A subclass that reaches the server its own way gives its client here.
  Catalog_Operator(JSON_RESTful_Client *client, int max_seconds_retry);

private:
  JSON_RESTful_Client *client_;
  int max_seconds_retry_;
  std::string error_;
};

#endif
