/*
 * Keeps NFS export records in the store and has a ganesha child process serve them on loopback
 * ports. handle takes the requests; create and remove change the rows, then apply reads the rows
 * back, rewrites ganesha.conf and starts or reloads ganesha. Rows that no longer pass read_record
 * are deleted as they are loaded. Whether ganesha followed is read from its log, from an offset
 * taken before it is started or signalled. mutex_ serializes the work on exports, while
 * keeper_mutex_ guards pid_ and exited_, which a keeper thread shares with the other methods.
 */
#include "backupd_nfs_exports.h"

#include "backupd_replies.h"
#include "directory_change_wait.h"
#include "sqlite_statement.h"

#include "runtime/subprocess.h"
#include "runtime/uuid_string.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace fs = std::filesystem;

namespace
{
  const char EXPORTS_PATH[] = "/q4/r/v2/nfs/exports";
  const char SERVER_PATH[] = "/q4/r/v2/nfs/server";

  // Binds to port 0, which makes the kernel pick an unused port, and reads the pick back with
  // getsockname. Returns 0 on failure, a value start_ganesha refuses to start with.
  int free_loopback_port()
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  // Tells whether something listens on a loopback port by connecting to it and closing the
  // connection at once; nothing is sent.
  bool port_answers(int port)
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const answered = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
  }

  // The exit status of rpcbind is not looked at: what decides is whether port 111 accepts a
  // connection. It is tried up to 50 times, 100 ms apart, so about five seconds pass before this
  // gives up.
  bool ensure_rpcbind()
  {
    if (port_answers(111))
      return true;
    int status = 0;
    subprocess({"rpcbind", "-w"}, status);
    for (int i = 0; i < 50 && !port_answers(111); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return port_answers(111);
  }

  // Texts that go into ganesha's configuration must not be able to end a
  // statement or a block there.
  bool is_config_word(const std::string &text, const char *extra)
  {
    if (text.empty() || text.size() > 1024)
      return false;
    // extra lists the punctuation allowed besides letters and digits. With "/_-." the text
    // "/a/b-1" passes, while "/a;b" and "/a b" are refused.
    for (unsigned char c : text)
      if (!isalnum(c) && std::strchr(extra, c) == nullptr)
        return false;
    return true;
  }

  // Makes a name fit to be one component of a path: '/' is not among the allowed characters, and
  // refusing a leading '.' rules out "." and "..".
  bool is_safe_name(const std::string &name)
  {
    return !name.empty() && name[0] != '.' && is_config_word(name, "_-.");
  }

  // Compares whole components, not characters: "/p/ab" is inside "/p", but "/pq" is not. A path
  // counts as inside itself. Neither argument is resolved here, so callers pass canonical paths
  // for a true answer.
  bool is_inside(const fs::path &path, const fs::path &root)
  {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
      if (p == path.end() || *p != *r)
        return false;
    return true;
  }

  // One machine's address: not the unspecified address (which ganesha takes
  // for every client), nor "this network", a broadcast or a multicast group.
  bool is_host_address(const sockaddr *address)
  {
    if (address->sa_family == AF_INET)
    {
      uint32_t const a = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
      return (a >> 24) != 0 && a != INADDR_BROADCAST && !IN_MULTICAST(a);
    }
    if (address->sa_family != AF_INET6)
      return false;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
    {
      sockaddr_in v4 = {};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, &a.s6_addr[12], 4);
      return is_host_address(reinterpret_cast<const sockaddr *>(&v4));
    }
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
  }

  // A client is a single host: an address, or a name that resolves to host
  // addresses only. ganesha reads "*" and "?" as wildcards, "@" as a
  // netgroup and "a/b" as a network, and lets everyone in through 0.0.0.0.
  // A stored record's names are not resolved again: a resolver that fails
  // for a moment must not withdraw exports.
  bool is_single_host(const std::string &client, bool resolve_names, std::string &error)
  {
    // Set ahead of the checks so that the early refusals can simply return false. The text stays
    // in place on success too, so error has a meaning only together with a false result.
    error = "invalid client " + client + ": only single host addresses or names are exported to";
    if (client.size() > 253 || !is_config_word(client, ".:-") || client[0] == '-')
      return false;
    in_addr v4;
    in6_addr v6;
    bool const literal =
      inet_pton(AF_INET, client.c_str(), &v4) == 1 || inet_pton(AF_INET6, client.c_str(), &v6) == 1;
    // A number in another form ("0", "127.1", "0x7f000001") would be read
    // as an address by the resolver: only the plain forms are addresses.
    if (!literal && (inet_aton(client.c_str(), &v4) != 0 || client.find(':') != std::string::npos))
      return false;
    // At this point the name has passed the checks of its form; a stored record needs no more than
    // that.
    if (!literal && !resolve_names)
      return true;
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps a literal address away from the resolver, so it goes through the same
    // host check below without a lookup.
    hints.ai_flags = literal ? AI_NUMERICHOST : 0;
    addrinfo *found = nullptr;
    if (getaddrinfo(client.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
      return error = "the client " + client + " does not resolve", false;
    bool hosts_only = true;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
      hosts_only = hosts_only && is_host_address(a->ai_addr);
    freeaddrinfo(found);
    if (!hosts_only)
      error = "the client " + client + " is not a single host";
    return hosts_only;
  }

  // ganesha's pseudo root "/" is its own; an export's pseudo path lies below
  // it, named plainly.
  bool is_pseudo_path(const std::string &pseudo)
  {
    if (pseudo.size() < 2 || pseudo[0] != '/' || pseudo.back() == '/' || !is_config_word(pseudo, "/_-."))
      return false;
    for (const fs::path &part : fs::path(pseudo).relative_path())
      if (part.empty() || part == "." || part == "..")
        return false;
    // Iterating over an fs::path folds repeated slashes, so "/a//b" yields just "a" and "b" above;
    // the doubled slash has to be looked for in the text itself.
    return pseudo.find("//") == std::string::npos;
  }

  // How long ganesha may take to start, or to read its configuration again:
  // an export is answered once ganesha serves it, and the mount job waiting
  // for it goes on then. Its log is looked at as it grows, and at least at
  // each look interval (whether ganesha still runs).
  const int GANESHA_WAIT_SECONDS = 30;
  const std::chrono::milliseconds GANESHA_LOOK_INTERVAL(10);
  const int START_ATTEMPTS = 3;
  // ganesha's export ids are 16 bits wide; 0 is its pseudo root.
  const int MAX_EXPORT_ID = 65535;
  // Both markers are searched for word for word in ganesha's log. Should ganesha's wording differ,
  // a start or a reload would be taken as failed once the wait runs out.
  const char STARTED_MARKER[] = "NFS SERVER INITIALIZED";
  const char RELOADED_MARKER[] = "Reread exports complete";

  const char *const SQUASHES[] = {"no_root_squash", "root_squash", "root_id_squash", "all_squash"};
}

// One export as it is requested, stored and configured. The initial values are what a request gets
// for members it leaves out or sends as null.
struct Backupd_NFS_Exports::Export
{
  std::string uuid;
  int export_id = 0;
  int type = 0;
  std::string path;
  std::string pool_uuid;
  std::string pseudo;
  std::string fsal = "VFS";
  std::string squash = "no_root_squash";
  bool nfsv3 = true;
  bool readonly = false;
  std::vector<std::string> clients;

  // Writes the document kept in the nfs_exports row and shown by list. The member names must match
  // those read_record and load_exports look up, or a stored export would fail its next load and be
  // withdrawn.
  Value dump() const
  {
    Object row;
    row["uuid"] = Value(uuid);
    row["export_id"] = Value(export_id);
    row["type"] = Value(type);
    row["path"] = Value(path);
    row["pool_uuid"] = Value(pool_uuid);
    row["pseudo"] = Value(pseudo);
    row["fsal"] = Value(fsal);
    row["squash"] = Value(squash);
    row["nfsv3"] = Value(nfsv3);
    row["readonly"] = Value(readonly);
    Array list;
    for (const std::string &c : clients)
      list.push_back(Value(c));
    row["clients"] = Value(list);
    return Value(row);
  }
};

Backupd_NFS_Exports::Backupd_NFS_Exports(Backupd_Store &store, std::string pools_dir, std::string state_dir)
  : store_(store), pools_dir_(std::move(pools_dir)), state_dir_(std::move(state_dir))
{
  // Chosen once for the life of the object, so a ganesha that is started again listens where the
  // one before it did, and server_info can report the ports before any ganesha runs.
  nfs_port_ = free_loopback_port();
  mount_port_ = free_loopback_port();
  nlm_port_ = free_loopback_port();
}

Backupd_NFS_Exports::~Backupd_NFS_Exports()
{
  // Also joins the keeper thread, since destroying a std::thread that is still joinable ends the
  // whole process.
  stop_ganesha();
}

// Success is remembered in tables_; after a failure the next request tries again.
bool Backupd_NFS_Exports::ensure_tables()
{
  if (tables_)
    return true;
  tables_ = store_.create_table("CREATE TABLE IF NOT EXISTS nfs_exports (uuid TEXT PRIMARY KEY,"
                                " export_id INTEGER UNIQUE, document TEXT NOT NULL)") &&
            store_.create_table("CREATE TABLE IF NOT EXISTS nfs_export_ids (last INTEGER NOT NULL)");
  return tables_;
}

// Returns false only when the path is not one of these routes, so that the caller can offer it
// elsewhere; errors are replied to and still return true.
bool Backupd_NFS_Exports::handle(const Http_Request &request, Http_Response &response)
{
  std::string const &path = request.path;
  size_t const prefix = sizeof EXPORTS_PATH - 1;
  // Answered without mutex_, so asking for the ports does not wait behind a request that is
  // waiting for ganesha.
  if (path == SERVER_PATH)
  {
    if (request.method != "GET")
      reply_error(response, 405, "Use GET");
    else
      server_info(response);
    return true;
  }
  if (!path_within(path, EXPORTS_PATH))
    return false;
  // Held until the reply is made, waits for ganesha included, so that changes to the records and
  // to the configuration do not interleave.
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ensure_tables())
    return reply_error(response, 500, "Failed to open the export records"), true;
  // prefix is 20 characters long, so "/q4/r/v2/nfs/exports/abc" gives "abc" from position 21. With
  // nothing after the slash, or no slash, uuid is empty and the request is for the whole
  // collection.
  std::string const uuid = path.size() > prefix + 1 ? path.substr(prefix + 1) : std::string();
  if (uuid.empty())
  {
    if (request.method == "POST")
      create(request, response);
    else if (request.method == "GET")
      list(request, response);
    else
      reply_error(response, 405, "Use GET or POST");
  }
  else if (request.method == "DELETE")
    remove(uuid, response);
  else
    reply_error(response, 405, "Use DELETE");
  return true;
}

