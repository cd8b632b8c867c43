/*
 * Keeps the backup server's records (resources, pools, filesystems and their snapshots) in one
 * SQLite database. open() comes first: it makes the connection and any missing tables, and the
 * other methods then run prepared statements on that connection. They hold one mutex for the whole
 * call, directly or through transaction(), because sqlite3_changes() and sqlite3_errmsg() report
 * on the connection's latest call and another thread's statement in between would alter the
 * answer. Work that must succeed or fail as a whole goes through transaction().
 */
#include "backupd_store.h"
#include "sqlite_statement.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <cstdio>
#include <memory>

namespace
{
  std::string flags_to_text(const std::vector<std::string> &flags)
  {
    json_spirit::Array array;
    for (const std::string &flag : flags)
      array.push_back(json_spirit::Value(flag));
    return json_spirit::write_string(json_spirit::Value(array));
  }

  // Text that is not a JSON array gives an empty list rather than an error, and elements that are
  // not strings are skipped: ["a",1,"b"] yields a and b.
  std::vector<std::string> flags_from_text(const std::string &text)
  {
    std::vector<std::string> flags;
    json_spirit::Value value;
    if (!json_spirit::read(text, value) || value.type() != json_spirit::array_type)
      return flags;
    for (const json_spirit::Value &flag : value.get_array())
      if (flag.type() == json_spirit::str_type)
        flags.push_back(flag.get_str());
    return flags;
  }

  // The order is tied to the column indexes in read_resource(), uuid at 0 to flags at 8; a column
  // added or moved here must be changed there too.
  const char RESOURCE_COLUMNS[] = "uuid, name, type, address, port, username, password_cipher, ssl, flags";

  Backupd_Store::Resource read_resource(const Statement &s)
  {
    Backupd_Store::Resource r;
    r.uuid = s.text(0);
    r.name = s.text(1);
    r.type = s.text(2);
    r.address = s.text(3);
    r.port = s.number(4);
    r.username = s.text(5);
    r.password_cipher = s.text(6);
    r.ssl = s.number(7) != 0;
    r.flags = flags_from_text(s.text(8));
    return r;
  }
}

Backupd_Store::~Backupd_Store()
{
  // A failed open may still have left a handle, which has to be closed as well; closing a null one
  // does nothing.
  sqlite3_close(db_);
}

// Takes no lock itself: callers hold mutex_ already, and locking it a second time in the same
// thread would deadlock.
bool Backupd_Store::exec(const char *sql)
{
  char *message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK)
  {
    std::fprintf(stderr, "sqlite: %s\n", message != nullptr ? message : "error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Backupd_Store::open(const std::string &path, std::string &error)
{
  std::lock_guard<std::mutex> guard(mutex_);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
  {
    // SQLite usually hands back a handle even when opening fails, and the reason is read from it;
    // the handle is null only when it could not be allocated.
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the database";
    return false;
  }
  // A lock held by another connection is waited for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
  // The chain stops at the first statement that fails, so the message read below belongs to that
  // one. IF NOT EXISTS keeps the data of an existing database but also leaves its tables as they
  // are: a column added to these texts does not reach a table made earlier.
  bool const ok = exec("PRAGMA journal_mode=WAL") &&
                  exec("CREATE TABLE IF NOT EXISTS resources (uuid TEXT PRIMARY KEY, name TEXT, type TEXT,"
                       " address TEXT, port INTEGER, username TEXT, password_cipher TEXT, ssl INTEGER, flags TEXT)") &&
                  exec("CREATE TABLE IF NOT EXISTS pools (uuid TEXT PRIMARY KEY, name TEXT)") &&
                  exec("CREATE TABLE IF NOT EXISTS filesystems (pool_uuid TEXT, name TEXT, snapshot_id TEXT,"
                       " mounted INTEGER, PRIMARY KEY (pool_uuid, name))") &&
                  exec("CREATE TABLE IF NOT EXISTS filesystem_snapshots (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " pool_uuid TEXT, name TEXT, snapshot_id TEXT)");
  if (!ok)
    error = sqlite3_errmsg(db_);
  return ok;
}

// Runs work between BEGIN and COMMIT and rolls back when work returns false or the commit fails.
// The mutex is held throughout, so work must use the db it is given and not call the store's
// locking methods, which would deadlock.
bool Backupd_Store::transaction(const std::function<bool(sqlite3 *db)> &work)
{
  std::lock_guard<std::mutex> guard(mutex_);
  // IMMEDIATE takes the write lock at the start, so what work reads cannot be changed by another
  // connection before it writes.
  if (db_ == nullptr || !exec("BEGIN IMMEDIATE"))
    return false;
  if (work(db_) && exec("COMMIT"))
    return true;
  exec("ROLLBACK");
  return false;
}

bool Backupd_Store::create_table(const char *sql)
{
  return transaction([sql](sqlite3 *db) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; });
}

// sql takes the uuid as its single parameter. A uuid that matches no row is still a success, with
// found left false; found counts only when the result is true, since it is set before the commit.
bool Backupd_Store::delete_by_uuid(const char *sql, const std::string &uuid, bool &found)
{
  found = false;
  return transaction([&](sqlite3 *db) {
    Statement s(db, sql);
    if (!s || !s.bind(1, uuid).done())
      return false;
    found = sqlite3_changes(db) > 0;
    return true;
  });
}

// A row with the same uuid is replaced whole, so the caller passes all fields, not just the
// changed ones.
bool Backupd_Store::put_resource(const Resource &r)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "INSERT OR REPLACE INTO resources (uuid, name, type, address, port, username, password_cipher,"
                   " ssl, flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, r.uuid).bind(2, r.name).bind(3, r.type).bind(4, r.address).bind(5, r.port).bind(6, r.username);
  s.bind(7, r.password_cipher).bind(8, r.ssl ? 1 : 0).bind(9, flags_to_text(r.flags));
  return s.done();
}

