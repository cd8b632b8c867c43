/*
 * Sets up the servers, configuration files and machine a benchmark needs, then runs servants
 * against them. start() has to succeed first, since it writes the service files and log path the
 * runs use; make_machine() follows, because requests carry the machine's identifiers. backup() and
 * restore() build different requests but share send(), which runs the host process and takes the
 * result out of its answer. A backup's record can then go to commit(), and remove_pools() clears
 * the images at the end.
 */
#include "bench_stage.h"

#include "job_def/job_definition.h"

#include "support/backup_record_commit.h"
#include "support/servant_requests.h"
#include "support/servant_root.h"
#include "support/vcsim_login.h"

#include "client_io/client_io_options_json.h"
#include "json_spirit/json_spirit_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using json_spirit::Object;
using json_spirit::Value;

const char Bench_Stage::POOL[] = "bench-pool";

Bench_Stage::Bench_Stage(const std::string &name)
  : compression(COMPR_AUTO), work(std::string(TEST_BINARY_DIR) + "/bench-tmp/" + name)
{
}

bool Bench_Stage::start()
{
  if (!sim.start() || !server.start())
  {
    std::fprintf(stderr, "cannot start the simulator or the backup server\n");
    return false;
  }
  // Clears what an earlier run left under the same name, so the log, which is opened for
  // appending, starts empty.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  servant_log_ = work + "/servant.log";
  // The hook comes after the server's start, because the path needs its root, and before the
  // request that creates the pool, so that a filesystem mounted here is already in place.
  if (before_pool)
    before_pool(server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL);
  Value const body(Object{{"uuid", POOL}});
  if (server.request("POST", "/q4/r/v2/pools", &body, nullptr) != 201)
  {
    std::fprintf(stderr, "the backup server refused the pool\n");
    return false;
  }
  prepare_servant_root(server, BENCH_INSTALL_ROOT, sim);
  stand_in_ = std::make_unique<VDDK_Stand_In>(work + "/vddk");
  if (!stand_in_->map_datastores(sim) || !use_vddk_connect_params(work + "/vddk-connect-params"))
  {
    std::fprintf(stderr, "cannot write the VDDK stand-in's files\n");
    return false;
  }
  ::setenv("VDDK_VERSION", "8.0", 1);
  backup_conf_ = work + "/svc.conf";
  // The temporary stream is closed at the end of the statement, so the line is in the file before
  // a servant reads it.
  std::ofstream(backup_conf_) << servant_service_line("vmware.backup", BENCH_MODULE_LIBRARY,
                                                      "_make_VMware_Backup_Servant_Handler");
  restore_conf_ = work + "/restore.conf";
  std::ofstream(restore_conf_) << servant_service_line("vmware.restore", BENCH_MODULE_LIBRARY,
                                                       "_make_VMware_Restore_Servant_Handler");
  vcsim_test::trust(sim);
  return true;
}

bool Bench_Stage::make_machine(WebService_Util &ws, const std::string &disk_uuid_prefix)
{
  // The progress record is opened under the machine's moid, which make() fills in; the order of
  // the two calls matters.
  if (!machine.make(ws, sim, disk_uuid_prefix) || progress.open("bench", machine.vm_moid.c_str(), true, true, 0750) != 0)
  {
    std::fprintf(stderr, "cannot make the machine\n");
    return false;
  }
  return true;
}

Backup_Servant_Params Bench_Stage::backup_params(int backup_type, const std::string &resource) const
{
  Servant_Job_Target const target{"bench", resource, machine.vm_uuid, machine.instance_uuid, machine.vm_moid};
  Backup_Servant_Params params =
      backup_servant_params(server, POOL, vcsim_test::login_for(sim), target, backup_type);
  params.job_act_id = "bench";
  // As the backup job hands them to its servants: a full or incremental run
  // compresses unless the definition says otherwise; a merge run never does
  // (its images are mounted as disks).
  Client_IO_Base::Options io;
  // The server's access key travels inside the serialized client options, next to the compression
  // method.
  io.set_extra_option("X-Access-Key", server.access_key());
  io.compression_method = backup_type == JOB_DEFINITION_SUBTYPE_MERGE ? COMPR_NONE : compression;
  params.client_io_options = dump_client_io_options(io);
  return params;
}

Object Bench_Stage::backup(const Backup_Servant_Params &params, Servant_Host_Run &host)
{
  return send(backup_conf_, json_rpc_request("vmware.backup", params.dump(), 1), host);
}

Object Bench_Stage::restore(int restore_type, const std::string &resource, const std::string &set_uuid,
                            Servant_Host_Run &host)
{
  json_spirit::Array disks;
  // Each disk names its own uuid as the source too, so its data goes back onto the same disk.
  for (const std::string &uuid : machine.disk_uuids)
    disks.push_back(Object{{"uuid", uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", uuid}});
  Servant_Job_Target const target{"bench", resource, machine.vm_uuid, machine.instance_uuid, machine.vm_moid};
  Object const params =
      restore_servant_params(server, POOL, vcsim_test::login_for(sim), target, restore_type,
                             json_spirit::Array{Object{{"catalog_uuid", set_uuid}, {"disks", disks}}});
  return send(restore_conf_, json_rpc_request("vmware.restore", params, 2), host);
}

Object Bench_Stage::send(const std::string &service, const Object &request, Servant_Host_Run &host)
{
  // Descriptor 2 is pointed at the log while the host runs, so the child inherits it. The copy in
  // saved brings the benchmark's own stderr back afterwards. The switch covers the whole process:
  // another thread writing to stderr meanwhile would write to the log as well.
  int const saved = ::dup(STDERR_FILENO);
  int const log = ::open(servant_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(log, STDERR_FILENO);
  // The caller gets the whole run back through host, including the peak memory the benchmarks
  // print.
  host = run_servant_host(BENCH_SERVANT_HOST, service, json_spirit::write_string(Value(request)));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(log);
  // The error text is not passed on. Callers test the object with succeeded(), which is false for
  // an empty one.
  Object result;
  std::string error;
  servant_result(host.answer, result, error);
  return result;
}

bool Bench_Stage::commit(const Object &record, const std::string &resource, bool machine_described)
{
  Backup_Record_Commit commit(server, POOL);
  if (machine_described)
    commit.with_machine();
  return commit.commit(record, Backup_Record_Owner{resource, machine.instance_uuid, machine.vm_uuid});
}

void Bench_Stage::remove_pools() const
{
  // A pool that is a mount point stays (empty) until it is unmounted.
  std::error_code ec;
  // With an error code passed in, a directory that cannot be opened gives an empty loop instead of
  // an exception.
  std::filesystem::path const pools = server.root() + "/var/opt/quorvan/kestrum3/backupd/pools";
  for (const auto &pool : std::filesystem::directory_iterator(pools, ec))
    for (const auto &entry : std::filesystem::directory_iterator(pool.path(), ec))
      std::filesystem::remove_all(entry.path(), ec);
  std::filesystem::remove_all(pools, ec);
}

// A missing key or a value that is not a boolean counts as failure; the type is checked before
// get_bool() is called.
bool succeeded(const Object &result)
{
  Object::const_iterator it = result.find("succeeded");
  return it != result.end() && it->second.type() == json_spirit::bool_type && it->second.get_bool();
}