// Fills out from a JSON object and checks it, both for a new request and for each stored row on
// load. Rules tightened here therefore also withdraw stored exports that no longer meet them.
bool Backupd_NFS_Exports::read_record(const Object &body, Export &out, std::string &error, bool resolve_names) const
{
  try
  {
    auto text = [&body](const char *key, std::string &target) {
      auto found = body.find(key);
      if (found != body.end() && !found->second.is_null())
        target = found->second.get_str();
    };
    auto flag = [&body](const char *key, bool &target) {
      auto found = body.find(key);
      if (found != body.end() && !found->second.is_null())
        target = found->second.get_bool();
    };
    // Unlike the other members, a type that is present but null is an error: get_int throws on it.
    auto type = body.find("type");
    if (type != body.end())
      out.type = type->second.get_int();
    text("path", out.path);
    text("pool_uuid", out.pool_uuid);
    text("pseudo", out.pseudo);
    text("fsal", out.fsal);
    text("squash", out.squash);
    flag("nfsv3", out.nfsv3);
    flag("readonly", out.readonly);
    auto clients = body.find("clients");
    if (clients != body.end() && !clients->second.is_null())
      for (const Value &c : clients->second.get_array())
        out.clients.push_back(c.get_str());
  }
  catch (const std::exception &e)
  {
    error = std::string("a member has the wrong type: ") + e.what();
    return false;
  }
  if (out.type == 1)
  {
    if (!is_safe_name(out.pool_uuid))
      return error = "a pool export needs its pool_uuid", false;
    // Replaces any path the body gave: pool_uuid "ab" with pools directory "/p" gives
    // "/p/ab/data".
    out.path = pools_dir_ + "/" + out.pool_uuid + "/data";
  }
  else if (out.type != 0)
    return error = "unknown export type " + std::to_string(out.type), false;

  std::error_code ec;
  // canonical needs an existing path and returns an empty one on error. The result must equal the
  // text given, so what is stored and compared later is the one spelling of that directory.
  fs::path const real = fs::canonical(out.path, ec);
  fs::path const pools = fs::canonical(pools_dir_, ec);
  if (out.path.empty() || out.path[0] != '/' || !is_config_word(out.path, "/_-.") || real.empty() ||
      real.string() != out.path || !fs::is_directory(real, ec))
    return error = "the path must be an existing directory named without links, '.' or '..'", false;
  // The pools directory itself is refused as well, because exporting it would open all pools at
  // once.
  if (pools.empty() || real == pools || !is_inside(real, pools))
    return error = "only directories of the pools are exported", false;
  if (out.pseudo.empty())
    out.pseudo = out.path;
  if (!is_pseudo_path(out.pseudo))
    return error = "invalid pseudo path " + out.pseudo, false;
  if (out.fsal != "VFS")
    return error = "unsupported FSAL " + out.fsal, false;
  if (std::find(std::begin(SQUASHES), std::end(SQUASHES), out.squash) == std::end(SQUASHES))
    return error = "unknown squash " + out.squash, false;
  if (out.clients.empty())
    return error = "an export needs its clients: it is never opened to everyone", false;
  for (const std::string &c : out.clients)
    if (!is_single_host(c, resolve_names, error))
      return false;
  return true;
}

