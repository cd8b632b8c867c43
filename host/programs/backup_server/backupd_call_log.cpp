/*
 * Records answered requests in an SQLite table and lists them again by path prefix and sequence
 * number. A request passes the filter on its path, then its query and body lose their secret
 * members before anything is written; the insert and the trimming of old rows share one
 * transaction. The table is dropped at construction and made again by the first record or list
 * that needs it, under a mutex that guards the flag for it.
 */
#include "backupd_call_log.h"
#include "backupd_replies.h"
#include "sqlite_statement.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace
{
  const size_t MAX_RECORDED_BODY = 4096;
  const char WITHHELD[] = "(withheld)";

  // Names under which clients send secrets: "password", "access_key",
  // "password_key", "token", "secret" and their kin.
  bool names_secret(std::string name)
  {
    // Lower-cased first, so "Access_Key" matches by "key". Any name containing one of the words
    // matches, so "keyboard" is withheld as well.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *word : {"pass", "key", "secret", "token", "credential", "auth", "cookie"})
      if (name.find(word) != std::string::npos)
        return true;
    return false;
  }

  // The value with the values of secret members replaced, at any depth.
  void withhold_secrets(Value &value)
  {
    if (value.type() == json_spirit::array_type)
      for (Value &item : value.get_array())
        withhold_secrets(item);
    if (value.type() != json_spirit::obj_type)
      return;
    // A secret member is replaced whole, even when it holds an object or array; the others are
    // searched further down.
    for (auto &member : value.get_obj())
      if (names_secret(member.first))
        member.second = Value(WITHHELD);
      else
        withhold_secrets(member.second);
  }

  // What may be kept of a body: JSON without its secrets, cut to what a
  // test reads; nothing of a body that is not JSON, which could hold
  // anything.
  std::string recordable_body(const std::string &body)
  {
    if (body.empty())
      return body;
    Value value;
    if (!json_spirit::read(body, value))
      return WITHHELD;
    withhold_secrets(value);
    // The cut comes after the secrets are replaced and may fall inside a string or object, so the
    // kept text need not parse as JSON.
    return json_spirit::write_string(value).substr(0, MAX_RECORDED_BODY);
  }
}

Backupd_Call_Log::Backupd_Call_Log(Backupd_Store &store) : store_(store)
{
  // The old rows' pages are overwritten, not only unlinked.
  store_.transaction([](sqlite3 *db) {
    return sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "DROP TABLE IF EXISTS calls", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA secure_delete=OFF", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
}

bool Backupd_Call_Log::ensure_tables()
{
  // The flag stays false when the table cannot be made, so the next call tries again.
  std::lock_guard<std::mutex> guard(mutex_);
  if (!tables_)
    tables_ = store_.transaction([](sqlite3 *db) {
      return sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS calls (seq INTEGER PRIMARY KEY AUTOINCREMENT, method TEXT,"
                          " path TEXT, query TEXT, body TEXT, status INTEGER)",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
    });
  return tables_;
}

void Backupd_Call_Log::record(const Http_Request &request, const Http_Response &response)
{
  // Leaving out the test paths keeps a reading of the log from adding to it. The table is asked
  // for last, so a request that is not recorded does not create it.
  if (!enabled_ || request.path.compare(0, 13, "/q4/channels/") == 0 ||
      request.path.compare(0, 9, "/q4/test/") == 0 || !ensure_tables())
    return;
  Value query = Value(Object());
  for (const auto &item : request.query)
    query.get_obj()[item.first] = Value(item.second);
  withhold_secrets(query);
  std::string const body = recordable_body(request.body);
  store_.transaction([&](sqlite3 *db) {
    Statement s(db, "INSERT INTO calls (method, path, query, body, status) VALUES (?, ?, ?, ?, ?)");
    if (!s || !s.bind(1, request.method).bind(2, request.path).bind(3, json_spirit::write_string(query))
                 .bind(4, body).bind(5, response.status).done())
      return false;
    // The oldest calls go: a test reads what it did just now.
    Statement trim(db, "DELETE FROM calls WHERE seq <= last_insert_rowid() - ?");
    // With 10000 calls kept, inserting seq 10001 deletes seq 1 and leaves 2 to 10001.
    return trim && trim.bind(1, MAX_CALLS).done();
  });
}

void Backupd_Call_Log::list(const Http_Request &request, Http_Response &response)
{
  if (!ensure_tables())
    return reply_error(response, 500, "Failed to open the call log");
  auto prefix = request.query.find("prefix");
  auto after = request.query.find("after");
  // Without a prefix the query compares two empty strings, which matches each path; without
  // "after", or with text that is no number, the list starts from 0, before the first seq.
  std::string const wanted = prefix != request.query.end() ? prefix->second : std::string();
  int64_t const from = after != request.query.end() ? std::atoll(after->second.c_str()) : 0;
  Array rows;
  bool const read = store_.transaction([&](sqlite3 *db) {
    Statement s(db, "SELECT seq, method, path, query, body, status FROM calls"
                    " WHERE seq > ? AND substr(path, 1, length(?)) = ? ORDER BY seq");
    if (!s)
      return false;
    // The prefix is bound twice, for its length and for the comparison. Unlike LIKE, substr gives
    // "%" and "_" no special meaning.
    s.bind(1, from).bind(2, wanted).bind(3, wanted);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
    {
      Object row;
      row["seq"] = Value(static_cast<long long>(s.number64(0)));
      row["method"] = Value(s.text(1));
      row["path"] = Value(s.text(2));
      Value query;
      row["query"] = json_spirit::read(s.text(3), query) ? query : Value(Object());
      row["body"] = Value(s.text(4));
      row["status"] = Value(s.number(5));
      rows.push_back(Value(row));
    }
    // The loop also ends on an error; telling it from the end of the rows keeps a partial list
    // from being sent as a whole one.
    return rc == SQLITE_DONE;
  });
  if (!read)
    return reply_error(response, 500, "Failed to read the call log");
  reply_rows(response, std::move(rows));
}
