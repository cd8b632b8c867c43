#ifndef HOST_CATALOG_CATALOG_RECORDS_H
#define HOST_CATALOG_CATALOG_RECORDS_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// Records of the backup server's REST collections ("/q4/r/instant_recovery/
// catalogs", "/q4/r/v2/cdm/copies"), through the process's client to the
// server (Upstream_JSON_RESTful_Client). path may carry a query after '?',
// its values already encoded. timeout_seconds: -1 or a bound the process's
// client keeps its own time-outs for; max_seconds_retry: how long an
// exchange that got no answer, or the server's 5xx, is tried again (-1 or
// 0: once). Each logs its failure and returns false.

// Creates the record; answer (when given) receives the server's answer,
// {"id": n} for an instant-recovery record. A record sent again after a
// lost answer is not stored twice.
bool write_catalog(const std::string &path, const json_spirit::Object &record, int timeout_seconds,
                   int max_seconds_retry, json_spirit::Value *answer = nullptr);

// The first row the query finds ({"rows": [...]} or an array); false when
// there is none.
bool read_first_catalog(const std::string &path, json_spirit::Value &value, int timeout_seconds,
                        int max_seconds_retry);

// Deletes what the query names. A delete sent again after a lost answer
// finds nothing and still succeeds.
bool delete_catalog(const std::string &path, int timeout_seconds, int max_seconds_retry);

#endif