// Checks the request, withdraws stale rows, looks for conflicts, stores the row and only then
// applies it, since apply works from the store and not from e.
void Backupd_NFS_Exports::create(const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body))
    return;
  Export e;
  std::string error;
  if (!read_record(body, e, error, true))
    return reply_error(response, 400, "Invalid export: " + error);
  std::vector<Export> exports;
  bool withdrew = false;
  if (!load_exports(exports, &withdrew))
    return reply_error(response, 500, "Failed to read the export records");
  // ganesha lets go of withdrawn exports first: it would take a new one of
  // the same path or pseudo path for a duplicate of theirs.
  if (withdrew && !apply(error))
    return reply_error(response, 500, "Failed to withdraw stale exports: " + error);
  for (const Export &other : exports)
    if (other.pseudo == e.pseudo || other.path == e.path)
      return reply_error(response, 409, "The directory " + e.path + " is exported already");
  e.uuid = uuid_string();
  // The id is chosen in the same transaction that inserts the row, and must be set before dump
  // runs: load_exports takes the id from the document, not from the column.
  bool const stored = store_.transaction([&e](sqlite3 *db) {
    if (!next_export_id(db, e.export_id))
      return false;
    Statement s(db, "INSERT INTO nfs_exports (uuid, export_id, document) VALUES (?, ?, ?)");
    return s && s.bind(1, e.uuid).bind(2, e.export_id).bind(3, json_spirit::write_string(e.dump())).done();
  });
  if (!stored)
    return reply_error(response, 500, "Failed to store the export");
  // Passing e makes apply confirm in the log that ganesha took this very export, not merely that
  // it read its configuration.
  if (!apply(error, &e))
  {
    // Takes the row out again and applies once more, so that neither the store nor the
    // configuration keeps an export the client was told had failed. The reply carries the first
    // error; that of the second apply is dropped. The id stays recorded as the last one given.
    store_.transaction([&e](sqlite3 *db) {
      Statement s(db, "DELETE FROM nfs_exports WHERE uuid = ?");
      return s && s.bind(1, e.uuid).done();
    });
    std::string ignored;
    apply(ignored);
    return reply_error(response, 500, "Failed to export " + e.path + ": " + error);
  }
  Object answer;
  answer["uuid"] = Value(e.uuid);
  answer["export_id"] = Value(e.export_id);
  reply(response, 201, Value(answer));
}

