/*
 * Answers the HTTP requests on exportations and keeps each one as a JSON document in
 * cdm_exportations. handle() takes the lock, makes sure of the table and picks a method by path
 * and verb; create() adds a document, notify() rewrites parts of it, list() reads and remove()
 * deletes. The lambdas given to the store leave a status and an error text or a flag in outer
 * variables, and the reply is made only once the transaction has ended. create() refuses a copy
 * that is exported already, so its exportation has to be removed first.
 */
#include "backupd_cdm.h"
#include "backupd_replies.h"
#include "sqlite_statement.h"

#include "runtime/uuid_string.h"

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace
{
  const char EXPORTATIONS_PATH[] = "/q4/r/v2/cdm/exportations";

  // Null means missing or not a string, which callers can tell from an empty text. The pointer
  // leads into obj and lasts no longer than it.
  const std::string *text(const Object &obj, const char *key)
  {
    auto found = obj.find(key);
    return found != obj.end() && found->second.type() == json_spirit::str_type ? &found->second.get_str() : nullptr;
  }

  // False covers both a missing row and a document that is not a JSON object; document is then
  // left untouched.
  bool read_document(sqlite3 *db, const std::string &uuid, Object &document)
  {
    Statement s(db, "SELECT document FROM cdm_exportations WHERE uuid = ?");
    if (!s || s.bind(1, uuid).step() != SQLITE_ROW)
      return false;
    Value value;
    if (!json_spirit::read(s.text(0), value) || value.type() != json_spirit::obj_type)
      return false;
    document = value.get_obj();
    return true;
  }
}

// release_copy may be empty; remove() tests it before the call.
Backupd_CDM::Backupd_CDM(Backupd_Store &store, Release_Copy release_copy)
  : store_(store), release_copy_(std::move(release_copy))
{
}

bool Backupd_CDM::ensure_tables()
{
  // The flag is set only on success, so after a failure the next request tries again. It is read
  // and written under the lock that handle() holds.
  if (!tables_)
    tables_ = store_.create_table("CREATE TABLE IF NOT EXISTS cdm_exportations (uuid TEXT PRIMARY KEY, copy_uuid TEXT,"
                                  " document TEXT NOT NULL)");
  return tables_;
}

bool Backupd_CDM::handle(const Http_Request &request, Http_Response &response)
{
  std::string const &path = request.path;
  // sizeof counts the closing zero, hence the 1. This works because the path is an array; with a
  // pointer it would give the pointer's size.
  size_t const prefix = sizeof EXPORTATIONS_PATH - 1;
  if (!path_within(path, EXPORTATIONS_PATH))
    return false;
  // Held until the request is answered, so exportation requests run one at a time, including the
  // release of a filesystem in remove().
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ensure_tables())
    return reply_error(response, 500, "Failed to open the exportation records"), true;
  // What follows the prefix chooses the action: nothing is the collection, "/u1" is the
  // exportation u1, and "/u1/notify" is a notification to it.
  std::vector<std::string> const parts = path_segments(path.substr(prefix));
  if (parts.empty())
  {
    if (request.method == "POST")
      create(request, response);
    else if (request.method == "GET")
      list(request, response);
    else
      reply_error(response, 405, "Use GET or POST");
  }
  else if (parts.size() == 1)
    request.method == "DELETE" ? remove(parts[0], response) : reply_error(response, 405, "Use DELETE");
  else if (parts.size() == 2 && parts[1] == "notify")
    request.method == "POST" ? notify(parts[0], request, response) : reply_error(response, 405, "Use POST");
  else
    reply_error(response, 404, "No such path");
  // True also after an error reply: the path belongs here and the request has been answered.
  return true;
}

void Backupd_CDM::create(const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body))
    return;
  const std::string *copy = text(body, "copy_uuid");
  const std::string *pool = text(body, "pool_uuid");
  const std::string *snapshot = text(body, "snapshot_uuid");
  // A copy_uuid is enough by itself and wins when all three are given; the pool and snapshot count
  // only as a pair.
  if ((copy == nullptr || copy->empty()) && (pool == nullptr || pool->empty() || snapshot == nullptr || snapshot->empty()))
    return reply_error(response, 400, "An exportation needs a copy_uuid, or a pool_uuid and a snapshot_uuid");
  // A shared snapshot is its own copy.
  std::string const copy_uuid = copy != nullptr && !copy->empty() ? *copy : *pool + "/" + *snapshot;
  // These four members are set here whatever the body held for them. The rest of the body is
  // stored as it came, which is how a "filesystem" gets into the document for remove() to find.
  // Pool "p1" with snapshot "s1" gives the copy_uuid "p1/s1".
  body["copy_uuid"] = Value(copy_uuid);
  body["uuid"] = Value(uuid_string());
  body["state"] = Value(Object());
  body["instances"] = Value(Array());
  // These stand for a failure of the store itself; the refusals in the lambda replace them before
  // they return false.
  int status = 500;
  std::string error = "Failed to store the exportation";
  // The checks and the insert share one transaction, so no second exportation of the copy can slip
  // in between.
  bool const stored = store_.transaction([&](sqlite3 *db) {
    if (copy != nullptr && !copy->empty())
    {
      Statement known(db, "SELECT 1 FROM cdm_copies WHERE uuid = ?");
      if (!known || known.bind(1, copy_uuid).step() != SQLITE_ROW)
        return status = 404, error = "No such copy " + copy_uuid, false;
    }
    Statement busy(db, "SELECT uuid FROM cdm_exportations WHERE copy_uuid = ?");
    if (busy && busy.bind(1, copy_uuid).step() == SQLITE_ROW)
      return status = 409, error = "The copy " + copy_uuid + " is exported already (" + busy.text(0) + ")", false;
    Statement s(db, "INSERT INTO cdm_exportations (uuid, copy_uuid, document) VALUES (?, ?, ?)");
    return s && s.bind(1, body["uuid"].get_str()).bind(2, copy_uuid).bind(3, json_spirit::write_string(Value(body))).done();
  });
  if (!stored)
    return reply_error(response, status, error);
  Object answer;
  answer["uuid"] = body["uuid"];
  reply(response, 201, Value(answer));
}

