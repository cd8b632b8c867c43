/*
 * Turns JSON documents into SQLite rows and back again. The public methods work inside a single
 * transaction, whose lambda hands its outcome out through captured references and returns false to
 * give the transaction up. A commit takes a set apart into a row, its pieces and its storages,
 * tied together by the row's id; read_set_row() joins them again, both for listings and for the
 * comparison with a repeated commit. open() has to succeed before the other methods can find their
 * tables.
 */
#include "backupd_catalog_store.h"
#include "sqlite_statement.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // open() runs these in order, so the index comes after the table it covers. IF NOT EXISTS leaves
  // a table that is already there as it is: a column added here does not reach an existing
  // database. The key (set_id, pool_uuid) allows a set one storage per pool, while pieces are told
  // apart by seq, so a path may occur more than once.
  const char *const TABLES[] = {
    "CREATE TABLE IF NOT EXISTS backup_sets (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL UNIQUE,"
    " module TEXT NOT NULL, resource_uuid TEXT, instance_uuid TEXT, parent_uuid TEXT, type TEXT,"
    " start_time INTEGER, document TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS backup_pieces (set_id INTEGER NOT NULL, seq INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, extended_attrs TEXT NOT NULL, PRIMARY KEY (set_id, seq))",
    "CREATE TABLE IF NOT EXISTS backup_set_storages (set_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " pool_uuid TEXT NOT NULL, storage_size INTEGER NOT NULL, extended_attrs TEXT NOT NULL, state TEXT NOT NULL,"
    " PRIMARY KEY (set_id, pool_uuid))",
    "CREATE INDEX IF NOT EXISTS backup_sets_by_instance ON backup_sets (module, instance_uuid, start_time)",
    "CREATE TABLE IF NOT EXISTS instant_recovery_catalogs (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " document TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS cdm_copies (uuid TEXT PRIMARY KEY, document TEXT NOT NULL)"};

  // A member that object_get_str() does not find reads as an empty text, so optional members such
  // as "parent_uuid" need no test by the caller.
  std::string text_of(const Object &obj, const char *key)
  {
    const std::string *text = json_spirit::object_get_str(obj, key);
    return text != nullptr ? *text : std::string();
  }

  // Anything but an integer counts as 0: a missing "size" and the text "12" both give 0.
  int64_t int_of(const Object &obj, const char *key)
  {
    const Value *value = json_spirit::object_get_value(obj, key);
    return value != nullptr && value->type() == json_spirit::int_type ? value->get_int64() : 0;
  }

  std::string to_text(const Value &value)
  {
    return json_spirit::write_string(value);
  }

  // A stored JSON text; a text that no longer reads gives the fallback kind
  // empty, so one damaged record cannot break a whole listing.
  Value from_text(const std::string &text, json_spirit::Value_type kind)
  {
    Value value;
    if (json_spirit::read(text, value) && value.type() == kind)
      return value;
    return kind == json_spirit::array_type ? Value(Array()) : Value(Object());
  }

  bool exec(sqlite3 *db, const char *sql)
  {
    Statement s(db, sql);
    return s.done();
  }

  // seq numbers the pieces 0, 1, 2 in array order, and read_pieces() sorts by it to return them in
  // that order. Each element must be an object holding "extended_attrs". The first insert that
  // fails ends the loop, and commit() then gives up the whole set.
  bool insert_pieces(sqlite3 *db, int64_t set_id, const Array &pieces)
  {
    int64_t seq = 0;
    for (const Value &piece : pieces)
    {
      const Object &p = piece.get_obj();
      Statement s(db, "INSERT INTO backup_pieces (set_id, seq, path, size, extended_attrs) VALUES (?, ?, ?, ?, ?)");
      s.bind(1, set_id).bind(2, seq++).bind(3, text_of(p, "path")).bind(4, int_of(p, "size"));
      s.bind(5, to_text(p.at("extended_attrs")));
      if (!s.done())
        return false;
    }
    return true;
  }

  // Two storages with the same pool_uuid break the primary key, so the second insert fails and the
  // commit with it. "extended_attrs" and "state" must be present; both are kept as JSON text.
  bool insert_storages(sqlite3 *db, int64_t set_id, const Array &storages)
  {
    int64_t seq = 0;
    for (const Value &storage : storages)
    {
      const Object &t = storage.get_obj();
      Statement s(db, "INSERT INTO backup_set_storages (set_id, seq, pool_uuid, storage_size, extended_attrs, state)"
                      " VALUES (?, ?, ?, ?, ?, ?)");
      s.bind(1, set_id).bind(2, seq++).bind(3, text_of(t, "pool_uuid")).bind(4, int_of(t, "storage_size"));
      s.bind(5, to_text(t.at("extended_attrs"))).bind(6, to_text(t.at("state")));
      if (!s.done())
        return false;
    }
    return true;
  }

  // The set's own members, without its pieces and storages.
  Object set_document(const Object &set)
  {
    Object document = set;
    document.erase("pieces");
    document.erase("storages");
    return document;
  }

  // An existing_id of 0 means a new set. Otherwise the row is updated in place, which keeps the id
  // that callers may already have been given.
  bool write_set_row(sqlite3 *db, const Object &set, int64_t existing_id, int64_t &id)
  {
    // Both statements take the same nine values in the same order, so one run of binds serves
    // either; a column added to one must go into the other at the same place. In the insert,
    // NULLIF turns id 0 into NULL, which makes SQLite assign an id.
    const char *sql = existing_id != 0
                          ? "UPDATE backup_sets SET module = ?, resource_uuid = ?, instance_uuid = ?, parent_uuid = ?,"
                            " type = ?, start_time = ?, document = ? WHERE id = ? AND uuid = ?"
                          : "INSERT INTO backup_sets (module, resource_uuid, instance_uuid, parent_uuid, type,"
                            " start_time, document, id, uuid) VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, 0), ?)";
    Statement s(db, sql);
    s.bind(1, text_of(set, "module")).bind(2, text_of(set, "resource_uuid")).bind(3, text_of(set, "instance_uuid"));
    s.bind(4, text_of(set, "parent_uuid")).bind(5, text_of(set, "type")).bind(6, int_of(set, "start_time"));
    s.bind(7, to_text(set_document(set))).bind(8, existing_id).bind(9, text_of(set, "uuid"));
    if (!s.done())
      return false;
    // SQLite reports a new rowid only for an insert; after an update this call would still tell
    // the id of some earlier insert.
    id = existing_id != 0 ? existing_id : sqlite3_last_insert_rowid(db);
    return true;
  }

  // A replaced set needs this before its inserts: seq starts at 0 again and would collide with the
  // keys of the old rows. For a new set nothing matches, and deleting no rows still succeeds.
  bool delete_children(sqlite3 *db, int64_t set_id)
  {
    Statement pieces(db, "DELETE FROM backup_pieces WHERE set_id = ?");
    pieces.bind(1, set_id);
    Statement storages(db, "DELETE FROM backup_set_storages WHERE set_id = ?");
    storages.bind(1, set_id);
    return pieces.done() && storages.done();
  }

  Array read_pieces(sqlite3 *db, int64_t set_id)
  {
    Array pieces;
    Statement s(db, "SELECT path, size, extended_attrs FROM backup_pieces WHERE set_id = ? ORDER BY seq");
    s.bind(1, set_id);
    while (s.step() == SQLITE_ROW)
    {
      Object piece;
      piece["path"] = Value(s.text(0));
      piece["size"] = Value(static_cast<long long>(s.number64(1)));
      piece["extended_attrs"] = from_text(s.text(2), json_spirit::obj_type);
      pieces.push_back(Value(piece));
    }
    return pieces;
  }

  Array read_storages(sqlite3 *db, int64_t set_id)
  {
    Array storages;
    Statement s(db, "SELECT pool_uuid, storage_size, extended_attrs, state FROM backup_set_storages"
                    " WHERE set_id = ? ORDER BY seq");
    s.bind(1, set_id);
    while (s.step() == SQLITE_ROW)
    {
      Object storage;
      storage["pool_uuid"] = Value(s.text(0));
      storage["storage_size"] = Value(static_cast<long long>(s.number64(1)));
      storage["extended_attrs"] = from_text(s.text(2), json_spirit::obj_type);
      storage["state"] = from_text(s.text(3), json_spirit::array_type);
      storages.push_back(Value(storage));
    }
    return storages;
  }

  // A set's row: its members, its catalogue id, its pieces and storages.
  Object read_set_row(sqlite3 *db, int64_t id, const std::string &document)
  {
    Object row = from_text(document, json_spirit::obj_type).get_obj();
    // These three are set after the document is read, so they win over members of the same names
    // in it.
    row["id"] = Value(static_cast<long long>(id));
    row["pieces"] = Value(read_pieces(db, id));
    row["storages"] = Value(read_storages(db, id));
    return row;
  }

  // Returns 0 when no set has the uuid. Ids assigned by SQLite start at 1, which leaves 0 free for
  // that meaning.
  int64_t find_set_id(sqlite3 *db, const std::string &uuid, std::string *document = nullptr)
  {
    Statement s(db, "SELECT id, document FROM backup_sets WHERE uuid = ?");
    s.bind(1, uuid);
    if (s.step() != SQLITE_ROW)
      return 0;
    if (document != nullptr)
      *document = s.text(1);
    return s.number64(0);
  }

  // The selection of a filter as SQL with one placeholder per value; the
  // values themselves are only ever bound.
  std::string set_query(const Backupd_Catalog_Store::Set_Filter &filter, std::vector<std::string> &values)
  {
    std::string sql = "SELECT id, document FROM backup_sets s WHERE module = ?";
    // The module selects even when it is empty, unlike the conditions below. values must grow in
    // step with the placeholders, because find_sets() binds it by position.
    values.push_back(filter.module);
    auto add = [&sql, &values](const std::string &value, const char *condition) {
      if (value.empty())
        return;
      sql += condition;
      values.push_back(value);
    };
    add(filter.uuid, " AND uuid = ?");
    add(filter.resource_uuid, " AND resource_uuid = ?");
    add(filter.instance_uuid, " AND instance_uuid = ?");
    add(filter.pool_uuid, " AND EXISTS (SELECT 1 FROM backup_set_storages t WHERE t.set_id = s.id AND t.pool_uuid = ?)");
    // Only the column is lowered, so the types must arrive in lower case. Module "m" with types
    // {"full", "log"} gives "WHERE module = ? AND lower(type) IN (?, ?)" and the values m, full,
    // log.
    if (!filter.types.empty())
    {
      sql += " AND lower(type) IN (";
      for (size_t i = 0; i < filter.types.size(); ++i)
      {
        sql += i == 0 ? "?" : ", ?";
        values.push_back(filter.types[i]);
      }
      sql += ")";
    }
    // The id decides between sets with the same start_time, so the order, and with it what a limit
    // keeps, does not vary between calls.
    sql += " ORDER BY start_time DESC, id DESC";
    if (filter.limit != 0)
      sql += " LIMIT " + std::to_string(filter.limit);
    return sql;
  }
}