// Ids come from the store, the rows no listing shows included, and follow
// the last one given: a running ganesha keeps an export by its id, and would
// take a withdrawn export's id given again for a change of that export.
bool Backupd_NFS_Exports::next_export_id(sqlite3 *db, int &id)
{
  Statement last(db, "SELECT last FROM nfs_export_ids");
  // Without a recorded id the count starts at 0, so the first id given is 1.
  int candidate = last && last.step() == SQLITE_ROW ? last.number(0) : 0;
  for (int tried = 0; tried < MAX_EXPORT_ID; ++tried)
  {
    // After 65535 comes 1, which leaves out 0. With 7 recorded last and 8 in use, the loop passes
    // over 8 and gives 9; it ends after trying each id once.
    candidate = candidate >= MAX_EXPORT_ID ? 1 : candidate + 1;
    Statement used(db, "SELECT 1 FROM nfs_exports WHERE export_id = ?");
    if (!used)
      return false;
    int const rc = used.bind(1, candidate).step();
    // SQLITE_DONE on the first step means that no row has this id. The old record is deleted
    // before the new one goes in, so the table holds a single row.
    if (rc == SQLITE_DONE)
    {
      id = candidate;
      Statement clear(db, "DELETE FROM nfs_export_ids");
      Statement keep(db, "INSERT INTO nfs_export_ids (last) VALUES (?)");
      return clear && clear.done() && keep && keep.bind(1, candidate).done();
    }
    if (rc != SQLITE_ROW)
      return false;
  }
  return false;
}

