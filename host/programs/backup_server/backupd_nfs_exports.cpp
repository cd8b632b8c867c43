#include "backupd_nfs_exports.h"
#include "backupd_replies.h"
#include "sqlite_statement.h"

#include "runtime/subprocess.h"
#include "runtime/uuid_string.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    for (unsigned char c : text)
      if (!isalnum(c) && std::strchr(extra, c) == nullptr)
        return false;
    return true;
  }

  bool is_safe_name(const std::string &name)
  {
    return !name.empty() && name[0] != '.' && is_config_word(name, "_-.");
  }

  bool is_inside(const fs::path &path, const fs::path &root)
  {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
      if (p == path.end() || *p != *r)
        return false;
    return true;
  }

  const char *const SQUASHES[] = {"no_root_squash", "root_squash", "root_id_squash", "all_squash"};
}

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
  nfs_port_ = free_loopback_port();
  mount_port_ = free_loopback_port();
  nlm_port_ = free_loopback_port();
}

Backupd_NFS_Exports::~Backupd_NFS_Exports()
{
  stop_ganesha();
}

bool Backupd_NFS_Exports::ensure_tables()
{
  if (tables_)
    return true;
  tables_ = store_.create_table("CREATE TABLE IF NOT EXISTS nfs_exports (uuid TEXT PRIMARY KEY,"
                                " export_id INTEGER UNIQUE, document TEXT NOT NULL)");
  return tables_;
}

bool Backupd_NFS_Exports::handle(const Http_Request &request, Http_Response &response)
{
  std::string const &path = request.path;
  size_t const prefix = sizeof EXPORTS_PATH - 1;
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
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ensure_tables())
    return reply_error(response, 500, "Failed to open the export records"), true;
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

bool Backupd_NFS_Exports::read_record(const Object &body, Export &out, std::string &error) const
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
    out.path = pools_dir_ + "/" + out.pool_uuid + "/data";
  }
  else if (out.type != 0)
    return error = "unknown export type " + std::to_string(out.type), false;

  std::error_code ec;
  fs::path const real = fs::canonical(out.path, ec);
  fs::path const pools = fs::canonical(pools_dir_, ec);
  if (out.path.empty() || out.path[0] != '/' || !is_config_word(out.path, "/_-.") || real.empty() ||
      real.string() != out.path || !fs::is_directory(real, ec))
    return error = "the path must be an existing directory named without links, '.' or '..'", false;
  if (pools.empty() || real == pools || !is_inside(real, pools))
    return error = "only directories of the pools are exported", false;
  if (out.pseudo.empty())
    out.pseudo = out.path;
  if (out.pseudo[0] != '/' || !is_config_word(out.pseudo, "/_-."))
    return error = "invalid pseudo path " + out.pseudo, false;
  if (out.fsal != "VFS")
    return error = "unsupported FSAL " + out.fsal, false;
  if (std::find(std::begin(SQUASHES), std::end(SQUASHES), out.squash) == std::end(SQUASHES))
    return error = "unknown squash " + out.squash, false;
  if (out.clients.empty())
    return error = "an export needs its clients: it is never opened to everyone", false;
  for (const std::string &c : out.clients)
    if (!is_config_word(c, ".:/_-") || c == "*")
      return error = "invalid client " + c, false;
  return true;
}

void Backupd_NFS_Exports::create(const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body))
    return;
  Export e;
  std::string error;
  if (!read_record(body, e, error))
    return reply_error(response, 400, "Invalid export: " + error);
  std::vector<Export> exports;
  if (!load_exports(exports))
    return reply_error(response, 500, "Failed to read the export records");
  for (const Export &other : exports)
    if (other.pseudo == e.pseudo || other.path == e.path)
      return reply_error(response, 409, "The directory " + e.path + " is exported already");
  e.uuid = uuid_string();
  int max_id = 0;
  for (const Export &other : exports)
    max_id = std::max(max_id, other.export_id);
  e.export_id = max_id + 1;
  bool const stored = store_.transaction([&e](sqlite3 *db) {
    Statement s(db, "INSERT INTO nfs_exports (uuid, export_id, document) VALUES (?, ?, ?)");
    return s && s.bind(1, e.uuid).bind(2, e.export_id).bind(3, json_spirit::write_string(e.dump())).done();
  });
  if (!stored)
    return reply_error(response, 500, "Failed to store the export");
  if (!apply(error))
  {
    store_.transaction([&e](sqlite3 *db) {
      Statement s(db, "DELETE FROM nfs_exports WHERE uuid = ?");
      return s && s.bind(1, e.uuid).done();
    });
    apply(error);
    return reply_error(response, 500, "Failed to export " + e.path + ": " + error);
  }
  Object answer;
  answer["uuid"] = Value(e.uuid);
  answer["export_id"] = Value(e.export_id);
  reply(response, 201, Value(answer));
}

void Backupd_NFS_Exports::list(const Http_Request &request, Http_Response &response)
{
  std::vector<Export> exports;
  if (!load_exports(exports))
    return reply_error(response, 500, "Failed to read the export records");
  auto uuid = request.query.find("uuid");
  Array rows;
  for (const Export &e : exports)
    if (uuid == request.query.end() || uuid->second == e.uuid)
      rows.push_back(e.dump());
  reply_rows(response, std::move(rows));
}

void Backupd_NFS_Exports::remove(const std::string &uuid, Http_Response &response)
{
  bool found = false;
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
  {
    std::lock_guard<std::mutex> guard(mutex_);
    answer["running"] = Value(pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0);
  }
  reply(response, 200, Value(answer));
}