bool Backupd_Catalog_Store::open()
{
  return store_.transaction([](sqlite3 *db) {
    for (const char *sql : TABLES)
      if (!exec(db, sql))
        return false;
    return true;
  });
}

// The lookup and the writes share one transaction, so no other commit of the uuid can come between
// them.
Backupd_Catalog_Store::Commit_Result Backupd_Catalog_Store::commit(const Object &set, bool overwrite, int64_t &id)
{
  Commit_Result result = COMMIT_FAILED;
  bool const ok = store_.transaction([&](sqlite3 *db) {
    std::string document;
    int64_t const existing = find_set_id(db, text_of(set, "uuid"), &document);
    if (existing != 0 && !overwrite)
    {
      // A retry of a commit whose answer was lost finds its own set.
      Object stored = read_set_row(db, existing, document);
      // read_set_row() added the catalogue id, which is no part of the committed document.
      // Everything else counts in the comparison, including the present states of the storages.
      stored.erase("id");
      id = existing;
      result = to_text(Value(stored)) == to_text(Value(set)) ? COMMIT_UNCHANGED : COMMIT_CONFLICT;
      // Nothing was written, yet this is true: false would turn the result into COMMIT_FAILED.
      return true;
    }
    // The row goes first because it yields the id under which the pieces and storages are stored.
    if (!write_set_row(db, set, existing, id) || !delete_children(db, id) ||
        !insert_pieces(db, id, set.at("pieces").get_array()) ||
        !insert_storages(db, id, set.at("storages").get_array()))
      return false;
    result = existing != 0 ? COMMIT_REPLACED : COMMIT_CREATED;
    return true;
  });
  // result is set before the transaction ends, so a failure at its very end has to override it.
  return ok ? result : COMMIT_FAILED;
}