void Backupd_NFS_Exports::list(const Http_Request &request, Http_Response &response)
{
  std::vector<Export> exports;
  bool withdrew = false;
  std::string error;
  // Loading may have deleted stale rows; ganesha is made to drop them before the list is shown, so
  // that the reply does not hide an export still being served.
  if (!load_exports(exports, &withdrew) || (withdrew && !apply(error)))
    return reply_error(response, 500, "Failed to read the export records");
  auto uuid = request.query.find("uuid");
  Array rows;
  // A uuid that matches nothing gives an empty list, not a 404.
  for (const Export &e : exports)
    if (uuid == request.query.end() || uuid->second == e.uuid)
      rows.push_back(e.dump());
  reply_rows(response, std::move(rows));
}

void Backupd_NFS_Exports::remove(const std::string &uuid, Http_Response &response)
{
  bool found = false;
  // The row goes first because apply builds the configuration from the store. If apply then fails,
  // the row stays deleted, and the next apply that succeeds leaves the export out.
  if (!store_.delete_by_uuid("DELETE FROM nfs_exports WHERE uuid = ?", uuid, found))
    return reply_error(response, 500, "Failed to remove the export record");
  if (!found)
    return reply_error(response, 404, "No such export " + uuid);
  std::string error;
  if (!apply(error))
    return reply_error(response, 500, "Failed to withdraw the export: " + error);
  response.status = 204;
  response.body.clear();
}

void Backupd_NFS_Exports::server_info(Http_Response &response)
{
  Object answer;
  answer["host"] = Value("127.0.0.1");
  answer["nfs_port"] = Value(nfs_port_);
  answer["mount_port"] = Value(mount_port_);
  answer["running"] = Value(ganesha_running());
  reply(response, 200, Value(answer));
}

// Runs act only when no export lies in dir or is dir itself, and holds mutex_ meanwhile so that
// none can be created between the check and the act. act must therefore not call back into a
// method that takes mutex_. A false result with exported unset means the records could not be read
// or act itself failed.
bool Backupd_NFS_Exports::unless_exported(const std::string &dir, const std::function<bool()> &act, bool &exported)
{
  exported = false;
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Export> exports;
  if (!ensure_tables() || !load_exports(exports))
    return false;
  std::error_code ec;
  // weakly_canonical also resolves a path whose last parts do not exist. With dir "/p/ab", an
  // export of "/p/ab/data" counts as inside.
  fs::path const root = fs::weakly_canonical(dir, ec);
  for (const Export &e : exports)
    if (is_inside(fs::path(e.path), root))
      exported = true;
  return !exported && act();
}

// Appends the valid exports in id order and deletes the rows that are not valid. Rows are copied
// out first, so the checks against the file system run outside the transaction. withdrew, when
// given, is set if rows were found invalid, and tells the caller that ganesha may still serve
// them.
bool Backupd_NFS_Exports::load_exports(std::vector<Export> &exports, bool *withdrew)
{
  std::vector<std::pair<std::string, std::string>> documents;
  bool const read = store_.transaction([&documents](sqlite3 *db) {
    Statement s(db, "SELECT uuid, document FROM nfs_exports ORDER BY export_id");
    if (!s)
      return false;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      documents.emplace_back(s.text(0), s.text(1));
    // A step that ended in an error must not pass for the end of the rows: the exports not yet
    // read would drop out of the next configuration.
    return rc == SQLITE_DONE;
  });
  if (!read)
    return false;
  std::vector<std::string> withdrawn;
  for (const auto &row : documents)
  {
    Value value;
    std::string error = "the record is not a JSON object";
    Export e;
    bool valid = json_spirit::read(row.second, value) && value.type() == json_spirit::obj_type &&
                 read_record(value.get_obj(), e, error, false);
    if (valid)
    {
      const Object &obj = value.get_obj();
      auto uuid = obj.find("uuid");
      auto id = obj.find("export_id");
      // The uuid in the document must equal the row's key, because create and remove delete by the
      // key.
      valid = uuid != obj.end() && id != obj.end() && uuid->second.type() == json_spirit::str_type &&
              id->second.type() == json_spirit::int_type && uuid->second.get_str() == row.first;
      if (valid)
      {
        e.uuid = uuid->second.get_str();
        e.export_id = id->second.get_int();
      }
      else
        error = "its uuid or export id is damaged";
    }
    if (valid)
      exports.push_back(e);
    else
    {
      fprintf(stderr, "backupd: withdrawing NFS export %s: %s\n", row.first.c_str(), error.c_str());
      withdrawn.push_back(row.first);
    }
  }
  if (withdrawn.empty())
    return true;
  if (withdrew != nullptr)
    *withdrew = true;
  return store_.transaction([&withdrawn](sqlite3 *db) {
    for (const std::string &uuid : withdrawn)
    {
      Statement s(db, "DELETE FROM nfs_exports WHERE uuid = ?");
      if (!s || !s.bind(1, uuid).done())
        return false;
    }
    return true;
  });
}

