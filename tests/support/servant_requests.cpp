/*
 * Builds the parameters of backup and restore requests, wraps parameters as JSON-RPC and reads the
 * answers. A backup is described by a struct and a restore by a JSON object, but both take the
 * port and access key from the server and the machine's ids from the target. The line that comes
 * back from a servant goes to servant_result, which sorts it into a result, an error message or
 * neither.
 */
#include "support/servant_requests.h"

#include "support/backup_server_process.h"

#include "client_io/client_io_options_json.h"
#include "json_spirit/json_spirit_reader.h"
#include "runtime/uuid_string.h"

using json_spirit::Object;
using json_spirit::Value;

Backup_Servant_Params backup_servant_params(const Backup_Server_Process &server, const std::string &pool,
                                            const VMware_Login &login, const Servant_Job_Target &target,
                                            int backup_type)
{
  Backup_Servant_Params params;
  params.target_uri = server.url() + "/q4/storage/" + pool;
  params.def_id = target.def_id;
  params.resource_uuid = target.resource_uuid;
  params.backup_type = backup_type;
  params.pool_id = pool;
  params.options["transport_mode"] = "nbd";
  params.options["parallel_disks_per_vm"] = 2;
  params.options["enable_cbt"] = true;
  params.options["allocated_blocks"] = true;
  params.options["snapshot"] = "normal";
  Client_IO_Base::Options io;
  // The access key travels twice: as a header among the client I/O options, and again as
  // access_key beside the backupd host and port.
  io.set_extra_option("X-Access-Key", server.access_key());
  params.client_io_options = dump_client_io_options(io);
  params.backupd_host = "127.0.0.1";
  params.backupd_port = static_cast<uint16_t>(server.port());
  params.access_key = server.access_key();
  params.vm_uuid = target.vm_uuid;
  params.instance_uuid = target.instance_uuid;
  params.vm_moid = target.vm_moid;
  // Drawn anew on each call, so two requests built for the same target name different backup sets.
  params.backup_set_uuid = uuid_string();
  params.login = login;
  return params;
}

Object restore_servant_params(const Backup_Server_Process &server, const std::string &pool,
                              const VMware_Login &login, const Servant_Job_Target &target, int restore_type,
                              const json_spirit::Array &catalogs)
{
  Client_IO_Base::Options io;
  io.set_extra_option("X-Access-Key", server.access_key());
  // Unlike the backup parameters, these carry no target URI: the pool is named by "pool_uuid"
  // alone. The login is spread over single members rather than nested.
  return Object{{"def_id", target.def_id},
                {"restore_type", restore_type},
                {"resource_uuid", target.resource_uuid},
                {"pool_uuid", pool},
                {"options", Object{{"transport_mode", "nbd"}}},
                {"client_io_options", dump_client_io_options(io)},
                {"backupd_host", "127.0.0.1"},
                {"backupd_port", server.port()},
                {"access_key", server.access_key()},
                {"vm_uuid", target.vm_uuid},
                {"instance_uuid", target.instance_uuid},
                {"vm_moid", target.vm_moid},
                {"host", login.host},
                {"port", login.port},
                {"username", login.username},
                {"password", login.password},
                {"ssl", login.ssl},
                {"catalogs", catalogs}};
}

Backupd_Info backupd_endpoint(const Backup_Server_Process &server, const std::string &channel)
{
  Backupd_Info info;
  info.host = "127.0.0.1";
  info.port = static_cast<uint16_t>(server.port());
  info.access_key = server.access_key();
  info.channel_id = channel;
  return info;
}

Object json_rpc_request(const std::string &method, const Value &params, int id)
{
  return Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}};
}

// True means that the line was a well-formed answer, not that the request succeeded: an error
// answer returns true as well. At most one of the two outputs is written and neither is cleared,
// so callers pass both in empty to tell the cases apart.
bool servant_result(const std::string &answer, Object &result, std::string &error)
{
  Value reply;
  if (!json_spirit::read_string(answer, reply) || reply.type() != json_spirit::obj_type)
    return false;
  const Object &fields = reply.get_obj();
  Object::const_iterator const found = fields.find("result");
  // A "result" that is not an object, such as a null beside an error, does not count, and the
  // search goes on to "error".
  if (found != fields.end() && found->second.type() == json_spirit::obj_type)
  {
    result = found->second.get_obj();
    return true;
  }
  Object::const_iterator const failure = fields.find("error");
  if (failure == fields.end() || failure->second.type() != json_spirit::obj_type)
    return false;
  Object::const_iterator const message = failure->second.get_obj().find("message");
  // An answer like {"error": {"code": 5}} has no message and gets the fixed text, so that error is
  // not left empty.
  error = message != failure->second.get_obj().end() && message->second.type() == json_spirit::str_type
              ? message->second.get_str()
              : std::string("an error answer without a message");
  return true;
}