// Rows are appended to what the caller passes in, and some may be there even when the result is
// false. Pieces and storages are read in the same transaction as their set, so they belong to the
// same state of it.
bool Backupd_Catalog_Store::find_sets(const Set_Filter &filter, Array &rows)
{
  return store_.transaction([&](sqlite3 *db) {
    std::vector<std::string> values;
    std::string const sql = set_query(filter, values);
    Statement s(db, sql.c_str());
    if (!s)
      return false;
    // SQLite counts placeholders from 1, so values[0], the module, goes to placeholder 1.
    for (size_t i = 0; i < values.size(); ++i)
      s.bind(static_cast<int>(i + 1), values[i]);
    int code;
    while ((code = s.step()) == SQLITE_ROW)
      rows.push_back(Value(read_set_row(db, s.number64(0), s.text(1))));
    return code == SQLITE_DONE;
  });
}

bool Backupd_Catalog_Store::get_set(const std::string &module, const std::string &uuid, Object &row)
{
  Set_Filter filter;
  filter.module = module;
  filter.uuid = uuid;
  filter.limit = 1;
  Array rows;
  // An empty uuid would drop out of the filter, and the newest set of the module would be returned
  // instead.
  if (uuid.empty() || !find_sets(filter, rows) || rows.empty())
    return false;
  row = rows.front().get_obj();
  return true;
}