void Backupd_CDM::list(const Http_Request &request, Http_Response &response)
{
  auto uuid = request.query.find("uuid");
  std::string const wanted = uuid != request.query.end() ? uuid->second : std::string();
  Array rows;
  bool const read = store_.transaction([&](sqlite3 *db) {
    // The rowid grows with each insert and an update keeps it, so the exportations come in the
    // order of their creation.
    Statement s(db, "SELECT document FROM cdm_exportations WHERE ? = '' OR uuid = ? ORDER BY rowid");
    if (!s)
      return false;
    s.bind(1, wanted).bind(2, wanted);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
    {
      Value row;
      // A document that does not parse is left out, and the listing goes on with the next one.
      if (json_spirit::read(s.text(0), row))
        rows.push_back(row);
    }
    return rc == SQLITE_DONE;
  });
  if (!read)
    return reply_error(response, 500, "Failed to read the exportations");
  reply_rows(response, std::move(rows));
}

void Backupd_CDM::remove(const std::string &uuid, Http_Response &response)
{
  Object document;
  bool found = false;
  bool const removed = store_.transaction([&](sqlite3 *db) {
    // The document has to be read before the row goes, because the release below needs its pool,
    // snapshot and filesystem.
    found = read_document(db, uuid, document);
    Statement s(db, "DELETE FROM cdm_exportations WHERE uuid = ?");
    if (!s || !s.bind(1, uuid).done())
      return false;
    // A row whose document cannot be read is deleted too and counts as found; its document stays
    // empty, so nothing is released.
    found = found || sqlite3_changes(db) > 0;
    return true;
  });
  if (!removed)
    return reply_error(response, 500, "Failed to remove the exportation");
  if (!found)
    return reply_error(response, 404, "No such exportation " + uuid);
  // Only a shared snapshot's exportation made a filesystem of its own; a
  // stored copy's filesystem is the copy's and stays.
  const std::string *copy = text(document, "copy_uuid");
  const std::string *pool = text(document, "pool_uuid");
  const std::string *snapshot = text(document, "snapshot_uuid");
  const std::string *filesystem = text(document, "filesystem");
  // create() builds "pool/snapshot" only when it was given no copy_uuid, and the same text is
  // built here to recognise that case: "p1/s1" matches pool p1 and snapshot s1. The callback runs
  // after the transaction, when the record is already gone.
  if (release_copy_ && copy != nullptr && pool != nullptr && snapshot != nullptr && filesystem != nullptr &&
      *copy == *pool + "/" + *snapshot)
    release_copy_(*pool, *filesystem, *snapshot);
  response.status = 204;
  response.body.clear();
}

void Backupd_CDM::notify(const std::string &uuid, const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body))
    return;
  const std::string *event = text(body, "event");
  if (event == nullptr)
    return reply_error(response, 400, "A notification needs its \"event\"");
  int status = 500;
  std::string error = "Failed to store the notification";
  // The document is read, changed and written back in one transaction. An event that is refused
  // returns false before the update, so the stored document stays as it was.
  bool const stored = store_.transaction([&](sqlite3 *db) {
    Object document;
    if (!read_document(db, uuid, document))
      return status = 404, error = "No such exportation " + uuid, false;
    if (*event == "state")
    {
      const std::string *operation = text(body, "operation");
      const std::string *state = text(body, "state");
      if (operation == nullptr || state == nullptr)
        return status = 400, error = "A state needs \"operation\" and \"state\"", false;
      // The new pair replaces the whole previous state, which is an empty object until the first
      // such event.
      Object now;
      now["operation"] = Value(*operation);
      now["state"] = Value(*state);
      document["state"] = Value(now);
    }
    else if (*event == "mounted" || *event == "unmounted")
    {
      const std::string *host = text(body, "host_uuid");
      // After an unmount the member stays in the document with an empty text; it is not removed.
      document["mounted_host"] = *event == "mounted" && host != nullptr ? Value(*host) : Value("");
    }
    else if (*event == "instance_mounted" || *event == "instance_unmounted")
    {
      const std::string *instance = text(body, "instance_uuid");
      // Indexing adds a null member when "instances" is missing; its type is then no array, and
      // the list starts empty.
      Array instances = document["instances"].type() == json_spirit::array_type ? document["instances"].get_array()
                                                                                 : Array();
      if (*event == "instance_mounted")
      {
        if (instance == nullptr || instance->empty())
          return status = 400, error = "An instance needs its \"instance_uuid\"", false;
        instances.push_back(Value(*instance));
      }
      else
        instances.clear();
      document["instances"] = Value(instances);
    }
    else
      return status = 400, error = "Unknown event " + *event, false;
    Statement s(db, "UPDATE cdm_exportations SET document = ? WHERE uuid = ?");
    return s && s.bind(1, json_spirit::write_string(Value(document))).bind(2, uuid).done();
  });
  if (!stored)
    return reply_error(response, status, error);
  Object answer;
  answer["uuid"] = Value(uuid);
  reply(response, 200, Value(answer));
}
