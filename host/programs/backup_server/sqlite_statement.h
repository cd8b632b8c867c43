/*
 * Wraps one SQLite statement from preparation to finalisation: values are bound by position from
 * 1, step() runs it, and columns, counted from 0, are read after a step() that gave SQLITE_ROW.
 */
#ifndef BACKUP_SERVER_SQLITE_STATEMENT_H
#define BACKUP_SERVER_SQLITE_STATEMENT_H

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

// A prepared statement, finalised with its scope.
class Statement
{
public:
  Statement(sqlite3 *db, const char *sql)
  {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
    {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalise the same handle twice.
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  Statement &bind(int index, const std::string &text)
  {
    // SQLite takes its own copy, so a temporary string may be bound.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement &bind(int index, int number)
  {
    sqlite3_bind_int(stmt_, index, number);
    return *this;
  }
  Statement &bind(int index, int64_t number)
  {
    sqlite3_bind_int64(stmt_, index, number);
    return *this;
  }

  // After a failed prepare this gives SQLITE_ERROR, without calling SQLite.
  int step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // False also when a row came back.
  bool done() { return step() == SQLITE_DONE; }

  std::string text(int column) const
  {
    // The length is asked after the conversion to text, so it counts that text's bytes; SQL NULL
    // becomes "".
    const unsigned char *p = sqlite3_column_text(stmt_, column);
    return p != nullptr ? std::string(reinterpret_cast<const char *>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                        : std::string();
  }
  int number(int column) const { return sqlite3_column_int(stmt_, column); }
  int64_t number64(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
  sqlite3_stmt *stmt_ = nullptr;
};

#endif