bool Backupd_Catalog_Store::set_storage_state(const std::string &set_uuid, const std::string &pool_uuid,
                                              const Array &state)
{
  bool found = false;
  bool const ok = store_.transaction([&](sqlite3 *db) {
    Statement s(db, "UPDATE backup_set_storages SET state = ? WHERE pool_uuid = ?"
                    " AND set_id = (SELECT id FROM backup_sets WHERE uuid = ?)");
    s.bind(1, to_text(Value(state))).bind(2, pool_uuid).bind(3, set_uuid);
    if (!s.done())
      return false;
    // The set and pool form the primary key, so at most one row can match. An unknown set makes
    // the subquery NULL, which matches nothing and leaves the count at 0.
    found = sqlite3_changes(db) == 1;
    return true;
  });
  return ok && found;
}

bool Backupd_Catalog_Store::with_piece_paths(const std::function<bool(const std::vector<std::string> &)> &work)
{
  return store_.transaction([&work](sqlite3 *db) {
    std::vector<std::string> paths;
    Statement s(db, "SELECT DISTINCT path FROM backup_pieces");
    int code;
    while ((code = s.step()) == SQLITE_ROW)
      paths.push_back(s.text(0));
    // work runs only on a complete list: after a read cut short, a file still named by a set would
    // look unnamed.
    return code == SQLITE_DONE && work(paths);
  });
}

bool Backupd_Catalog_Store::create_recovery(const Object &record, int64_t &id)
{
  return store_.transaction([&](sqlite3 *db) {
    // The id is not written into the document; find_recoveries() adds it from the row.
    Statement s(db, "INSERT INTO instant_recovery_catalogs (document) VALUES (?)");
    s.bind(1, to_text(Value(record)));
    if (!s.done())
      return false;
    id = sqlite3_last_insert_rowid(db);
    return true;
  });
}