// Writes the whole configuration from exports each time; an export is withdrawn simply by not
// being in it.
bool Backupd_NFS_Exports::write_configuration(const std::vector<Export> &exports, std::string &error)
{
  std::ostringstream conf;
  // ganesha names each export it takes at this level: apply looks for it.
  conf << "LOG { COMPONENTS { CONFIG = INFO; } }\n"
       << "NFS_CORE_PARAM {\n"
       << "  Protocols = 3, 4;\n"
       << "  NFS_Port = " << nfs_port_ << ";\n"
       << "  MNT_Port = " << mount_port_ << ";\n"
       << "  NLM_Port = " << nlm_port_ << ";\n"
       << "  Enable_NLM = false;\n"
       << "  Enable_RQUOTA = false;\n"
       // Clients mount over TCP; every program registered with the one
       // rpcbind is one more that two servers starting together fight over.
       << "  Enable_UDP = false;\n"
       << "  Bind_addr = 127.0.0.1;\n"
       << "}\n"
       << "NFSV4 { Graceless = true; RecoveryRoot = " << state_dir_ << "/recovery; }\n"
       << "NFS_KRB5 { Active_krb5 = false; }\n";
  for (const Export &e : exports)
  {
    std::string clients;
    for (const std::string &c : e.clients)
      clients += (clients.empty() ? "" : ", ") + c;
    // Nobody gets in but the named clients, with the access the record asks.
    conf << "EXPORT {\n"
         << "  Export_Id = " << e.export_id << ";\n"
         << "  Path = " << e.path << ";\n"
         << "  Pseudo = " << e.pseudo << ";\n"
         << "  Access_Type = NONE;\n"
         << "  Squash = " << e.squash << ";\n"
         << "  Protocols = " << (e.nfsv3 ? "3" : "4") << ";\n"
         << "  Transports = TCP;\n"
         << "  CLIENT { Clients = " << clients << "; Access_Type = " << (e.readonly ? "RO" : "RW") << "; }\n"
         << "  FSAL { Name = " << e.fsal << "; }\n"
         << "}\n";
  }
  std::string const path = state_dir_ + "/ganesha.conf";
  // Written aside and renamed over the old file, so that ganesha reads either the old
  // configuration or the new one, never half of one.
  std::string const temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << conf.str();
    // Closed before the check, because a failed write may show only when the buffer is flushed.
    out.close();
    if (!out)
      return error = "cannot write " + temp, false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec)
    return error = "cannot replace " + path, false;
  return true;
}

