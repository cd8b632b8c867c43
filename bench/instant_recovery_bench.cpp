// A machine of two 2 GiB thin disks holding 1 GiB of data each, recovered two
// ways in the same run: instantly, by a mount job of its merge backup run
// through the agent program (the set's storage snapshot mounted on the backup
// server, exported over NFS to the simulator's host, a new machine made on
// that datastore and powered on), and by a full restore of the disks by the
// restore servant (a real child process through the servant host). Prints the
// time from the mount request to the powered-on machine beside the time of
// the full restore, and their ratio.
//
// Needs root: the backup server stand-in serves its exports through ganesha.
//
//   build/bin/instant_recovery_bench

#include "backup_set/common/vmware_backup_set.h"
#include "vmware/common/progress_info.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/backup_servant_params.h"

#include "catalog/restful_catalog_operator.h"
#include "client_io/client_io_options_json.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "job_def/job_definition.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "bench_disks.h"

#include "support/backup_server_process.h"
#include "support/servant_host_run.h"
#include "support/vcsim_login.h"
#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

using namespace bench_disks;

namespace
{
const char POOL[] = "bench-pool";
// The full backup and the merge backup are sets of resources of their own,
// so that neither run's chain depends on the other.
const char RESOURCE[] = "bench-resource";
const char MERGE_RESOURCE[] = "bench-merge-resource";

const Value &member(const Value &object, const std::string &key)
{
  static const Value none;
  if (object.type() != json_spirit::obj_type)
    return none;
  Object::const_iterator it = object.get_obj().find(key);
  return it == object.get_obj().end() ? none : it->second;
}

bool succeeded(const Object &result)
{
  Object::const_iterator it = result.find("succeeded");
  return it != result.end() && it->second.type() == json_spirit::bool_type && it->second.get_bool();
}

// A control of the simulator's extensions, over its control port.
bool vcsim_control(const Vcsim_Process &sim, const std::string &path, const std::string &query)
{
  HTTP_Session_var session = HTTP_Session_Factory::create(
      "127.0.0.1", static_cast<uint16_t>(sim.control_port()), false, nullptr, 1, nullptr, false, 10, 30, 30, 0);
  if (!session)
    return false;
  JSON_RESTful_Client client(true);
  client.reset(session);
  HTTP_Request request(HTTP_METHOD_POST, ("/kestrum-test/" + path).c_str(), true);
  request.query_string() = query;
  CGI_Response response(1);
  Value answer;
  return client.post(request, nullptr, response, &answer);
}

struct Bench
{
  Vcsim_Process sim;
  Backup_Server_Process server{false};
  std::string work;
  std::string conf;
  std::string restore_conf;
  std::string vm_uuid, instance_uuid, vm_moid;
  std::vector<std::string> disk_uuids;