bool Backupd_Catalog_Store::find_recoveries(int64_t id, Array &rows)
{
  return store_.transaction([&](sqlite3 *db) {
    // The id is bound twice: 0 makes the first condition true for every row. An unknown id is no
    // failure, it just adds no rows.
    Statement s(db, "SELECT id, document FROM instant_recovery_catalogs WHERE ? = 0 OR id = ? ORDER BY id");
    s.bind(1, id).bind(2, id);
    int code;
    while ((code = s.step()) == SQLITE_ROW)
    {
      Object row = from_text(s.text(1), json_spirit::obj_type).get_obj();
      row["id"] = Value(static_cast<long long>(s.number64(0)));
      rows.push_back(Value(row));
    }
    return code == SQLITE_DONE;
  });
}

bool Backupd_Catalog_Store::update_recovery(int64_t id, const Object &changes, bool &found)
{
  found = false;
  return store_.transaction([&](sqlite3 *db) {
    Statement read(db, "SELECT document FROM instant_recovery_catalogs WHERE id = ?");
    read.bind(1, id);
    // A missing record is not a store failure, so the transaction succeeds and found stays false.
    if (read.step() != SQLITE_ROW)
      return true;
    found = true;
    Object record = from_text(read.text(0), json_spirit::obj_type).get_obj();
    // Members are replaced whole and those not named in changes stay: {"state": "a", "n": 1}
    // changed by {"state": "b"} becomes {"state": "b", "n": 1}. Reading and writing in one
    // transaction keeps a concurrent update from being lost.
    for (const auto &change : changes)
      record[change.first] = change.second;
    Statement write(db, "UPDATE instant_recovery_catalogs SET document = ? WHERE id = ?");
    write.bind(1, to_text(Value(record))).bind(2, id);
    return write.done();
  });
}

bool Backupd_Catalog_Store::delete_recovery(int64_t id, const std::string &uid, bool &found, bool &owned)
{
  found = owned = false;
  return store_.transaction([&](sqlite3 *db) {
    Statement read(db, "SELECT document FROM instant_recovery_catalogs WHERE id = ?");
    read.bind(1, id);
    if (read.step() != SQLITE_ROW)
      return true;
    found = true;
    Value const record = from_text(read.text(0), json_spirit::obj_type);
    const std::string *owner = record.type() == json_spirit::obj_type
                                 ? json_spirit::object_get_str(record.get_obj(), "user_uuid")
                                 : nullptr;
    // A record without a user, or with an empty one, belongs to nobody, so an empty uid cannot
    // delete it.
    owned = owner != nullptr && !owner->empty() && *owner == uid;
    if (!owned)
      return true;
    Statement s(db, "DELETE FROM instant_recovery_catalogs WHERE id = ?");
    s.bind(1, id);
    return s.done();
  });
}

bool Backupd_Catalog_Store::put_copy(const Object &copy)
{
  return store_.transaction([&](sqlite3 *db) {
    // A copy with a known uuid is replaced whole; members of the old document are not carried
    // over.
    Statement s(db, "INSERT OR REPLACE INTO cdm_copies (uuid, document) VALUES (?, ?)");
    s.bind(1, text_of(copy, "uuid")).bind(2, to_text(Value(copy)));
    return s.done();
  });
}

bool Backupd_Catalog_Store::find_copies(const std::string &uuid, Array &rows)
{
  return store_.transaction([&](sqlite3 *db) {
    Statement s(db, "SELECT document FROM cdm_copies WHERE ? = '' OR uuid = ? ORDER BY uuid");
    s.bind(1, uuid).bind(2, uuid);
    int code;
    while ((code = s.step()) == SQLITE_ROW)
      rows.push_back(from_text(s.text(0), json_spirit::obj_type));
    return code == SQLITE_DONE;
  });
}