// Brings ganesha in line with the store: loads the records, writes the configuration, then starts
// or reloads ganesha. With added set, success also needs ganesha's own log line for that export.
bool Backupd_NFS_Exports::apply(std::string &error, const Export *added)
{
  std::vector<Export> exports;
  if (!load_exports(exports))
    return error = "cannot read the export records", false;
  std::error_code ec;
  fs::create_directories(state_dir_ + "/recovery", ec);
  // ganesha's configuration, log and client records name the exports and
  // who mounts them: they are the server's alone.
  fs::permissions(state_dir_, fs::perms::owner_all, ec);
  if (ec)
    return error = "cannot make " + state_dir_ + " owner-only", false;
  if (!write_configuration(exports, error))
    return false;
  // Taken before ganesha is started or signalled, so the search at the end sees only what this
  // change logged and not an older line about the same export.
  std::streamoff const since = log_end();
  // Joins the keeper of a ganesha that has ended; start_ganesha_once assigns a new thread to
  // keeper_, and doing so while the old one is joinable would end the process.
  forget_ended_ganesha();
  if (!ganesha_running())
  {
    // The first start waits for the first export. A ganesha already running is kept and reloaded
    // even when its last export goes.
    if (exports.empty())
      return true;
    if (!start_ganesha(error))
      return false;
  }
  else if (!reload_ganesha(error))
    return false;
  // ganesha leaves out an export block it cannot take and goes on with the
  // others; it names each export it takes as it takes it, before it says it
  // has started or read its configuration again.
  if (added == nullptr ||
      log_since(since).find("Export " + std::to_string(added->export_id) + " created at pseudo (" + added->pseudo +
                            ") with path (" + added->path + ")") != std::string::npos)
    return true;
  return error = "ganesha does not serve it; see " + state_dir_ + "/ganesha.log", false;
}

