/*
 * Answers the backup server's HTTP requests: it checks the access key, lets a test's canned answer
 * step in, then hands the request to the first component or route that takes it. Pool routes work
 * both on directories under pools_dir_ and on records in the store, and keep the two in step: a
 * new filesystem is built aside, recorded, then renamed into place, while a deletion drops the
 * record before the files. The test faults and delays share faults_mutex_, which is released
 * before a request is served, so a slow request does not hold up the others.
 */
#include "backupd_service.h"
#include "backupd_names.h"
#include "backupd_replies.h"
#include "backupd_tree.h"
#include "backupd_vmdk.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/install_root.h"
#include "runtime/password_cipher.h"
#include "runtime/uuid_string.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;
using namespace backupd_replies;

namespace
{
  // Names that become directory names: letters, digits, '_', '-', '.', not
  // starting with '.', at most 128 characters.

  std::string random_hex(size_t bytes)
  {
    // Each byte becomes two digits, high half first: 0xAF gives "af". Callers ask for 16 bytes
    // where they need a snapshot id of 32 digits, and for 8 where a name in the staging directory
    // need only be unlike its neighbours.
    std::vector<unsigned char> random(bytes);
    RAND_bytes(random.data(), static_cast<int>(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : random)
    {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

  // The reason for a failure goes to stderr only, since the callers answer with a general message.
  // What was copied before the failure stays in place, so each caller removes the target itself.
  bool copy_tree(const std::string &from, const std::string &to)
  {
    std::string error;
    if (backupd_tree::copy(from, to, error))
      return true;
    fprintf(stderr, "backupd: failed to copy %s to %s: %s\n", from.c_str(), to.c_str(), error.c_str());
    return false;
  }
}

// Members are initialised in the order the class declares them, not the order written here.
// nfs_exports_ must stay declared ahead of pools_dir_, because it reads the pools_dir parameter
// that pools_dir_ then moves from.
Backupd_Service::Backupd_Service(Backupd_Store &store, std::string password_key, Backupd_Access_Keys &access_keys,
                                 std::string pools_dir)
  : store_(store),
    catalog_(store),
    calls_(store),
    cdm_(store,
         [this](const std::string &pool, const std::string &name, const std::string &snapshot_id) {
           // This reaches nfs_exports_ and pools_dir_, which are constructed after cdm_, so the
           // callback may run only once the constructor has finished. It also captures this, so
           // the service must stay at one address for as long as cdm_ can call it.
           release_shared_copy(pool, name, snapshot_id);
         }),
    nfs_exports_(store, pools_dir, nfs_state_dir()),
    password_key_(std::move(password_key)),
    access_keys_(access_keys),
    pools_dir_(std::move(pools_dir))
{
}

std::string Backupd_Service::nfs_state_dir()
{
  // The process id gives each running server a directory of its own, so two servers on one machine
  // do not share export state. Within one process the path stays the same.
  return product_path("/var/opt/quorvan/kestrum3/backupd/nfs") + "/" + std::to_string(getpid());
}

size_t Backupd_Service::body_limit(const std::string &path)
{
  // Agents' answers and catalogue records list machines and disks; the
  // other routes take records and settings of a few fields.
  if (path_within(path, "/q4/channels") || path_within(path, "/q4/r/catalog") ||
      path_within(path, "/q4/r/instant_recovery") || path_within(path, "/q4/r/v2/cdm"))
    return 16 * 1024 * 1024;
  return 1024 * 1024;
}

void Backupd_Service::handle(const Http_Request &request, Http_Response &response)
{
  // Filled in by the key lookup. Further down, a non-empty host marks the key as belonging to one
  // host, which narrows what the request may do; an empty one is not narrowed.
  std::string caller_host;
  if (!access_keys_.find(request.header("x-access-key"), &caller_host))
  {
    reply_error(response, 401, "Missing or unknown access key");
    return;
  }
  // The two test routes come after the key check, so they need a key as well. They return before
  // the recording below, so setting a fault or reading the calls does not add to the list a test
  // is looking at.
  if (allow_faults_ && request.path == "/q4/test/faults")
    return set_fault(request, response);
  if (allow_faults_ && request.path == "/q4/test/calls")
    return calls_.list(request, response);
  handle_i(request, response, caller_host);
  // Recorded before the delay, so a test can already see the call in the list while its client is
  // still waiting. The work itself is done by then too; only the answer is held back.
  calls_.record(request, response);
  if (allow_faults_)
    if (int const delay = answer_delay_ms(request.path))
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

// Returns false only when it has already written an error answer. A missing or non-string path
// counts as success here because set_fault reads the same field next and answers 400 for it.
bool Backupd_Service::set_answer_delay(const Object &fault, Http_Response &response)
{
  auto const path = fault.find("path");
  auto const delay = fault.find("delay_ms");
  if (path == fault.end() || path->second.type() != json_spirit::str_type)
    return true; // set_fault tells
  // A test bed's hold stays short: a worker sleeps through it.
  if (delay != fault.end() &&
      (delay->second.type() != json_spirit::int_type || delay->second.get_int64() < 0 ||
       delay->second.get_int64() > 600000))
  {
    reply_error(response, 400, "delay_ms must be a number of milliseconds from 0 to 600000");
    return false;
  }
  // A missing delay_ms counts as 0 and so ends an earlier hold. With status 0 and delay_ms 5000,
  // set_fault drops the canned answer but the hold stays: the real answer is sent five seconds
  // late. The range check above makes the narrowing to int lossless.
  int const milliseconds = delay != fault.end() ? static_cast<int>(delay->second.get_int64()) : 0;
  std::lock_guard<std::mutex> guard(faults_mutex_);
  if (milliseconds == 0)
    delays_ms_.erase(path->second.get_str());
  else
    delays_ms_[path->second.get_str()] = milliseconds;
  return true;
}

int Backupd_Service::answer_delay_ms(const std::string &path)
{
  std::lock_guard<std::mutex> guard(faults_mutex_);
  for (const auto &delay : delays_ms_)
    if (delay.first == path || fnmatch(delay.first.c_str(), path.c_str(), 0) == 0)
      return delay.second;
  return 0;
}

// Three outcomes: no fault matches and the request is served; a fault matches and the request is
// not served at all; or a fault marked as handled matches and the request is served with its real
// answer thrown away. canned_answer has filled the response by the time it returns true.
void Backupd_Service::handle_i(const Http_Request &request, Http_Response &response, const std::string &caller_host)
{
  bool handled_first = false;
  if (canned_answer(request, response, handled_first) && !handled_first)
    return;
  if (handled_first)
  {
    // The work is done and its answer lost: the client gets the canned one.
    Http_Response lost;
    // The real answer must go to a separate object, since response already holds the canned one
    // and would be overwritten.
    handle_route(request, lost, caller_host);
    return;
  }
  handle_route(request, response, caller_host);
}

void Backupd_Service::handle_route(const Http_Request &request, Http_Response &response,
                                   const std::string &caller_host)
{
  // Each component returns true once it has taken the request, and the chain stops there, so the
  // routes below see only what all four declined. Of the four, only channels_ is told which host
  // is calling.
  if (catalog_.handle(request, response) || channels_.handle(request, response, caller_host) || cdm_.handle(request, response) ||
      nfs_exports_.handle(request, response))
    return;
  if (request.path == "/q4/r/image/vmdk")
    return write_vmdk_descriptor(store_, pools_dir_, request, response);
  if (request.path == "/q4/rpc")
  {
    if (request.method != "POST")
      return reply_error(response, 405, "Use POST");
    return handle_rpc(request, response);
  }
  if (request.path == "/q4/r/v2/resources")
  {
    if (request.method == "GET")
      return get_resources(request, response);
    if (request.method != "POST")
      return reply_error(response, 405, "Use GET or POST");
    // An endpoint's address and credentials are the installation's to set:
    // a host that could replace them would have other hosts log in to, and
    // restore backups into, a machine of its choosing.
    if (!caller_host.empty())
      return reply_error(response, 403, "A host's access key cannot register endpoints");
    return post_resource(request, response);
  }
  // 15 is the length of "/q4/r/v2/pools/" with its closing slash. The slash keeps a path such as
  // "/q4/r/v2/poolsx" out, and the second test lets in the bare path, which is where pools are
  // created.
  if (request.path.compare(0, 15, "/q4/r/v2/pools/") == 0 || request.path == "/q4/r/v2/pools")
    return handle_pools(request, response);
  reply_error(response, 404, "No such path");
}

bool Backupd_Service::canned_answer(const Http_Request &request, Http_Response &response, bool &handled_first)
{
  std::lock_guard<std::mutex> guard(faults_mutex_);
  auto fault = faults_.find(request.path);
  // An exact path is preferred; only without one are the keys tried as shell patterns, and the
  // first match in key order is taken.
  if (fault == faults_.end())
    fault = std::find_if(faults_.begin(), faults_.end(), [&request](const auto &f) {
      return fnmatch(f.first.c_str(), request.path.c_str(), 0) == 0;
    });
  if (fault == faults_.end())
    return false;
  // A method that differs ends the search: no other pattern is tried, and the request is served
  // normally. As faults_ has one entry for each path, a POST fault and a GET fault cannot stand on
  // the same path together.
  auto const method = fault_methods_.find(fault->first);
  if (method != fault_methods_.end() && method->second != request.method)
    return false;
  // A copy, so the "$id" replaced below stays in the stored fault and works again for the next
  // request.
  response = fault->second;
  handled_first = handled_first_.count(fault->first) != 0;
  // A canned JSON-RPC answer whose "id" is "$id" answers the request it got.
  Value canned, asked;
  // For a request with id 7, a canned {"id":"$id","result":{}} goes out with "id":7. The id is
  // copied as a JSON value, so a string id stays a string. If either body is not a JSON object, or
  // the request has no id, the canned body is sent exactly as it was set.
  if (json_spirit::read(response.body, canned) && canned.type() == json_spirit::obj_type &&
      json_spirit::read(request.body, asked) && asked.type() == json_spirit::obj_type)
  {
    Object &obj = canned.get_obj();
    auto id = obj.find("id");
    auto asked_id = asked.get_obj().find("id");
    if (id != obj.end() && id->second.type() == json_spirit::str_type && id->second.get_str() == "$id" &&
        asked_id != asked.get_obj().end())
    {
      id->second = asked_id->second;
      response.body = json_spirit::write_string(canned);
    }
  }
  return true;
}

void Backupd_Service::set_fault(const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body) || !set_answer_delay(body, response))
    return;
  Http_Response canned;
  std::string path;
  bool handled_first = false;
  std::string method;
  // A missing required field makes at() throw and a wrong type makes the get_ calls throw; both
  // end as a 400. Everything is read into locals first, so a bad request leaves the stored canned
  // answers untouched.
  try
  {
    path = body.at("path").get_str();
    method = body.count("method") ? body.at("method").get_str() : std::string();
    canned.status = body.at("status").get_int();
    canned.body = body.count("body") ? body.at("body").get_str() : std::string();
    handled_first = body.count("handled") != 0 && body.at("handled").get_bool();
  }
  catch (const std::exception &e)
  {
    return reply_error(response, 400, e.what());
  }
  // Taken only now because set_answer_delay locks the same mutex, which is not recursive. The
  // three containers change under one lock, so canned_answer cannot see a new answer paired with
  // the old method or handled flag.
  std::lock_guard<std::mutex> guard(faults_mutex_);
  // Cleared whatever the new status is, so a fault replacing an earlier one on the same path does
  // not inherit its method or handled flag. With status 0 nothing is put back and the fault is
  // gone.
  handled_first_.erase(path);
  fault_methods_.erase(path);
  if (canned.status != 0 && !method.empty())
    fault_methods_[path] = method;
  if (canned.status == 0)
    faults_.erase(path);
  else
    faults_[path] = canned;
  if (canned.status != 0 && handled_first)
    handled_first_.insert(path);
  response.status = 204;
  response.body.clear();
}

void Backupd_Service::handle_rpc(const Http_Request &request, Http_Response &response)
{
  Object answer;
  answer["jsonrpc"] = Value("2.0");
  // Stays null unless the message is an object with an id, which is how JSON-RPC answers a call
  // whose id could not be read.
  answer["id"] = Value();
  Value message;
  std::string error;
  int code = 0;
  std::string text;
  Value result;
  if (!json_spirit::read(request.body, message, error) || message.type() != json_spirit::obj_type)
  {
    code = -32700;
    text = "Parse error";
  }
  else
  {
    const Object &obj = message.get_obj();
    auto id = obj.find("id");
    if (id != obj.end())
      answer["id"] = id->second;
    auto version = obj.find("jsonrpc");
    auto method = obj.find("method");
    if (version == obj.end() || version->second.type() != json_spirit::str_type ||
        version->second.get_str() != "2.0" || method == obj.end() || method->second.type() != json_spirit::str_type)
    {
      code = -32600;
      text = "Invalid Request";
    }
    else if (method->second.get_str() == "vmware.query")
    {
      auto params = obj.find("params");
      // code is still 0 here and stays so on success; the query sets it only when it fails. Absent
      // params are passed as null, which the query refuses with -32602 in the same way as any
      // other non-object.
      result = rpc_vmware_query(params == obj.end() ? Value() : params->second, code, text);
    }
    else
    {
      code = -32601;
      text = "Method not found";
    }
  }
  // Exactly one of "error" and "result" is sent, as JSON-RPC requires. The HTTP status is 200 in
  // both cases, so a client has to look for "error" in the body.
  if (code != 0)
  {
    Object err;
    err["code"] = Value(code);
    err["message"] = Value(text);
    answer["error"] = Value(err);
  }
  else
  {
    answer["result"] = result;
  }
  reply(response, 200, Value(answer));
}

Value Backupd_Service::rpc_vmware_query(const Value &params, int &code, std::string &message)
{
  if (params.type() != json_spirit::obj_type)
  {
    code = -32602;
    message = "Params is not Object";
    return Value();
  }
  const Object &obj = params.get_obj();
  auto uuid = obj.find("uuid");
  if (uuid == obj.end() || uuid->second.type() != json_spirit::str_type || uuid->second.get_str().empty())
  {
    code = -32602;
    message = "Missing resource uuid";
    return Value();
  }
  Backupd_Store::Resource resource;
  if (!store_.get_resource(uuid->second.get_str(), resource))
  {
    code = -32001;
    message = "Resource not found";
    return Value();
  }
  // The password leaves the server only as stored: enciphered with the
  // installation's password key.
  Object result;
  result["address"] = Value(resource.address);
  result["port"] = Value(resource.port);
  result["username"] = Value(resource.username);
  result["password"] = Value(resource.password_cipher);
  result["ssl"] = Value(resource.ssl);
  return Value(result);
}

// A uuid that matches nothing gives an empty list with total 0 and status 200, not a 404. The rows
// leave out the password, even in its enciphered form; vmware.query is what hands that out.
void Backupd_Service::get_resources(const Http_Request &request, Http_Response &response)
{
  std::vector<Backupd_Store::Resource> resources;
  auto uuid = request.query.find("uuid");
  if (uuid != request.query.end())
  {
    Backupd_Store::Resource one;
    if (store_.get_resource(uuid->second, one))
      resources.push_back(one);
  }
  else
  {
    resources = store_.list_resources();
  }
  Array rows;
  for (const Backupd_Store::Resource &r : resources)
  {
    Object row;
    row["uuid"] = Value(r.uuid);
    row["name"] = Value(r.name);
    row["type"] = Value(r.type);
    row["address"] = Value(r.address);
    row["port"] = Value(r.port);
    row["username"] = Value(r.username);
    row["ssl"] = Value(r.ssl);
    Array flags;
    for (const std::string &flag : r.flags)
      flags.push_back(Value(flag));
    row["flags"] = Value(flags);
    rows.push_back(Value(row));
  }
  Object body;
  body["total"] = Value(static_cast<int>(rows.size()));
  body["rows"] = Value(rows);
  reply(response, 200, Value(body));
}

void Backupd_Service::post_resource(const Http_Request &request, Http_Response &response)
{
  Object body;
  if (!read_object_body(request, response, body))
    return;
  Backupd_Store::Resource r;
  std::string password;
  // address, port, username and password are required, and at() throws when one is missing. The
  // rest have defaults: a new uuid, an empty name, type "vmware", ssl on and no flags. A wrong
  // type in a field that is present is refused rather than replaced by the default.
  try
  {
    r.uuid = body.count("uuid") ? body.at("uuid").get_str() : uuid_string();
    r.name = body.count("name") ? body.at("name").get_str() : std::string();
    r.type = body.count("type") ? body.at("type").get_str() : std::string("vmware");
    r.address = body.at("address").get_str();
    r.port = body.at("port").get_int();
    r.username = body.at("username").get_str();
    password = body.at("password").get_str();
    r.ssl = body.count("ssl") ? body.at("ssl").get_bool() : true;
    if (body.count("flags"))
      for (const Value &flag : body.at("flags").get_array())
        r.flags.push_back(flag.get_str());
  }
  catch (const std::exception &e)
  {
    return reply_error(response, 400, std::string("Invalid resource: ") + e.what());
  }
  // A uuid left out was generated above, so an empty one here was sent as "". Ports 0 and 65536
  // are refused, 1 and 65535 accepted. Name and username may be empty.
  if (r.uuid.empty() || r.address.empty() || r.port < 1 || r.port > 65535)
    return reply_error(response, 400, "Invalid resource: uuid, address and port 1 to 65535 are required");
  if (!encrypt_string(password, password_key_.data(), password_key_.size(), r.password_cipher))
  {
    OPENSSL_cleanse(&password[0], password.size());
    return reply_error(response, 500, "Failed to encipher the password");
  }
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on a buffer that is not
  // read again. From here on only the enciphered form in r is needed.
  OPENSSL_cleanse(&password[0], password.size());
  if (!store_.put_resource(r))
    return reply_error(response, 500, "Failed to store the resource");
  Object answer;
  answer["uuid"] = Value(r.uuid);
  reply(response, 201, Value(answer));
}

// Routes by the number of path segments first and their words second.
// "/q4/r/v2/pools/p/filesystems/f/mount" splits into eight: parts[4] is the pool, parts[5] the
// collection, parts[6] the item and parts[7] the action. The size tests also guard the indexing,
// so a new route must check the size before reading a further part.
void Backupd_Service::handle_pools(const Http_Request &request, Http_Response &response)
{
  std::vector<std::string> const parts = path_segments(request.path);  // q4 r v2 pools ...
  if (parts.size() < 4 || parts[3] != "pools")
    return reply_error(response, 404, "No such path");
  if (parts.size() == 4)
  {
    Object body;
    if (request.method != "POST")
      return reply_error(response, 405, "Use POST");
    if (!read_object_body(request, response, body))
      return;
    return create_pool(body, response);
  }
  std::string const &pool = parts[4];
  // The name is checked before it is used, since pool_dir joins it to the path as it stands. The
  // handlers below do not check the pool again, so anything that calls them from elsewhere must do
  // so first.
  if (!is_safe_name(pool) || !store_.pool_exists(pool))
    return reply_error(response, 404, "No such pool");
  if (parts.size() == 5)
    return request.method == "GET" ? get_pool(pool, response) : reply_error(response, 405, "Use GET");
  if (parts[5] == "snapshots" && parts.size() == 6)
    return request.method == "POST" ? create_snapshot(pool, response) : reply_error(response, 405, "Use POST");
  if (parts[5] == "snapshots" && parts.size() == 7)
  {
    if (!is_safe_name(parts[6]))
      return reply_error(response, 404, "No such snapshot");
    return request.method == "GET" ? get_snapshot(pool, parts[6], response) : reply_error(response, 405, "Use GET");
  }
  if (parts[5] != "filesystems")
    return reply_error(response, 404, "No such path");
  if (parts.size() == 6)
  {
    if (request.method == "GET")
      return list_filesystems(pool, response);
    if (request.method != "POST")
      return reply_error(response, 405, "Use GET or POST");
    Object body;
    if (!read_object_body(request, response, body))
      return;
    return create_filesystem(pool, body, response);
  }
  std::string const &name = parts[6];
  if (!is_safe_name(name))
    return reply_error(response, 404, "No such filesystem");
  if (parts.size() == 7)
  {
    if (request.method == "GET")
      return get_filesystem(pool, name, response);
    return request.method == "DELETE" ? delete_filesystem(pool, name, response)
                                      : reply_error(response, 405, "Use GET or DELETE");
  }
  if (parts.size() == 9 && parts[7] == "snapshots")
  {
    if (!is_safe_name(parts[8]))
      return reply_error(response, 404, "No such snapshot");
    return request.method == "DELETE" ? delete_filesystem_snapshot(pool, name, parts[8], response)
                                      : reply_error(response, 405, "Use DELETE");
  }
  // Paths of six, seven and nine segments have been dealt with by now, so only the actions on one
  // filesystem are left, and all of them are POST.
  if (parts.size() != 8)
    return reply_error(response, 404, "No such path");
  if (request.method != "POST")
    return reply_error(response, 405, "Use POST");
  if (parts[7] == "mount" || parts[7] == "umount")
    return mount_filesystem(pool, name, parts[7] == "mount", response);
  if (parts[7] == "snapshots")
  {
    Object body;
    // The body is optional here: an empty one means no flush. A flush that is not a boolean also
    // counts as false rather than as an error.
    if (!request.body.empty() && !read_object_body(request, response, body))
      return;
    auto flush = body.find("flush");
    return snapshot_filesystem(pool, name, flush != body.end() && flush->second.type() == json_spirit::bool_type &&
                                             flush->second.get_bool(), response);
  }
  if (parts[7] == "rollback")
    return rollback_filesystem(pool, name, response);
  reply_error(response, 404, "No such path");
}

void Backupd_Service::create_pool(const Object &body, Http_Response &response)
{
  auto uuid = body.find("uuid");
  auto name = body.find("name");
  if (uuid == body.end() || uuid->second.type() != json_spirit::str_type || !is_safe_name(uuid->second.get_str()))
    return reply_error(response, 400, "A pool needs a uuid of letters, digits, '-' and '_'");
  std::string const id = uuid->second.get_str();
  std::error_code ec;
  fs::create_directories(pool_dir(id) + "/data", ec);
  fs::create_directories(pool_dir(id) + "/snapshots", ec);
  fs::create_directories(pool_dir(id) + "/filesystems", ec);
  // The label is optional, and a missing or non-string name falls back to the uuid.
  std::string const label = name != body.end() && name->second.type() == json_spirit::str_type ? name->second.get_str() : id;
  if (ec || !store_.put_pool(id, label))
    return reply_error(response, 500, "Failed to create the pool");
  get_pool(id, response);
  // get_pool has just set 200, so the status for a creation must be set after it.
  response.status = 201;
}

void Backupd_Service::get_pool(const std::string &pool, Http_Response &response)
{
  Object body;
  body["uuid"] = Value(pool);
  body["data_dir"] = Value(pool_dir(pool) + "/data");
  if (!storage_url_.empty())
    body["url"] = Value(storage_url_ + "/" + pool);
  reply(response, 200, Value(body));
}

// A snapshot is a copy of the pool's data as it is now, named by 32 hex
// digits.
void Backupd_Service::create_snapshot(const std::string &pool, Http_Response &response)
{
  std::string const id = random_hex(16);
  std::string const target = pool_dir(pool) + "/snapshots/" + id;
  if (!copy_tree(pool_dir(pool) + "/data", target))
  {
    // A snapshot is its directory: a half-made one would be listed.
    std::error_code ec;
    fs::remove_all(target, ec);
    return reply_error(response, 500, "Failed to take the snapshot");
  }
  Object body;
  body["id"] = Value(id);
  reply(response, 201, Value(body));
}

// A filesystem made from a snapshot is a copy of it; the snapshot stays as
// it was whatever is written into the filesystem. Without a snapshot the
// filesystem starts empty.
void Backupd_Service::create_filesystem(const std::string &pool, const Object &body, Http_Response &response)
{
  auto name = body.find("name");
  auto snapshot = body.find("snapshot_id");
  // A snapshot_id of null means the same as none: the filesystem starts empty.
  bool const from_snapshot = snapshot != body.end() && !snapshot->second.is_null();
  if (name == body.end() || name->second.type() != json_spirit::str_type || !is_safe_name(name->second.get_str()) ||
      (from_snapshot &&
       (snapshot->second.type() != json_spirit::str_type || !is_safe_name(snapshot->second.get_str()))))
    return reply_error(response, 400, "A filesystem needs a name, and a snapshot_id when one is given");
  Backupd_Store::Filesystem fs_record;
  fs_record.pool_uuid = pool;
  fs_record.name = name->second.get_str();
  fs_record.snapshot_id = from_snapshot ? snapshot->second.get_str() : std::string();
  std::string const source = pool_dir(pool) + "/snapshots/" + fs_record.snapshot_id;
  std::string const target = filesystem_dir(pool, fs_record.name);
  std::error_code ec;
  if (from_snapshot && !fs::is_directory(source, ec))
    return reply_error(response, 404, "No such snapshot");
  Backupd_Store::Filesystem existing;
  // Spares the copying when the name is plainly taken. It does not settle a race: another request
  // can take the name while the tree is being copied, so the store and the rename below decide.
  // The directory is tested too, in case one lies there without a record.
  if (store_.get_filesystem(pool, fs_record.name, existing) || fs::exists(target, ec))
    return reply_error(response, 409, "The filesystem exists already");
  // The tree is made aside and takes the name only when its record is in:
  // of two creations of one name, the one that loses removes only its own
  // tree, never the winner's.
  fs::create_directories(pool_dir(pool) + "/staging", ec);
  std::string const staged = pool_dir(pool) + "/staging/" + random_hex(8) + ".new";
  bool const made = from_snapshot ? copy_tree(source, staged) : fs::create_directory(staged, ec) && !ec;
  if (!made)
  {
    fs::remove_all(staged, ec);
    return reply_error(response, 500, "Failed to create the filesystem");
  }
  // Failure means either that another creation recorded the name first or that the store could not
  // write. Looking the name up again tells the two apart: a record found means 409, none means
  // 500.
  if (!store_.put_filesystem(fs_record))
  {
    fs::remove_all(staged, ec);
    if (store_.get_filesystem(pool, fs_record.name, existing))
      return reply_error(response, 409, "The filesystem exists already");
    return reply_error(response, 500, "Failed to store the filesystem");
  }
  // A plain rename would quietly replace an empty directory of that name. RENAME_NOREPLACE makes
  // the kernel refuse in the same step, leaving no gap between a check and the move.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
  {
    // Saved at once, as the store and file calls below may change errno before it is examined. The
    // record added above is then withdrawn, since it would name a filesystem whose tree never
    // arrived.
    int const error = errno;
    bool found = false, mounted = false;
    store_.delete_unmounted_filesystem(pool, fs_record.name, found, mounted);
    fs::remove_all(staged, ec);
    return error == EEXIST || error == ENOTEMPTY ? reply_error(response, 409, "The filesystem exists already")
                                                 : reply_error(response, 500, "Failed to create the filesystem");
  }
  Object answer;
  answer["name"] = Value(fs_record.name);
  reply(response, 201, Value(answer));
}

// This server shares the machine with its clients, so a filesystem is
// "mounted" where it lies: the answer names that directory.
void Backupd_Service::mount_filesystem(const std::string &pool, const std::string &name, bool mount,
                                       Http_Response &response)
{
  Backupd_Store::Filesystem fs_record;
  if (!store_.get_filesystem(pool, name, fs_record))
    return reply_error(response, 404, "No such filesystem");
  // One mount at a time: a second user of a mounted filesystem would have it
  // unmounted under it by the first one's unmount. The store decides which
  // of the mounts racing for it wins.
  if (mount && !store_.mount_if_unmounted(pool, name))
  {
    if (!store_.get_filesystem(pool, name, fs_record))
      return reply_error(response, 404, "No such filesystem");
    return reply_error(response, fs_record.mounted ? 409 : 500,
                       fs_record.mounted ? "The filesystem is mounted already" : "Failed to store the mount state");
  }
  // Unmounting does not look at the present state and has no notion of who mounted the filesystem;
  // it simply stores false.
  if (!mount && !store_.set_mounted(pool, name, false))
    return reply_error(response, 500, "Failed to store the mount state");
  Object answer;
  answer["name"] = Value(name);
  if (mount)
    answer["mountpoint"] = Value(pool_dir(pool) + "/filesystems/" + name);
  reply(response, 200, Value(answer));
}

void Backupd_Service::delete_filesystem(const std::string &pool, const std::string &name, Http_Response &response)
{
  std::string error;
  int const status = remove_filesystem(pool, name, error);
  if (status != 204)
    return reply_error(response, status, error);
  response.status = 204;
  response.body.clear();
}

// A filesystem that is mounted or exported is in use: deleting it would take
// it from under its user, and leave an export naming a directory that a
// later filesystem of the name would hand to the export's clients.
int Backupd_Service::remove_filesystem(const std::string &pool, const std::string &name, std::string &error)
{
  std::string const dir = filesystem_dir(pool, name);
  std::string const retired = pool_dir(pool) + "/staging/" + random_hex(8) + ".old";
  bool found = false, mounted = false, exported = false, stored = true;
  std::error_code ec;
  fs::create_directories(pool_dir(pool) + "/staging", ec);
  // Dropping the record and renaming the tree both happen inside the callback, which returns true
  // only when both are done. Both names lie in the pool's own directory, so the tree moves by a
  // single rename however large it is.
  bool const removed = nfs_exports_.unless_exported(
    dir,
    [&] {
      stored = store_.delete_unmounted_filesystem(pool, name, found, mounted);
      if (!stored || !found || mounted)
        return false;
      // Out of the export service's sight at once; the files go after.
      fs::rename(dir, retired, ec);
      // A directory that is already missing counts as removed, so a record without a tree can
      // still be deleted.
      return !ec || ec == std::errc::no_such_file_or_directory;
    },
    exported);
  if (removed)
  {
    // The slow part, done after the callback has returned. An error is ignored: the name is
    // already free, and what is left lies in staging under a random name.
    fs::remove_all(retired, ec);
    return 204;
  }
  if (exported)
    return error = "The filesystem is exported", 409;
  // found means something only when the store's call worked, so both are tested; a failed store
  // falls through to the 500 at the end. The comma expressions set the text and then return the
  // status.
  if (stored && !found)
    return error = "No such filesystem", 404;
  if (mounted)
    return error = "The filesystem is mounted", 409;
  return error = "Failed to delete the filesystem", 500;
}

// The filesystem that a shared snapshot's exportation was made with goes
// with the exportation, once its user has unmounted it; only a filesystem of
// that very snapshot is taken.
void Backupd_Service::release_shared_copy(const std::string &pool, const std::string &name,
                                          const std::string &snapshot_id)
{
  Backupd_Store::Filesystem fs_record;
  // These names come from cdm_ and not through handle_pools, so they are checked here before they
  // form a path. Comparing the snapshot protects a later filesystem that was given the same name
  // but made from another snapshot.
  if (!is_safe_name(pool) || !is_safe_name(name) || !store_.get_filesystem(pool, name, fs_record) ||
      fs_record.snapshot_id != snapshot_id)
    return;
  std::string error;
  // There is no request to answer here, so a refusal, such as 409 while the filesystem is still
  // mounted, is only logged and the filesystem stays.
  if (remove_filesystem(pool, name, error) != 204)
    fprintf(stderr, "backupd: the filesystem %s of pool %s stays: %s\n", name.c_str(), pool.c_str(), error.c_str());
}

void Backupd_Service::list_filesystems(const std::string &pool, Http_Response &response)
{
  Array rows;
  for (const Backupd_Store::Filesystem &f : store_.list_filesystems(pool))
  {
    Object row;
    row["name"] = Value(f.name);
    row["snapshot_id"] = Value(f.snapshot_id);
    row["mounted"] = Value(f.mounted);
    // The mountpoint appears only while mounted, and is the same directory that mount_filesystem
    // named in its answer.
    if (f.mounted)
      row["mountpoint"] = Value(filesystem_dir(pool, f.name));
    rows.push_back(Value(row));
  }
  Object body;
  body["rows"] = Value(rows);
  reply(response, 200, Value(body));
}

void Backupd_Service::get_filesystem(const std::string &pool, const std::string &name, Http_Response &response)
{
  Backupd_Store::Filesystem fs_record;
  if (!store_.get_filesystem(pool, name, fs_record))
    return reply_error(response, 404, "No such filesystem");
  Object body;
  body["name"] = Value(name);
  body["snapshot_id"] = Value(fs_record.snapshot_id);
  body["mounted"] = Value(fs_record.mounted);
  if (fs_record.mounted)
    body["mountpoint"] = Value(filesystem_dir(pool, name));
  Array snapshots;
  for (const std::string &id : store_.filesystem_snapshots(pool, name))
    snapshots.push_back(Value(id));
  body["snapshots"] = Value(snapshots);
  // Worked out from the directory at each request, as no size is kept in the record.
  body["used"] = Value(backupd_tree::allocated_bytes(filesystem_dir(pool, name)));
  reply(response, 200, Value(body));
}

// A filesystem snapshot is one of the pool's snapshots: a filesystem can be
// made from it as from any other.
void Backupd_Service::snapshot_filesystem(const std::string &pool, const std::string &name, bool flush,
                                          Http_Response &response)
{
  Backupd_Store::Filesystem fs_record;
  if (!store_.get_filesystem(pool, name, fs_record))
    return reply_error(response, 404, "No such filesystem");
  // Has to come before the copy. If it fails, the request ends with no snapshot made.
  if (flush && !backupd_tree::flush(filesystem_dir(pool, name)))
    return reply_error(response, 500, "Failed to write the filesystem out");
  std::string const id = random_hex(16);
  std::string const target = pool_dir(pool) + "/snapshots/" + id;
  std::error_code ec;
  if (!copy_tree(filesystem_dir(pool, name), target))
  {
    fs::remove_all(target, ec);
    return reply_error(response, 500, "Failed to take the snapshot");
  }
  // Recorded only after the copy is complete, because rollback picks its snapshot from these
  // records and must not find one half made. If recording fails, the copy is removed, or it would
  // remain as a pool snapshot whose id no one was told.
  if (!store_.add_filesystem_snapshot(pool, name, id))
  {
    fs::remove_all(target, ec);
    return reply_error(response, 500, "Failed to store the snapshot");
  }
  Object body;
  body["id"] = Value(id);
  body["name"] = Value(name);
  reply(response, 201, Value(body));
}

// Back to the newest snapshot of the filesystem, else to the snapshot it
// was made from, else empty. The filesystem is swapped in whole, so a
// rollback that fails half way leaves it as it was.
void Backupd_Service::rollback_filesystem(const std::string &pool, const std::string &name, Http_Response &response)
{
  Backupd_Store::Filesystem fs_record;
  if (!store_.get_filesystem(pool, name, fs_record))
    return reply_error(response, 404, "No such filesystem");
  if (fs_record.mounted)
    return reply_error(response, 409, "The filesystem is mounted");
  std::vector<std::string> const snapshots = store_.filesystem_snapshots(pool, name);
  // Relies on the store listing the snapshots oldest first. A filesystem made from A and
  // snapshotted as B, then C, goes back to C; with C deleted it goes to B, and with B deleted too,
  // to A. One made without a snapshot and with none of its own becomes empty.
  std::string const snapshot = !snapshots.empty() ? snapshots.back() : fs_record.snapshot_id;
  std::string const staging = pool_dir(pool) + "/staging/" + random_hex(8);
  std::string const retired = staging + ".old";
  std::error_code ec;
  fs::create_directories(pool_dir(pool) + "/staging", ec);
  bool const staged = snapshot.empty() ? fs::create_directory(staging, ec) && !ec
                                       : copy_tree(pool_dir(pool) + "/snapshots/" + snapshot, staging);
  if (!staged)
  {
    fs::remove_all(staging, ec);
    return reply_error(response, 500, "Failed to read the snapshot " + snapshot);
  }
  // Two renames swap the trees: the current one steps aside, then the staged one takes its name.
  // Between them the name does not exist for a moment, one reason why a mounted filesystem is
  // refused above.
  fs::rename(filesystem_dir(pool, name), retired, ec);
  if (!ec)
    fs::rename(staging, filesystem_dir(pool, name), ec);
  if (ec)
  {
    // Puts the old tree back if the second rename failed. If it was the first that failed, retired
    // does not exist, so this rename fails as well and the filesystem stays where it was.
    fs::rename(retired, filesystem_dir(pool, name), ec);
    fs::remove_all(staging, ec);
    return reply_error(response, 500, "Failed to roll the filesystem back");
  }
  // The swap is complete, so a failure to remove the old tree does not turn the answer into an
  // error. The store is not changed: the snapshots and the one the filesystem was made from
  // remain, and the rollback can be repeated.
  fs::remove_all(retired, ec);
  Object body;
  body["name"] = Value(name);
  body["snapshot_id"] = Value(snapshot);
  reply(response, 200, Value(body));
}

// A snapshot no backup set names (that of a run that failed after taking
// it): gone, later rollbacks of the filesystem reach the one before it.
void Backupd_Service::delete_filesystem_snapshot(const std::string &pool, const std::string &name,
                                                 const std::string &id, Http_Response &response)
{
  Backupd_Store::Filesystem fs_record;
  if (!store_.get_filesystem(pool, name, fs_record))
    return reply_error(response, 404, "No such filesystem");
  // The store must know the id as a snapshot of this very filesystem, which keeps the removal
  // below from reaching a snapshot of the pool's data or of another filesystem. The record goes
  // first, so a rollback does not choose a snapshot whose files are being deleted.
  if (!store_.delete_filesystem_snapshot(pool, name, id))
    return reply_error(response, 404, "No such snapshot of the filesystem");
  std::error_code ec;
  fs::remove_all(pool_dir(pool) + "/snapshots/" + id, ec);
  if (ec)
    return reply_error(response, 500, "Failed to delete the snapshot " + id);
  response.status = 204;
  response.body.clear();
}

void Backupd_Service::get_snapshot(const std::string &pool, const std::string &id, Http_Response &response)
{
  std::string const dir = pool_dir(pool) + "/snapshots/" + id;
  std::error_code ec;
  // Only the directory is consulted, not the store, so snapshots of the pool's data and of its
  // filesystems are found alike. With ec passed, a path that cannot be read gives a 404 instead of
  // an exception.
  if (!fs::is_directory(dir, ec))
    return reply_error(response, 404, "No such snapshot");
  Object body;
  body["id"] = Value(id);
  body["size"] = Value(backupd_tree::allocated_bytes(dir));
  reply(response, 200, Value(body));
}