  Object send(const std::string &service, const Object &request, Servant_Host_Run &host)
  {
    // The servant's log lines go to a file, not between the figures.
    int const saved = ::dup(STDERR_FILENO);
    int const log = ::open((work + "/servant.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, STDERR_FILENO);
    host = run_servant_host(BENCH_SERVANT_HOST, service, json_spirit::write_string(Value(request)));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(log);
    Value reply;
    if (!json_spirit::read_string(host.answer, reply) || reply.type() != json_spirit::obj_type ||
        reply.get_obj().count("result") == 0)
      return Object();
    return reply.get_obj().at("result").get_obj();
  }

  Object backup(int type, const std::string &resource)
  {
    Backup_Servant_Params params;
    params.target_uri = server.url() + "/q4/storage/" + POOL;
    params.def_id = "bench";
    params.job_act_id = "bench";
    params.resource_uuid = resource;
    params.backup_type = type;
    params.pool_id = POOL;
    params.options["transport_mode"] = "nbd";
    params.options["parallel_disks_per_vm"] = 2;
    params.options["enable_cbt"] = true;
    params.options["allocated_blocks"] = true;
    params.options["snapshot"] = "normal";
    Client_IO_Base::Options io;
    io.set_extra_option("X-Access-Key", server.access_key());
    params.client_io_options = dump_client_io_options(io);
    params.host_uuid = "bench-host";
    params.backupd_host = "127.0.0.1";
    params.backupd_port = static_cast<uint16_t>(server.port());
    params.access_key = server.access_key();
    params.vm_uuid = vm_uuid;
    params.instance_uuid = instance_uuid;
    params.vm_moid = vm_moid;
    params.backup_set_uuid = uuid_string();
    params.login = vcsim_test::login_for(sim);
    Servant_Host_Run host;
    return send(conf, Object{{"jsonrpc", "2.0"}, {"method", "vmware.backup"}, {"params", params.dump()}, {"id", 1}},
                host);
  }

  // Commits a run's record as the backup job commits it; a merge set's
  // storage is the filesystem snapshot the mount job mounts.
  bool commit(const Object &record, const std::string &resource)
  {
    VMware_Backup_Set set;
    set.uuid = record.at("uuid").get_str();
    set.parent_uuid = record.at("parent_uuid").get_str();
    set.backup_type = record.at("backup_type").get_str();
    set.start_time = record.at("start_time").get_int64();
    set.resource_uuid = set.source_uuid = resource;
    set.instance_uuid = set.vm_instance_uuid = instance_uuid;
    set.vm_uuid = vm_uuid;
    set.incarnation = record.at("incarnation").get_str();
    set.minor_resource_id = record.at("minor_resource_id").get_str();
    set.merge_backup_id = record.at("merge_backup_id").get_str();
    set.snapshot_id = record.at("snapshot_id").get_str();
    set.vm_name = record.at("vm_name").get_str();
    set.esxi_name = record.at("esxi_name").get_str();
    set.esxi_moid = record.at("esxi_moid").get_str();
    set.esxi_uuid = record.at("esxi_uuid").get_str();
    set.resource_pool_moid = record.at("resource_pool_moid").get_str();
    set.resource_pool_name = record.at("resource_pool_name").get_str();
    set.firmware = record.at("firmware").get_str();
    set.version = record.at("version").get_str();
    set.hardware_version = set.version;
    set.guestos_id = record.at("guestos_id").get_str();
    set.memory_size = static_cast<uint32_t>(record.at("memory_size").get_int64());
    set.cpu_num = static_cast<uint32_t>(record.at("cpu_num").get_int64());
    set.cpu_cores_per_socket = static_cast<uint32_t>(record.at("cpu_cores_per_socket").get_int64());
    set.datastore = record.at("datastore").get_str();
    set.folder_moid = record.at("folder_moid").get_str();
    set.is_template = record.at("is_template").get_bool();
    if (record.count("controllers") != 0)
      set.controllers = record.at("controllers");
    if (record.count("network_adapters") != 0)
      set.network_adapters = record.at("network_adapters");
    set.extended_attrs["version"] = Value(0);
    for (const Value &piece : record.at("pieces").get_array())
      set.add_piece(Backup_Piece(piece.get_obj().at("path").get_str(), piece.get_obj().at("size").get_uint64(),
                                 piece.get_obj().at("extended_attrs").get_obj()));
    Backup_Set_Storage storage;
    storage.pool_uuid = POOL;
    storage.storage_size = static_cast<uint64_t>(record.at("act_set_storage_size").get_int64());
    storage.extended_attrs["impl_version"] = Value(1);
    if (!set.snapshot_id.empty())
    {
      storage.extended_attrs["snapshot_id"] = Value(set.snapshot_id);
      storage.extended_attrs["type"] = Value("filesystem");
    }
    storage.state = {"online"};
    set.add_storage(storage);
    RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(server.port()), false, server.access_key());
    return catalog.commit(set, true);
  }

  Object restore(const std::string &set_uuid)
  {
    json_spirit::Array disks;
    for (const std::string &uuid : disk_uuids)
      disks.push_back(Object{{"uuid", uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", uuid}});
    Object options{{"transport_mode", "nbd"}};
    Client_IO_Base::Options io;
    io.set_extra_option("X-Access-Key", server.access_key());
    VMware_Login const endpoint = vcsim_test::login_for(sim);
    Object params{{"def_id", "bench"}, {"restore_type", JOB_DEFINITION_SUBTYPE_DISK}, {"resource_uuid", RESOURCE},
                  {"pool_uuid", POOL}, {"options", options}, {"client_io_options", dump_client_io_options(io)},
                  {"backupd_host", "127.0.0.1"}, {"backupd_port", server.port()},
                  {"access_key", server.access_key()}, {"vm_uuid", vm_uuid}, {"instance_uuid", instance_uuid},
                  {"vm_moid", vm_moid}, {"host", endpoint.host}, {"port", endpoint.port},
                  {"username", endpoint.username}, {"password", endpoint.password}, {"ssl", endpoint.ssl},
                  {"catalogs", json_spirit::Array{Object{{"catalog_uuid", set_uuid}, {"disks", disks}}}}};
    Servant_Host_Run host;
    return send(restore_conf,
                Object{{"jsonrpc", "2.0"}, {"method", "vmware.restore"}, {"params", params}, {"id", 2}}, host);
  }

  // A mount job of the merge set to a new machine of that name beside the
  // source, started and powered on, as the product's console sends it.
  Object mount_definition(const std::string &set_uuid, const std::string &target_name, WebService_Util &ws)
  {
    VMware_Login const endpoint = vcsim_test::login_for(sim);
    std::string const credentials = server.add_resource(uuid_string(), endpoint.host, endpoint.port,
                                                        endpoint.username, endpoint.password, endpoint.ssl);
    VM_Info source;
    ws.get_vm_info(instance_uuid.c_str(), source);
    return Object{{"uid", uuid_string()},
                  {"type", 2},
                  {"subtype", 15},
                  {"name", "bench mount"},
                  {"host_id", credentials},
                  {"target", Object{{"uuid", credentials}, {"name", "mount target"}}},
                  {"options", Object{{"channels", 1},
                                     {"start_vm", true},
                                     {"original_restore", false},
                                     {"duplicate_vm", "ignore"},
                                     {"restore_nics", false}}},
                  {"source", Object{{"id", MERGE_RESOURCE},
                                    {"name", "simulated vCenter"},
                                    {"pool_uuid", POOL},
                                    {"entries", Array{Object{{"catalog_uuid", set_uuid},
                                                             {"target_vm_name", target_name},
                                                             {"host_moid", source.host_moid},
                                                             {"host_name", "127.0.0.1"},
                                                             {"resource_pool_moid", source.resource_pool_moid},
                                                             {"vm_folder_moid", source.folder_moid},
                                                             {"redirect_snapshot", false}}}}}}};
  }

  // Runs the definition through the agent program, as the product's host
  // runs a job; true when the agent ended with success.
  bool run_agent(const Object &definition)
  {
    std::string const component = "irb" + std::to_string(::getpid());
    std::string const etc = server.root() + "/etc/opt/quorvan/kestrum3/" + component;
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/agent.conf")
        << "dynamic VMware_Job_Creator Job_Creator * " BENCH_MODULE_LIBRARY ":_make_VMware_Job_Creator() active\n"
           "dynamic VMware_Restore_Options_Parser_Creator Object_Creator_T<YAJL_Handler> * " BENCH_MODULE_LIBRARY
           ":_make_VMware_Restore_Options_Parser_Creator() active\n"
           "dynamic VMware_Restore_Source_Parser_Creator Object_Creator_T<YAJL_Handler> * " BENCH_MODULE_LIBRARY
           ":_make_VMware_Restore_Source_Parser_Creator() active\n";
    std::ofstream(etc + "/host.conf") << "uuid=" << uuid_string() << "\naccess_key=" << server.access_key() << "\n";
    std::string const def_path = etc + "/job.json", out_path = work + "/agent.log";
    std::ofstream(def_path) << json_spirit::write_string(Value(definition));
    std::string const conf_path = etc + "/agent.conf", url = server.url();
    pid_t const pid = ::fork();
    if (pid == 0)
    {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("COMPONENT", component.c_str(), 1);
      int const out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0)
      {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl(BENCH_AGENT_PROGRAM, BENCH_AGENT_PROGRAM, "-f", conf_path.c_str(), "-s", url.c_str(), "-p", "2", "-n",
              component.c_str(), "--run-job", def_path.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::waitpid(pid, &status, WNOHANG) != pid)
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  Array rows(const std::string &path)
  {
    Value listing;
    server.request("GET", path, nullptr, &listing);
    const Value &found = member(listing, "rows");
    return found.type() == json_spirit::array_type ? found.get_array() : Array();
  }

  // Takes the mount apart, so that the server's exit leaves no export or
  // mounted snapshot behind.
  void unmount(const Value &record, WebService_Util &ws)
  {
    const Value &attrs = member(record, "extended_attrs");
    VM_Info vm, source;
    if (ws.get_vm_info(member(attrs, "instance_uuid").get_str().c_str(), vm))
      ws.delete_vm(vm.vm_moid);
    if (ws.get_vm_info(instance_uuid.c_str(), source))
      ws.remove_datastore(source.host_moid, member(attrs, "datastore_moid").get_str());
    Value none;
    std::string const filesystem = std::string("/q4/r/v2/pools/") + POOL + "/filesystems/" +
                                   member(attrs, "filesystem_name").get_str();
    server.request("DELETE", "/q4/r/v2/nfs/exports/" + member(record, "stage_uuid").get_str(), nullptr, &none);
    server.request("DELETE", "/q4/r/v2/cdm/exportations/" + member(record, "uuid").get_str(), nullptr, &none);
    server.request("POST", filesystem + "/umount", nullptr, &none);
    server.request("DELETE", filesystem, nullptr, &none);
    server.request("DELETE",
                   "/q4/r/instant_recovery/catalogs?id=" + std::to_string(member(record, "id").get_int64()) +
                       "&uid=" + member(record, "user_uuid").get_str(),
                   nullptr, &none);
  }
};
}

int main()
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  Bench bench;
  if (!bench.sim.start() || !bench.server.start())
  {
    std::fprintf(stderr, "cannot start the simulator or the backup server\n");
    return 1;
  }
  bench.work = std::string(TEST_BINARY_DIR) + "/bench-tmp/instant_recovery_bench";
  std::filesystem::remove_all(bench.work);
  std::filesystem::create_directories(bench.work);
  Object pool{{"uuid", POOL}};
  Value const body(pool);
  if (bench.server.request("POST", "/q4/r/v2/pools", &body, nullptr) != 201)
    return 1;
  std::string const root = bench.server.root();
  std::error_code ec;
  std::filesystem::create_directories(root + "/opt/quorvan/kestrum3");
  std::filesystem::create_directory_symlink(std::string(BENCH_INSTALL_ROOT) + "/opt/quorvan/kestrum3/vddk",
                                            root + "/opt/quorvan/kestrum3/vddk", ec);
  std::filesystem::create_directories(root + "/etc/opt/quorvan/kestrum3/vmware");
  std::ofstream(root + "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf")
      << "thumbprint " << bench.sim.host() << ":" << bench.sim.port() << " " << bench.sim.thumbprint() << "\n";
  VDDK_Stand_In stand_in(bench.work + "/vddk");
  std::string const vddk_params = bench.work + "/vddk-connect-params";
  if (!stand_in.map_datastores(bench.sim) || !prepare_vddk_params(vddk_params.c_str(), 0, 0))
    return 1;
  ::setenv("VDDK_CONNECT_PARAMS", vddk_params.c_str(), 1);
  ::setenv("VDDK_VERSION", "8.0", 1);
  bench.conf = bench.work + "/svc.conf";
  std::ofstream(bench.conf) << "dynamic vmware.backup JSON_RPC_Handler * " BENCH_MODULE_LIBRARY
                               ":_make_VMware_Backup_Servant_Handler() \"\"\n";
  bench.restore_conf = bench.work + "/restore.conf";
  std::ofstream(bench.restore_conf) << "dynamic vmware.restore JSON_RPC_Handler * " BENCH_MODULE_LIBRARY
                                       ":_make_VMware_Restore_Servant_Handler() \"\"\n";

  // The simulator's hosts mount exports of the backup server's NFS service.
  Value nfs;
  if (bench.server.request("GET", "/q4/r/v2/nfs/server", nullptr, &nfs) != 200 ||
      !vcsim_control(bench.sim, "nfs-server",
                     "nfs_port=" + std::to_string(member(nfs, "nfs_port").get_int()) +
                         "&mount_port=" + std::to_string(member(nfs, "mount_port").get_int())))
  {
    std::fprintf(stderr, "the backup server has no NFS service (ganesha needs root)\n");
    return 1;
  }

  // The machine: its model disk replaced by two disks of our own.
  vcsim_test::trust(bench.sim);
  auto ws = std::make_unique<WebService_Util>(vcsim_test::login_for(bench.sim));
  std::vector<std::string> flats;
  {
    json_spirit::Array vms;
    std::vector<VM_Disk_Info> disks;
    if (!ws || !ws->login_status() || !ws->get_vms("", "", vms, "DC0_H0_VM0") || vms.empty())
      return 1;
    bench.vm_uuid = vms[0].get_obj().at("uuid").get_str();
    bench.instance_uuid = vms[0].get_obj().at("instance_uuid").get_str();
    bench.vm_moid = vms[0].get_obj().at("moid").get_str();
    if (!ws->get_disk_info(bench.vm_uuid.c_str(), 0, disks) || disks.empty())
      return 1;
    VM_Disk_Info const model = disks[0];
    std::string const ds = get_datastore_name(model.disk_name);
    std::string const dir = get_disk_path(model.disk_name).substr(0, get_disk_path(model.disk_name).rfind('/') + 1);
    if (!ws->remove_disk(bench.vm_moid, model.disk_key, 0, false))
      return 1;
    for (int i = 0; i < 2; ++i)
    {
      std::string const name = "bench_" + std::to_string(i) + ".vmdk";
      std::string const uuid = "6000C293-0000-0000-0000-00000000000" + std::to_string(i);
      if (!ws->add_disk(bench.vm_uuid.c_str(), model.datastore_moid.c_str(), ("[" + ds + "] " + dir + name).c_str(),
                        uuid, model.disk_ctrl_key, i + 1, DISK_BYTES, DISK_THIN_PROVISION))
        return 1;
      std::string const descriptor = bench.sim.datastore_dir(ds) + "/" + dir + name;
      if (!make_disk(descriptor, 7 + i))
        return 1;
      flats.push_back(flat_path_of(descriptor));
      bench.disk_uuids.push_back(uuid);
    }
  }
  VM_Mem_Map_Handle progress;
  if (progress.open("bench", bench.vm_moid.c_str(), true, true, 0750) != 0)
    return 1;

  uint64_t data = 0;
  for (const std::string &flat : flats)
    data += allocated_bytes(flat);
  std::printf("machine: 2 disks of %.1f GiB, %.2f GiB of data in all\n", DISK_BYTES / double(1ull << 30),
              data / double(1ull << 30));

  // The backups each recovery starts from: a full one for the restore and a
  // merge one, whose storage snapshot the mount job exports.
  Object const full = bench.backup(JOB_DEFINITION_SUBTYPE_FULL, RESOURCE);
  if (!succeeded(full) || !bench.commit(full.at("catalog").get_obj(), RESOURCE))
  {
    std::fprintf(stderr, "the full backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  Object const merge = bench.backup(JOB_DEFINITION_SUBTYPE_MERGE, MERGE_RESOURCE);
  if (!succeeded(merge) || !bench.commit(merge.at("catalog").get_obj(), MERGE_RESOURCE))
  {
    std::fprintf(stderr, "the merge backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }

  bool ok = false;
  double const restore_s = seconds_of(
      [&] { return succeeded(bench.restore(full.at("catalog").get_obj().at("uuid").get_str())); }, ok);
  if (!ok)
  {
    std::fprintf(stderr, "the full restore failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }

  std::string const target = "irb-" + std::to_string(::getpid());
  Object const definition = bench.mount_definition(merge.at("catalog").get_obj().at("uuid").get_str(), target, *ws);
  double const mount_s = seconds_of([&] { return bench.run_agent(definition); }, ok);
  Array const records =
      bench.rows(std::string("/q4/r/instant_recovery/catalogs?resource_uuid=") + MERGE_RESOURCE);
  VM_Info mounted;
  bool const powered = ok && records.size() == 1 &&
                       ws->get_vm_info(member(member(records.front(), "extended_attrs"), "instance_uuid")
                                           .get_str()
                                           .c_str(),
                                       mounted) &&
                       mounted.power_state == VM_STATE_POWERON;
  if (!powered)
  {
    std::fprintf(stderr, "the mount job did not power on a machine (log: %s/agent.log)\n", bench.work.c_str());
    for (const Value &record : records)
      bench.unmount(record, *ws);
    return 1;
  }

  std::printf("mount request to powered-on: %.2f s\n", mount_s);
  std::printf("full restore of the same machine: %.2f s\n", restore_s);
  std::printf("mount / restore = %.3f (target: under 0.1)\n", mount_s / restore_s);

  // Most of the mount is the backup server stand-in making the snapshot's
  // filesystem by copying it, which a storage server does by cloning: the
  // same copy, timed alone, for comparison (it varies with the page cache,
  // so it is shown beside the mount, not taken from it).
  std::string const copy_name = "bench-copy-" + std::to_string(::getpid());
  std::string const filesystems = std::string("/q4/r/v2/pools/") + POOL + "/filesystems";
  Value const copy_body(Object{{"name", copy_name},
                               {"snapshot_id", merge.at("catalog").get_obj().at("snapshot_id").get_str()}});
  double const copy_s = seconds_of(
      [&] { return bench.server.request("POST", filesystems, &copy_body, nullptr) / 100 == 2; }, ok);
  if (ok)
  {
    Value none;
    bench.server.request("DELETE", filesystems + "/" + copy_name, nullptr, &none);
    std::printf("the stand-in's copy of the snapshot into a filesystem, alone: %.2f s (part of the mount above)\n",
                copy_s);
  }

  for (const Value &record : records)
    bench.unmount(record, *ws);
  std::filesystem::remove_all(root + "/var/opt/quorvan/kestrum3/backupd/pools");
  return 0;
}