// Opening at the end makes tellg the size of the log; a log that does not exist yet counts as 0.
std::streamoff Backupd_NFS_Exports::log_end() const
{
  std::ifstream in(state_dir_ + "/ganesha.log", std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// Each look reads everything after offset again, so a marker that was only partly written at one
// look is found whole at the next. A log that cannot be opened gives an empty string.
std::string Backupd_NFS_Exports::log_since(std::streamoff offset) const
{
  std::ifstream in(state_dir_ + "/ganesha.log", std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Backupd_NFS_Exports::reload_ganesha(std::string &error)
{
  // The watch and the offset both come before the signal, so that an answer ganesha logs at once
  // is not missed.
  Directory_Change_Wait log_change(state_dir_);
  std::streamoff const since = log_end();
  if (!signal_ganesha(SIGHUP))
    return error = "ganesha cannot be reloaded", false;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(GANESHA_WAIT_SECONDS);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (log_since(since).find(RELOADED_MARKER) != std::string::npos)
      return true;
    if (!ganesha_running())
    {
      // Gone while reading its configuration: a new one reads it afresh.
      forget_ended_ganesha();
      return start_ganesha(error);
    }
    log_change.wait(GANESHA_LOOK_INTERVAL);
  }
  return error = "ganesha did not read its configuration again; see " + state_dir_ + "/ganesha.log", false;
}

bool Backupd_NFS_Exports::start_ganesha(std::string &error)
{
  // Port 0 is what free_loopback_port returned on failure.
  if (nfs_port_ == 0 || mount_port_ == 0 || nlm_port_ == 0)
    return error = "no free port for ganesha", false;
  if (!ensure_rpcbind())
    return error = "rpcbind does not run", false;
  // ganesha instances starting at once register the same programs with the
  // one rpcbind, and one of them may give up: such an early end is tried
  // again.
  for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt)
  {
    bool exited_early = false;
    if (start_ganesha_once(error, exited_early))
      return true;
    // Only an early end is worth another attempt; a failed fork or a start that ran out of time
    // returns at once. The pause grows, 200 ms after the first attempt and 400 ms after the
    // second, to let the instances drift apart.
    if (!exited_early)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  return false;
}

// Forks ganesha from a new keeper thread and waits until it serves. keeper_ must not be joinable
// on entry; both failure paths after the fork join it again, which lets start_ganesha repeat the
// call.
bool Backupd_NFS_Exports::start_ganesha_once(std::string &error, bool &exited_early)
{
  std::string const conf = state_dir_ + "/ganesha.conf";
  std::string const log = state_dir_ + "/ganesha.log";
  std::string const pid_file = state_dir_ + "/ganesha.pid";
  Directory_Change_Wait log_change(state_dir_);
  std::streamoff const since = log_end();
  std::promise<pid_t> started;
  std::future<pid_t> pid_of = started.get_future();
  {
    std::lock_guard<std::mutex> guard(keeper_mutex_);
    pid_ = -1;
    exited_ = false;
  }
  keeper_ = std::thread([this, conf, log, pid_file, &started] {
    pid_t const parent = getpid();
    pid_t const child = fork();
    if (child == 0)
    {
      // ganesha ends with this thread, which ends with the server.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that ends after prctl; if the server was gone
      // before, the parent id has changed and the child leaves by itself.
      if (getppid() != parent)
        _exit(1);
      // A blocked signal stays blocked across fork and exec, and ganesha has to receive the SIGHUP
      // and SIGTERM sent to it.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Keeps the server's open sockets and files out of ganesha, which would otherwise hold them
      // open after the server closed them; 0, 1 and 2 stay.
      for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
      // With -F ganesha stays in the foreground, so the forked child remains the process that the
      // keeper waits for and that pid_ names.
      std::vector<const char *> args = {"ganesha.nfsd", "-F", "-f", conf.c_str(), "-L", log.c_str(),
                                        "-p", pid_file.c_str(), "-N", "NIV_EVENT", nullptr};
      execvp(args[0], const_cast<char *const *>(args.data()));
      // Reached only when execvp failed. _exit skips the exit handlers copied from the server, and
      // the wait below sees an early end.
      _exit(127);
    }
    {
      std::lock_guard<std::mutex> guard(keeper_mutex_);
      pid_ = child;
      exited_ = child < 0;
    }
    started.set_value(child);
    if (child < 0)
      return;
    // Learn of the end without reaping, mark ganesha gone, then reap it.
    siginfo_t info;
    // WNOWAIT leaves the ended child as a zombie, so its pid cannot pass to another process while
    // exited_ is still false and signal_ganesha might use it.
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    // Marking and reaping happen under one lock, so whoever holds keeper_mutex_ and sees exited_
    // false has a pid that is still ganesha's.
    std::lock_guard<std::mutex> guard(keeper_mutex_);
    exited_ = true;
    ::waitpid(child, nullptr, 0);
    keeper_wake_.notify_all();
  });
  // get returns only after the keeper has recorded pid_; without this wait, ganesha_running below
  // could take a child not yet forked for one that has ended.
  if (pid_of.get() < 0)
  {
    keeper_.join();
    return error = "cannot start ganesha", false;
  }
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(GANESHA_WAIT_SECONDS);
  while (std::chrono::steady_clock::now() < deadline)
  {
    // The marker alone is not enough: the NFS port must accept connections too, since a client may
    // mount as soon as this returns.
    if (log_since(since).find(STARTED_MARKER) != std::string::npos && port_answers(nfs_port_))
      return true;
    if (!ganesha_running())
    {
      exited_early = true;
      // Joins the keeper so that the next attempt may assign a new thread to keeper_.
      forget_ended_ganesha();
      return error = "ganesha ended at its start; see " + log, false;
    }
    log_change.wait(GANESHA_LOOK_INTERVAL);
  }
  // ganesha still runs but took too long. It is stopped, and exited_early stays false, so
  // start_ganesha does not try again.
  stop_ganesha();
  return error = "ganesha did not start; see " + log, false;
}

bool Backupd_NFS_Exports::ganesha_running()
{
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  return pid_ > 0 && !exited_;
}

bool Backupd_NFS_Exports::signal_ganesha(int sig)
{
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  // The test of pid_ matters: kill with -1 would signal every process the server may signal.
  return pid_ > 0 && !exited_ && ::kill(pid_, sig) == 0;
}

void Backupd_NFS_Exports::forget_ended_ganesha()
{
  {
    std::lock_guard<std::mutex> guard(keeper_mutex_);
    // Returns while ganesha runs, as joining the keeper then would block until ganesha ended.
    if (!exited_ && pid_ > 0)
      return;
    pid_ = -1;
  }
  if (keeper_.joinable())
    keeper_.join();
}

void Backupd_NFS_Exports::stop_ganesha()
{
  // Not joinable means that no keeper was started or that it has been joined already, so there is
  // no process to stop.
  if (!keeper_.joinable())
    return;
  {
    std::unique_lock<std::mutex> lock(keeper_mutex_);
    if (pid_ > 0 && !exited_)
      ::kill(pid_, SIGTERM);
    // Waiting releases the mutex, which the keeper needs to set exited_. After 10 seconds without
    // an end, SIGKILL follows SIGTERM.
    if (!keeper_wake_.wait_for(lock, std::chrono::seconds(10), [this] { return exited_ || pid_ <= 0; }) &&
        pid_ > 0 && !exited_)
      ::kill(pid_, SIGKILL);
  }
  // Joined with the lock released: after a SIGKILL the keeper still has to take the mutex to mark
  // and reap ganesha, and would otherwise wait for this thread while it waits for the keeper.
  keeper_.join();
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  pid_ = -1;
}