bool Backupd_Store::get_resource(const std::string &uuid, Resource &resource)
{
  std::lock_guard<std::mutex> guard(mutex_);
  std::string const sql = std::string("SELECT ") + RESOURCE_COLUMNS + " FROM resources WHERE uuid = ?";
  Statement s(db_, sql.c_str());
  s.bind(1, uuid);
  // No such row and a failed statement both return false, and resource is then left untouched.
  if (s.step() != SQLITE_ROW)
    return false;
  resource = read_resource(s);
  return true;
}

std::vector<Backupd_Store::Resource> Backupd_Store::list_resources()
{
  std::lock_guard<std::mutex> guard(mutex_);
  std::string const sql = std::string("SELECT ") + RESOURCE_COLUMNS + " FROM resources ORDER BY uuid";
  Statement s(db_, sql.c_str());
  std::vector<Resource> rows;
  while (s.step() == SQLITE_ROW)
    rows.push_back(read_resource(s));
  return rows;
}

bool Backupd_Store::put_pool(const std::string &uuid, const std::string &name)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "INSERT OR REPLACE INTO pools (uuid, name) VALUES (?, ?)");
  s.bind(1, uuid).bind(2, name);
  return s.done();
}

bool Backupd_Store::pool_exists(const std::string &uuid)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "SELECT uuid FROM pools WHERE uuid = ?");
  s.bind(1, uuid);
  return s.step() == SQLITE_ROW;
}

// A plain INSERT, unlike put_pool(): a second filesystem of the same name in a pool breaks the
// primary key and returns false, leaving the existing row and its mounted state alone.
bool Backupd_Store::put_filesystem(const Filesystem &fs)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "INSERT INTO filesystems (pool_uuid, name, snapshot_id, mounted) VALUES (?, ?, ?, ?)");
  s.bind(1, fs.pool_uuid).bind(2, fs.name).bind(3, fs.snapshot_id).bind(4, fs.mounted ? 1 : 0);
  return s.done();
}

bool Backupd_Store::get_filesystem(const std::string &pool_uuid, const std::string &name, Filesystem &fs)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "SELECT pool_uuid, name, snapshot_id, mounted FROM filesystems WHERE pool_uuid = ? AND name = ?");
  s.bind(1, pool_uuid).bind(2, name);
  if (s.step() != SQLITE_ROW)
    return false;
  fs.pool_uuid = s.text(0);
  fs.name = s.text(1);
  fs.snapshot_id = s.text(2);
  fs.mounted = s.number(3) != 0;
  return true;
}

bool Backupd_Store::set_mounted(const std::string &pool_uuid, const std::string &name, bool mounted)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "UPDATE filesystems SET mounted = ? WHERE pool_uuid = ? AND name = ?");
  s.bind(1, mounted ? 1 : 0).bind(2, pool_uuid).bind(3, name);
  // SQLite counts the rows matched, not those whose value differs, so setting the state a
  // filesystem already has succeeds; false means no such filesystem or an error.
  return s.done() && sqlite3_changes(db_) == 1;
}

