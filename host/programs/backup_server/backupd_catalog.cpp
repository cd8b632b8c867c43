/*
 * Serves the catalogue's JSON paths: committing backup sets, changing a storage's state, querying
 * sets through views, and keeping instant recovery records and copies. The dispatcher first
 * decides by path whether the request belongs here, then makes sure the store is open, then calls
 * one handler. Handlers check and complete the JSON body before the store sees it, and turn the
 * store's result into a status code. The view functions share a convention: they return false with
 * a status and an error, and the caller writes the answer.
 */
#include "backupd_catalog.h"
#include "backupd_replies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <set>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace
{
  const char SETS_PATH[] = "/q4/r/catalog/sets";
  const char VIEWS_PATH[] = "/q4/r/catalog/views/";
  const char RECOVERY_PATH[] = "/q4/r/instant_recovery/catalogs";
  const char COPIES_PATH[] = "/q4/r/v2/cdm/copies";
  // The "cmode" value that asks for a view's rows through reply_rows instead of as a bare array.
  const char ROWS_MODE[] = "rb_orm_rows";
  // A chain longer than this is taken for damaged records, not walked on.
  const size_t MAX_CHAIN = 100000;

  bool starts_with(const std::string &text, const char *prefix)
  {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
  }

  std::string lower(std::string text)
  {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  // A catalogue id: decimal digits, 1 to the largest 64-bit signed number.
  bool parse_id(const std::string &text, int64_t &id)
  {
    // 19 digits are at most 9999999999999999999, which fits an unsigned 64-bit number, so stoull
    // cannot throw; the check below then refuses what is above 9223372036854775807.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit))
      return false;
    unsigned long long const value = std::stoull(text);
    if (value == 0 || value > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
      return false;
    id = static_cast<int64_t>(value);
    return true;
  }

  std::string query_value(const Http_Request &request, const char *key)
  {
    // A parameter that is missing and one that is empty both give "", so callers cannot tell them
    // apart.
    auto found = request.query.find(key);
    return found != request.query.end() ? found->second : std::string();
  }

  bool is_count(const Value &value)
  {
    // An integer may be held signed or unsigned, and each form needs its own test:
    // 9223372036854775808 is refused as too large for the signed column type, -1 as negative.
    return value.type() == json_spirit::int_type &&
           (!value.is_uint64() || value.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) &&
           (value.is_uint64() || value.get_int64() >= 0);
  }

  // Checks the members of a record that must be of one kind, fills the
  // missing optional ones, and names the first one that is wrong.
  class Record_Checker
  {
  public:
    // The record and the error are held by reference: defaults are written into the caller's
    // record, and both must outlive the checker.
    Record_Checker(Object &record, std::string &error, std::string what)
      : record_(record), error_(error), what_(std::move(what))
    {
    }

    bool text(const char *key, bool required, const char *fallback = nullptr)
    {
      // Null counts as missing here. Without a fallback an optional null stays in the record as it
      // is, so code reading the member later must still expect it.
      auto found = record_.find(key);
      if (found == record_.end() || found->second.is_null())
      {
        if (fallback != nullptr)
          record_[key] = Value(fallback);
        return !required || fail(key, "is required");
      }
      if (found->second.type() != json_spirit::str_type)
        return fail(key, "must be a string");
      // An empty string is refused for a required member and passes for an optional one.
      return !(required && found->second.get_str().empty()) || fail(key, "must not be empty");
    }

    bool count(const char *key, bool required)
    {
      // A missing count becomes 0, but null is refused, unlike in text() and object(). For a
      // required count the 0 is written too, and the check still fails.
      auto found = record_.find(key);
      if (found == record_.end())
      {
        record_[key] = Value(0);
        return !required || fail(key, "is required");
      }
      return is_count(found->second) || fail(key, "must be an integer of 0 or more");
    }

    bool object(const char *key)
    {
      // Missing and null both become an empty object, so after a success the member can be read as
      // an object.
      auto found = record_.find(key);
      if (found == record_.end() || found->second.is_null())
      {
        record_[key] = Value(Object());
        return true;
      }
      return found->second.type() == json_spirit::obj_type || fail(key, "must be an object");
    }

    bool texts(const char *key, const char *fallback)
    {
      // A missing member becomes an array of the one fallback, such as ["online"]. Null is
      // refused, and an empty array passes.
      auto found = record_.find(key);
      if (found == record_.end())
      {
        record_[key] = Value(Array{Value(fallback)});
        return true;
      }
      if (found->second.type() != json_spirit::array_type)
        return fail(key, "must be an array of strings");
      for (const Value &item : found->second.get_array())
        if (item.type() != json_spirit::str_type)
          return fail(key, "must be an array of strings");
      return true;
    }

  private:
    bool fail(const char *key, const char *why)
    {
      // Gives, for example, piece 2 "path" must not be empty. Returning false lets the checks end
      // in "|| fail(...)", and the callers' && chains stop at the first error, which is thus the
      // one reported.
      error_ = what_ + " \"" + key + "\" " + why;
      return false;
    }

    Object &record_;
    std::string &error_;
    std::string what_;
  };

  bool check_piece(Value &piece, size_t index, std::string &error)
  {
    // The index counts from 0, as the position in the array does.
    std::string const what = "piece " + std::to_string(index);
    if (piece.type() != json_spirit::obj_type)
    {
      error = what + " must be an object";
      return false;
    }
    Object &p = piece.get_obj();
    Record_Checker check(p, error, what);
    if (!check.text("path", true) || !check.count("size", true) || !check.object("extended_attrs"))
      return false;
    // Only what a piece is made of is kept.
    Object kept;
    kept["path"] = p["path"];
    kept["size"] = p["size"];
    kept["extended_attrs"] = p["extended_attrs"];
    // p refers into the caller's array, so this replaces the piece in the set itself and drops its
    // unknown members.
    p = kept;
    return true;
  }

  bool check_storage(Value &storage, size_t index, std::set<std::string> &pools, std::string &error)
  {
    std::string const what = "storage " + std::to_string(index);
    if (storage.type() != json_spirit::obj_type)
    {
      error = what + " must be an object";
      return false;
    }
    Object &t = storage.get_obj();
    Record_Checker check(t, error, what);
    if (!check.text("pool_uuid", true) || !check.count("storage_size", false) || !check.object("extended_attrs") ||
        !check.texts("state", "online"))
      return false;
    // The caller passes the same set of pools for all storages of a backup set, so a second
    // storage in the same pool fails to insert. Storages are later addressed by set and pool,
    // which needs the pair to be unique.
    if (!pools.insert(t["pool_uuid"].get_str()).second)
    {
      error = what + " names a pool twice";
      return false;
    }
    Object kept;
    // The checks above filled in what was missing, so each of these keys exists: a storage given
    // by its pool alone is kept with size 0, no attributes and state ["online"].
    for (const char *key : {"pool_uuid", "storage_size", "extended_attrs", "state"})
      kept[key] = t[key];
    t = kept;
    return true;
  }

  bool check_array(Object &set, const char *key, bool required, std::string &error)
  {
    // A missing optional array becomes an empty one; null is refused even when the array is
    // optional. After a success the member can be read with get_array().
    auto found = set.find(key);
    if (found == set.end() && !required)
    {
      set[key] = Value(Array());
      return true;
    }
    if (found == set.end() || found->second.type() != json_spirit::array_type)
    {
      error = std::string("backup set \"") + key + "\" must be an array";
      return false;
    }
    return true;
  }

  // A set as it is stored: the members that queries select on of the right
  // kind, "type" (the set's backup type) filled in, pieces and storages
  // whole. A set needs at least one storage, since it cannot be read back
  // without one.
  bool check_set(Object &set, std::string &error)
  {
    Record_Checker check(set, error, "backup set");
    if (!check.text("uuid", true) || !check.text("module", false, "vmware") || !check.text("resource_uuid", false) ||
        !check.text("instance_uuid", false) || !check.text("parent_uuid", false) ||
        !check.text("backup_type", false) || !check.text("type", false) || !check.object("extended_attrs"))
      return false;
    // The start time may be left out, but when present it must be an integer; null is refused.
    auto start = set.find("start_time");
    if (start != set.end() && start->second.type() != json_spirit::int_type)
    {
      error = "backup set \"start_time\" must be an integer";
      return false;
    }
    // A "type" the client sent wins; "backup_type" is copied only when there is none.
    if (set.find("type") == set.end() && set.find("backup_type") != set.end())
      set["type"] = set["backup_type"];
    if (!check_array(set, "pieces", false, error) || !check_array(set, "storages", true, error))
      return false;
    // Both members are known to be arrays by now, and the references reach into the set, so the
    // checks complete the records that are going to be stored.
    Array &pieces = set["pieces"].get_array();
    for (size_t i = 0; i < pieces.size(); ++i)
      if (!check_piece(pieces[i], i, error))
        return false;
    Array &storages = set["storages"].get_array();
    if (storages.empty())
    {
      error = "backup set \"storages\" must hold at least one storage";
      return false;
    }
    std::set<std::string> pools;
    for (size_t i = 0; i < storages.size(); ++i)
      if (!check_storage(storages[i], i, pools, error))
        return false;
    return true;
  }

  // The filter keys that are texts; a value of another kind is refused
  // rather than read as "no filter".
  bool filter_text(const Object &filter, const char *key, std::string &value, std::string &error)
  {
    // A missing or null key leaves value untouched; the callers pass empty strings, so for them
    // empty means that the filter was not given.
    auto found = filter.find(key);
    if (found == filter.end() || found->second.is_null())
      return true;
    if (found->second.type() != json_spirit::str_type)
    {
      error = std::string("filter \"") + key + "\" must be a string";
      return false;
    }
    value = found->second.get_str();
    return true;
  }

  // The set types a backup of the given type continues from: an
  // incremental from the newest set of its chain, a cumulative from the
  // newest full, a merge from the newest merge.
  std::vector<std::string> base_types(const std::string &backup_type)
  {
    // Case is ignored: "Incremental" gives full, incremental and cumulative. "full" and "merge"
    // give themselves, as does any type not named here, and an empty type gives an empty list.
    std::string const type = lower(backup_type);
    if (type.empty())
      return {};
    if (type == "incremental")
      return {"full", "incremental", "cumulative"};
    if (type == "cumulative")
      return {"full"};
    return {type};
  }
}

Backupd_Catalog::Backupd_Catalog(Backupd_Store &store) : store_(store)
{
}

// The tables are made at the first request, so a database that refuses
// them shows in the answers and leaves the server's other paths working.
bool Backupd_Catalog::ready(Http_Response &response)
{
  // The lock keeps two first requests from opening the store at once. A failure leaves opened_
  // false, so the next request tries again.
  std::lock_guard<std::mutex> guard(open_mutex_);
  if (!opened_)
    opened_ = store_.open();
  if (!opened_)
    reply_error(response, 503, "The catalogue's tables cannot be made");
  return opened_;
}

// Returns false when the path is not the catalogue's, leaving the response untouched; true means
// that it was handled, with an error answer too.
bool Backupd_Catalog::handle(const Http_Request &request, Http_Response &response)
{
  const std::string &path = request.path;
  bool const sets = path == SETS_PATH || starts_with(path, "/q4/r/catalog/sets/");
  bool const views = starts_with(path, VIEWS_PATH);
  bool const recovery = path == RECOVERY_PATH;
  bool const copy = path == COPIES_PATH;
  // Decided before ready(), so a request for another path neither opens the store nor gets its
  // 503.
  if (!sets && !views && !recovery && !copy)
    return false;
  if (!ready(response))
    return true;
  // The exact path goes first because sets is also true for it; what is left for the next branch
  // are the paths below it.
  if (path == SETS_PATH)
    request.method == "POST" ? commit_set(request, response) : reply_error(response, 405, "Use POST");
  else if (sets)
    request.method == "PUT" ? set_storage_state(request, response) : reply_error(response, 405, "Use PUT");
  else if (views)
    request.method == "POST" ? get_view(request, response) : reply_error(response, 405, "Use POST");
  else if (recovery)
    recovery_catalogs(request, response);
  else
    copies(request, response);
  return true;
}

void Backupd_Catalog::commit_set(const Http_Request &request, Http_Response &response)
{
  Object set;
  if (!read_object_body(request, response, set))
    return;
  std::string error;
  if (!check_set(set, error))
    return reply_error(response, 400, "Invalid backup set: " + error);
  // Overwriting is the default: a missing parameter, or any text but "0" and "false", allows it.
  std::string const overwrite = query_value(request, "overwrite");
  int64_t id = 0;
  Backupd_Catalog_Store::Commit_Result const result = store_.commit(set, overwrite != "0" && overwrite != "false", id);
  if (result == Backupd_Catalog_Store::COMMIT_FAILED)
    return reply_error(response, 500, "Failed to store the backup set");
  // check_set has made sure that "uuid" is a string that is not empty, so get_str() can be used on
  // it here.
  if (result == Backupd_Catalog_Store::COMMIT_CONFLICT)
    return reply_error(response, 409, "Another backup set with uuid " + set["uuid"].get_str() + " is stored");
  Object answer;
  answer["id"] = Value(static_cast<long long>(id));
  answer["uuid"] = set["uuid"];
  // A new set answers 201, one that was stored over an earlier one 200.
  reply(response, result == Backupd_Catalog_Store::COMMIT_CREATED ? 201 : 200, Value(answer));
}

void Backupd_Catalog::set_storage_state(const Http_Request &request, Http_Response &response)
{
  // q4 r catalog sets <uuid> storages <pool>
  std::vector<std::string> const parts = path_segments(request.path);
  // For /q4/r/catalog/sets/U/storages/P the seven parts put the set's uuid U at index 4 and the
  // pool P at index 6.
  if (parts.size() != 7 || parts[5] != "storages")
    return reply_error(response, 404, "No such path");
  Object body;
  if (!read_object_body(request, response, body))
    return;
  std::string error;
  // A body without "state" is completed with ["online"], so an empty object puts the storage
  // online; the answer returns the completed body.
  if (!Record_Checker(body, error, "storage").texts("state", "online"))
    return reply_error(response, 400, "Invalid storage state: " + error);
  if (!store_.set_storage_state(parts[4], parts[6], body["state"].get_array()))
    return reply_error(response, 404, "No such storage");
  reply(response, 200, Value(body));
}

void Backupd_Catalog::get_view(const Http_Request &request, Http_Response &response)
{
  // q4 r catalog views <module> <view>
  std::vector<std::string> const parts = path_segments(request.path);
  if (parts.size() != 6)
    return reply_error(response, 404, "No such view");
  Object filter;
  if (!read_object_body(request, response, filter))
    return;
  std::string const &module = parts[4];
  std::string const &view = parts[5];
  std::string mode, error;
  if (!filter_text(filter, "cmode", mode, error))
    return reply_error(response, 400, "Invalid view filter: " + error);
  // An unknown mode is refused, since the client would otherwise get rows in a form it did not ask
  // for.
  if (!mode.empty() && mode != ROWS_MODE)
    return reply_error(response, 400, "Invalid view filter: unknown cmode " + mode);
  Array rows;
  // 400 stands until a view has accepted its filter. The view then sets its own status and error,
  // so a plain false return is enough to report any failure.
  int status = 400;
  bool ok = false;
  if (view == "base_catalog")
    ok = base_catalog(module, filter, rows, status, error);
  else if (view == "restore")
    ok = restore_chain(module, filter, rows, status, error);
  else if (view == "catalogs")
    ok = catalogs(module, filter, rows, status, error);
  else
    return reply_error(response, 404, "No such view: " + view);
  // The prefix about the filter goes with 400 alone; the other errors are whole messages already.
  if (!ok)
    return reply_error(response, status, status == 400 ? "Invalid view filter: " + error : error);
  if (mode.empty())
    return reply(response, 200, Value(rows));
  reply_rows(response, std::move(rows));
}

bool Backupd_Catalog::base_catalog(const std::string &module, const Object &filter, Array &rows, int &status,
                                   std::string &error)
{
  Backupd_Catalog_Store::Set_Filter selection;
  std::string backup_type;
  // A wrong filter returns with the status still at 400, as the caller set it.
  if (!filter_text(filter, "instance_uuid", selection.instance_uuid, error) ||
      !filter_text(filter, "resource_uuid", selection.resource_uuid, error) ||
      !filter_text(filter, "pool_uuid", selection.pool_uuid, error) ||
      !filter_text(filter, "backup_type", backup_type, error))
    return false;
  // Without the machine any set of any machine could be taken as its base.
  if (selection.instance_uuid.empty())
  {
    error = "\"instance_uuid\" is required";
    return false;
  }
  selection.module = module;
  selection.types = base_types(backup_type);
  selection.limit = 1;
  // Set ahead of the store call, so that its false return is reported as 500; on success the
  // caller reads neither.
  status = 500;
  error = "Failed to read the catalogue";
  return store_.find_sets(selection, rows);
}

bool Backupd_Catalog::restore_chain(const std::string &module, const Object &filter, Array &rows, int &status,
                                    std::string &error)
{
  std::string uuid, resource_uuid;
  if (!filter_text(filter, "uuid", uuid, error) || !filter_text(filter, "resource_uuid", resource_uuid, error))
    return false;
  if (uuid.empty())
  {
    error = "\"uuid\" is required";
    return false;
  }
  // Ancestors come from the same resource; a parent missing, or a chain
  // that comes back to a set already listed, ends the rows: the reader
  // tells a whole chain by its last set being its own parent.
  std::set<std::string> listed;
  // Follows parent_uuid from the requested set. If C has parent B, B has parent A and A names
  // itself, the rows are C, B, A. The insert fails for a uuid already listed, which ends a loop
  // such as C, B, C after two rows.
  for (std::string next = uuid; !next.empty() && listed.size() < MAX_CHAIN && listed.insert(next).second;)
  {
    Object row;
    const std::string *resource = nullptr;
    // The resource is compared only when the filter names one; a set without a resource_uuid then
    // ends the chain as a different one does.
    if (!store_.get_set(module, next, row) ||
        (!resource_uuid.empty() &&
         ((resource = json_spirit::object_get_str(row, "resource_uuid")) == nullptr || *resource != resource_uuid)))
      break;
    const std::string *parent = json_spirit::object_get_str(row, "parent_uuid");
    // A set that is its own parent, or has none, empties next and ends the loop after its row is
    // added.
    next = parent != nullptr && *parent != next ? *parent : std::string();
    rows.push_back(Value(row));
  }
  // A broken chain still succeeds with the rows found so far; 404 is left for a requested set that
  // is missing or belongs to another resource.
  if (!rows.empty())
    return true;
  status = 404;
  error = "No such backup set: " + uuid;
  return false;
}

bool Backupd_Catalog::catalogs(const std::string &module, const Object &filter, Array &rows, int &status,
                               std::string &error)
{
  // No key is required here, and types and limit keep their defaults, unlike in base_catalog.
  Backupd_Catalog_Store::Set_Filter selection;
  if (!filter_text(filter, "uuid", selection.uuid, error) ||
      !filter_text(filter, "resource_uuid", selection.resource_uuid, error) ||
      !filter_text(filter, "instance_uuid", selection.instance_uuid, error) ||
      !filter_text(filter, "pool_uuid", selection.pool_uuid, error))
    return false;
  selection.module = module;
  status = 500;
  error = "Failed to read the catalogue";
  return store_.find_sets(selection, rows);
}

void Backupd_Catalog::recovery_catalogs(const Http_Request &request, Http_Response &response)
{
  std::string const id_text = query_value(request, "id");
  // parse_id does not accept 0, so 0 stands for a query without an id: GET passes it on to the
  // store, while PUT and DELETE are refused below.
  int64_t id = 0;
  if (!id_text.empty() && !parse_id(id_text, id))
    return reply_error(response, 400, "Invalid catalogue id: " + id_text);
  if (request.method == "GET")
  {
    Array rows;
    if (!store_.find_recoveries(id, rows))
      return reply_error(response, 500, "Failed to read the instant recovery catalogs");
    return reply_rows(response, std::move(rows));
  }
  if (request.method == "POST")
  {
    Object record;
    if (!read_object_body(request, response, record))
      return;
    // The server numbers its records; a number in the body is not the record's.
    record.erase("id");
    if (!store_.create_recovery(record, id))
      return reply_error(response, 500, "Failed to store the instant recovery catalog");
    Object answer;
    answer["id"] = Value(static_cast<long long>(id));
    return reply(response, 201, Value(answer));
  }
  // Tested before the id, so an unsupported method gets 405 whether or not the query names a
  // record.
  if (request.method != "PUT" && request.method != "DELETE")
    return reply_error(response, 405, "Use GET, POST, PUT or DELETE");
  if (id == 0)
    return reply_error(response, 400, "The query must name the catalogue \"id\"");
  if (request.method == "PUT")
    return update_recovery(id, request, response);
  delete_recovery(id, request, response);
}

// Only the state, the user who set it and the extended attributes change
// after a record is written.
void Backupd_Catalog::update_recovery(int64_t id, const Http_Request &request, Http_Response &response)
{
  Object changes;
  if (!read_object_body(request, response, changes))
    return;
  std::string error;
  Record_Checker check(changes, error, "update");
  // A record written before its mount is complete ("state" "mounting") is
  // filled in as the mount goes; its id stays the server's.
  bool mounting = false;
  Array current;
  // When the record cannot be read or does not exist, mounting stays false and the stricter rule
  // applies; the update further down then reports the failure or the missing record.
  if (store_.find_recoveries(id, current) && !current.empty() && current.front().type() == json_spirit::obj_type)
  {
    const std::string *state = json_spirit::object_get_str(current.front().get_obj(), "state");
    mounting = state != nullptr && *state == "mounting";
  }
  // One forbidden member refuses the whole update before anything is stored. While the record is
  // mounting, every member but "id" may change; afterwards a change of "state" passes and one of
  // "module" is refused.
  for (const auto &change : changes)
    if (change.first == "id" ||
        (!mounting && change.first != "state" && change.first != "uid" && change.first != "extended_attrs"))
      return reply_error(response, 400, "Invalid update: \"" + change.first + "\" cannot be changed");
  // The count() tests matter: object() fills in a missing member, so without them an update of the
  // state alone would carry an empty "extended_attrs" to the store.
  if ((changes.count("state") != 0 && !check.text("state", false)) ||
      (changes.count("uid") != 0 && !check.text("uid", false)) ||
      (changes.count("extended_attrs") != 0 && !check.object("extended_attrs")))
    return reply_error(response, 400, "Invalid update: " + error);
  bool found = false;
  if (!store_.update_recovery(id, changes, found))
    return reply_error(response, 500, "Failed to update the instant recovery catalog");
  // The store reports a missing record through found, apart from its return value, so that 404 and
  // 500 stay distinct.
  if (!found)
    return reply_error(response, 404, "No instant recovery catalog " + std::to_string(id));
  Object answer;
  answer["id"] = Value(static_cast<long long>(id));
  reply(response, 200, Value(answer));
}

void Backupd_Catalog::delete_recovery(int64_t id, const Http_Request &request, Http_Response &response)
{
  std::string const uid = query_value(request, "uid");
  // The user must be named because the store decides with it whether the record may go.
  if (uid.empty())
    return reply_error(response, 400, "The query must name the requesting user \"uid\"");
  bool found = false;
  bool owned = false;
  if (!store_.delete_recovery(id, uid, found, owned))
    return reply_error(response, 500, "Failed to delete the instant recovery catalog");
  // Tested before owned, so that a record which does not exist answers 404 rather than 403.
  if (!found)
    return reply_error(response, 404, "No instant recovery catalog " + std::to_string(id));
  if (!owned)
    return reply_error(response, 403, "The instant recovery catalog " + std::to_string(id) + " is not the user's");
  std::fprintf(stderr, "instant recovery catalog %lld deleted by %s\n", static_cast<long long>(id), uid.c_str());
  Object answer;
  answer["id"] = Value(static_cast<long long>(id));
  reply(response, 200, Value(answer));
}

void Backupd_Catalog::copies(const Http_Request &request, Http_Response &response)
{
  if (request.method == "GET")
  {
    Array rows;
    // Without a "uuid" in the query the store is given an empty string.
    if (!store_.find_copies(query_value(request, "uuid"), rows))
      return reply_error(response, 500, "Failed to read the copies");
    return reply_rows(response, std::move(rows));
  }
  if (request.method != "POST")
    return reply_error(response, 405, "Use GET or POST");
  Object copy;
  if (!read_object_body(request, response, copy))
    return;
  std::string error;
  // Only "uuid" is checked; the other members go to the store as the client sent them.
  if (!Record_Checker(copy, error, "copy").text("uuid", true))
    return reply_error(response, 400, "Invalid copy: " + error);
  if (!store_.put_copy(copy))
    return reply_error(response, 500, "Failed to store the copy");
  Object answer;
  answer["uuid"] = copy["uuid"];
  reply(response, 201, Value(answer));
}
