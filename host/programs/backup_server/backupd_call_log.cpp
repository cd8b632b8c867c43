#include "backupd_call_log.h"
#include "backupd_replies.h"
#include "sqlite_statement.h"

#include <cstdlib>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

Backupd_Call_Log::Backupd_Call_Log(Backupd_Store &store) : store_(store)
{
}

bool Backupd_Call_Log::ensure_tables()
{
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
  if (request.path.compare(0, 13, "/q4/channels/") == 0 || request.path.compare(0, 9, "/q4/test/") == 0 ||
      !ensure_tables())
    return;
  Object query;
  for (const auto &item : request.query)
    query[item.first] = Value(item.second);
  // Bodies are kept for the record only as far as a test needs to read them.
  std::string const body = request.body.substr(0, 4096);
  store_.transaction([&](sqlite3 *db) {
    Statement s(db, "INSERT INTO calls (method, path, query, body, status) VALUES (?, ?, ?, ?, ?)");
    return s &&
           s.bind(1, request.method).bind(2, request.path).bind(3, json_spirit::write_string(Value(query)))
             .bind(4, body).bind(5, response.status).done();
  });
}

void Backupd_Call_Log::list(const Http_Request &request, Http_Response &response)
{
  if (!ensure_tables())
    return reply_error(response, 500, "Failed to open the call log");
  auto prefix = request.query.find("prefix");
  auto after = request.query.find("after");
  std::string const wanted = prefix != request.query.end() ? prefix->second : std::string();
  int64_t const from = after != request.query.end() ? std::atoll(after->second.c_str()) : 0;
  Array rows;
  bool const read = store_.transaction([&](sqlite3 *db) {
    Statement s(db, "SELECT seq, method, path, query, body, status FROM calls"
                    " WHERE seq > ? AND substr(path, 1, length(?)) = ? ORDER BY seq");
    if (!s)
      return false;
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
    return rc == SQLITE_DONE;
  });
  if (!read)
    return reply_error(response, 500, "Failed to read the call log");
  reply_rows(response, std::move(rows));
}