// Test and change are one statement, so of two callers racing to mount the same filesystem just
// one gets true. False also covers a filesystem that does not exist.
bool Backupd_Store::mount_if_unmounted(const std::string &pool_uuid, const std::string &name)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "UPDATE filesystems SET mounted = 1 WHERE pool_uuid = ? AND name = ? AND mounted = 0");
  s.bind(1, pool_uuid).bind(2, name);
  return s.done() && sqlite3_changes(db_) == 1;
}

// A true result has three outcomes: found false when there is no such filesystem, found and
// mounted both true when it is in use and nothing was deleted, found alone when it is gone.
bool Backupd_Store::delete_unmounted_filesystem(const std::string &pool_uuid, const std::string &name, bool &found,
                                                bool &mounted)
{
  found = mounted = false;
  return transaction([&](sqlite3 *db) {
    Statement state(db, "SELECT mounted FROM filesystems WHERE pool_uuid = ? AND name = ?");
    state.bind(1, pool_uuid).bind(2, name);
    int const rc = state.step();
    // SQLITE_DONE means no row matched, an ordinary answer; any other code is an error and rolls
    // back.
    if (rc != SQLITE_ROW)
      return rc == SQLITE_DONE;
    found = true;
    mounted = state.number(0) != 0;
    if (mounted)
      return true;
    // A filesystem made again under the same name starts without snapshots:
    // its rollbacks must not reach the data of the one deleted.
    Statement s(db, "DELETE FROM filesystems WHERE pool_uuid = ? AND name = ?");
    s.bind(1, pool_uuid).bind(2, name);
    Statement snapshots(db, "DELETE FROM filesystem_snapshots WHERE pool_uuid = ? AND name = ?");
    snapshots.bind(1, pool_uuid).bind(2, name);
    // Both deletes must succeed, or the rollback restores the filesystem along with its snapshot
    // list.
    return s.done() && snapshots.done();
  });
}

std::vector<Backupd_Store::Filesystem> Backupd_Store::list_filesystems(const std::string &pool_uuid)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "SELECT pool_uuid, name, snapshot_id, mounted FROM filesystems WHERE pool_uuid = ? ORDER BY name");
  s.bind(1, pool_uuid);
  std::vector<Filesystem> rows;
  while (s.step() == SQLITE_ROW)
  {
    Filesystem fs;
    fs.pool_uuid = s.text(0);
    fs.name = s.text(1);
    fs.snapshot_id = s.text(2);
    fs.mounted = s.number(3) != 0;
    rows.push_back(fs);
  }
  return rows;
}

bool Backupd_Store::add_filesystem_snapshot(const std::string &pool_uuid, const std::string &name,
                                            const std::string &snapshot_id)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "INSERT INTO filesystem_snapshots (pool_uuid, name, snapshot_id) VALUES (?, ?, ?)");
  s.bind(1, pool_uuid).bind(2, name).bind(3, snapshot_id);
  return s.done();
}

std::vector<std::string> Backupd_Store::filesystem_snapshots(const std::string &pool_uuid, const std::string &name)
{
  std::lock_guard<std::mutex> guard(mutex_);
  // seq rises with each insert, so the ids come back in the order they were added.
  Statement s(db_, "SELECT snapshot_id FROM filesystem_snapshots WHERE pool_uuid = ? AND name = ? ORDER BY seq");
  s.bind(1, pool_uuid).bind(2, name);
  std::vector<std::string> ids;
  while (s.step() == SQLITE_ROW)
    ids.push_back(s.text(0));
  return ids;
}

bool Backupd_Store::delete_filesystem_snapshot(const std::string &pool_uuid, const std::string &name,
                                               const std::string &snapshot_id)
{
  std::lock_guard<std::mutex> guard(mutex_);
  Statement s(db_, "DELETE FROM filesystem_snapshots WHERE pool_uuid = ? AND name = ? AND snapshot_id = ?");
  s.bind(1, pool_uuid).bind(2, name).bind(3, snapshot_id);
  // The table does not forbid the same snapshot id twice for a filesystem, so one call may remove
  // several rows; hence more than zero rather than exactly one.
  return s.done() && sqlite3_changes(db_) > 0;
}