bool Backupd_NFS_Exports::load_exports(std::vector<Export> &exports)
{
  std::vector<std::string> documents;
  bool const read = store_.transaction([&documents](sqlite3 *db) {
    Statement s(db, "SELECT document FROM nfs_exports ORDER BY export_id");
    if (!s)
      return false;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      documents.push_back(s.text(0));
    return rc == SQLITE_DONE;
  });
  if (!read)
    return false;
  for (const std::string &text : documents)
  {
    Value value;
    std::string error;
    if (!json_spirit::read(text, value) || value.type() != json_spirit::obj_type)
      continue;
    Export e;
    const Object &obj = value.get_obj();
    if (!read_record(obj, e, error))
      continue;
    auto uuid = obj.find("uuid");
    auto id = obj.find("export_id");
    if (uuid == obj.end() || id == obj.end() || uuid->second.type() != json_spirit::str_type ||
        id->second.type() != json_spirit::int_type)
      continue;
    e.uuid = uuid->second.get_str();
    e.export_id = id->second.get_int();
    exports.push_back(e);
  }
  return true;
}

bool Backupd_NFS_Exports::write_configuration(const std::vector<Export> &exports, std::string &error)
{
  std::ostringstream conf;
  conf << "NFS_CORE_PARAM {\n"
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
  std::string const temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << conf.str();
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

bool Backupd_NFS_Exports::apply(std::string &error)
{
  std::vector<Export> exports;
  if (!load_exports(exports))
    return error = "cannot read the export records", false;
  std::error_code ec;
  fs::create_directories(state_dir_ + "/recovery", ec);
  if (!write_configuration(exports, error))
    return false;
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
  {
    pid_ = -1;
    end_keeper();
  }
  if (pid_ <= 0)
    return exports.empty() || start_ganesha(error);
  if (::kill(pid_, SIGHUP) != 0)
    return error = "ganesha cannot be reloaded", false;
  // ganesha reads the new exports shortly after the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

Backupd_NFS_Exports::Launch Backupd_NFS_Exports::launch_ganesha(std::string &error)
{
  std::string const conf = state_dir_ + "/ganesha.conf";
  std::string const log = state_dir_ + "/ganesha.log";
  std::string const pid_file = state_dir_ + "/ganesha.pid";
  std::error_code ignored;
  std::streamoff const log_start =
    static_cast<std::streamoff>(fs::exists(log, ignored) ? fs::file_size(log, ignored) : 0);
  std::promise<pid_t> started;
  std::future<pid_t> pid_of = started.get_future();
  keeper_stop_ = false;
  keeper_ = std::thread([this, conf, log, pid_file, &started] {
    pid_t const parent = getpid();
    pid_t const child = fork();
    if (child == 0)
    {
      // ganesha ends with this thread, which ends with the server.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent)
        _exit(1);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
      std::vector<const char *> args = {"ganesha.nfsd", "-F", "-f", conf.c_str(), "-L", log.c_str(),
                                        "-p", pid_file.c_str(), "-N", "NIV_EVENT", nullptr};
      execvp(args[0], const_cast<char *const *>(args.data()));
      _exit(127);
    }
    started.set_value(child);
    std::unique_lock<std::mutex> lock(keeper_mutex_);
    keeper_wake_.wait(lock, [this] { return keeper_stop_; });
  });
  pid_t const pid = pid_of.get();
  if (pid < 0)
  {
    end_keeper();
    error = "cannot start ganesha";
    return Launch::FAILED;
  }
  pid_ = pid;
  for (int i = 0; i < 300; ++i)
  {
    // Its ports answer before its programs are registered with rpcbind; a
    // ganesha that loses that registration to another one starting at the
    // same moment exits after its ports answered.
    if (log_says_initialized(log, log_start))
      return Launch::SERVING;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
    {
      pid_ = -1;
      end_keeper();
      return Launch::EXITED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop_ganesha();
  return Launch::HUNG;
}

bool Backupd_NFS_Exports::start_ganesha(std::string &error)
{
  if (nfs_port_ == 0 || mount_port_ == 0 || nlm_port_ == 0)
    return error = "no free port for ganesha", false;
  if (!ensure_rpcbind())
    return error = "rpcbind does not run", false;
  // Another ganesha starting at the same moment makes this one exit early;
  // a later attempt finds the registration free.
  const int ATTEMPTS = 6;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
  {
    Launch const launch = launch_ganesha(error);
    if (launch == Launch::SERVING)
      return true;
    if (launch != Launch::EXITED)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt + std::rand() % 200));
  }
  if (error.empty())
    error = "ganesha did not start; see " + state_dir_ + "/ganesha.log";
  return false;
}

bool Backupd_NFS_Exports::log_says_initialized(const std::string &log, std::streamoff log_start)
{
  std::ifstream in(log);
  if (!in.seekg(log_start))
    return false;
  std::string line;
  while (std::getline(in, line))
    if (line.find("NFS SERVER INITIALIZED") != std::string::npos)
      return true;
  return false;
}

void Backupd_NFS_Exports::end_keeper()
{
  if (!keeper_.joinable())
    return;
  {
    std::lock_guard<std::mutex> guard(keeper_mutex_);
    keeper_stop_ = true;
  }
  keeper_wake_.notify_all();
  keeper_.join();
}

void Backupd_NFS_Exports::stop_ganesha()
{
  if (pid_ <= 0)
    return end_keeper();
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i)
  {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
    {
      pid_ = -1;
      return end_keeper();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  end_keeper();
}
