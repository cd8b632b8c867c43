// A machine of two 2 GiB thin disks holding 1 GiB of data each, backed up in
// full by the backup servant and written back by the restore servant (real
// child processes, through the servant host, from the backup server
// stand-in's pool): first a quick rollback after 1% of the disks' 64 KiB
// blocks changed, then a full restore over the disks. Prints the restore's
// rate beside `cp --sparse=always` of the same disk files in the same run
// (both count the data bytes), the rollback's time and the bytes it took
// from the pool beside the bytes changed, and whether each disk then equals
// its copy taken at the backup.
//
//   build/bin/restore_bench

#include "backup_set/common/vmware_backup_set.h"
#include "vmware/common/progress_info.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/backup_servant_params.h"

#include "catalog/restful_catalog_operator.h"
#include "client_io/client_io_options_json.h"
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

using namespace bench_disks;

namespace
{
const char POOL[] = "bench-pool";
const char RESOURCE[] = "bench-resource";

// The data phase of a restore, from the machine's progress record: from the
// first image bytes written until every disk is done. The rest of a run is
// the simulator's work (power, snapshot, reconfiguration), which a vSphere
// host does in moments but the simulator does by reading every block.
class Data_Watch
{
public:
  explicit Data_Watch(Progress_Info *record) : record_(record), thread_([this] { watch(); }) {}
  ~Data_Watch()
  {
    done_ = true;
    thread_.join();
  }
  double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }
  // Bytes written before the watch saw the first: not in seconds().
  uint64_t missed() const { return missed_; }

private:
  void watch()
  {
    bool started = false;
    while (!done_)
    {
      uint32_t const total = record_->total_disk_num, processed = record_->processed_disk_num;
      uint64_t const bytes = record_->processed_size;
      auto const now = std::chrono::steady_clock::now();
      if (!started && total > 0 && processed == 0 && bytes > 0)
      {
        started = true;
        start_ = now;
        missed_ = bytes;
      }
      if (started && total > 0 && processed == total)
      {
        end_ = now;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  Progress_Info *record_;
  std::atomic<bool> done_{false};
  uint64_t missed_ = 0;
  std::chrono::steady_clock::time_point start_, end_;
  std::thread thread_;
};

struct Bench
{
  Vcsim_Process sim;
  Backup_Server_Process server{false};
  std::string work;
  std::string conf;
  std::string vm_uuid, instance_uuid, vm_moid;
  int parallel = 2;

  std::string restore_conf;
  std::string set_uuid;
  std::vector<std::string> disk_uuids;

  Object restore(int type, Servant_Host_Run &host)
  {
    json_spirit::Array disks;
    for (const std::string &uuid : disk_uuids)
      disks.push_back(Object{{"uuid", uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", uuid}});
    Object options{{"transport_mode", "nbd"}};
    Client_IO_Base::Options io;
    io.set_extra_option("X-Access-Key", server.access_key());
    VMware_Login const endpoint = vcsim_test::login_for(sim);
    Object params{{"def_id", "bench"}, {"restore_type", type}, {"resource_uuid", RESOURCE}, {"pool_uuid", POOL},
                  {"options", options}, {"client_io_options", dump_client_io_options(io)},
                  {"backupd_host", "127.0.0.1"}, {"backupd_port", server.port()},
                  {"access_key", server.access_key()}, {"vm_uuid", vm_uuid}, {"instance_uuid", instance_uuid},
                  {"vm_moid", vm_moid}, {"host", endpoint.host}, {"port", endpoint.port},
                  {"username", endpoint.username}, {"password", endpoint.password}, {"ssl", endpoint.ssl},
                  {"catalogs", json_spirit::Array{Object{{"catalog_uuid", set_uuid}, {"disks", disks}}}}};
    return send(restore_conf, Object{{"jsonrpc", "2.0"}, {"method", "vmware.restore"}, {"params", params}, {"id", 2}},
                host);
  }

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

  Object run(int type, Servant_Host_Run &host)
  {
    Backup_Servant_Params params;
    params.target_uri = server.url() + "/q4/storage/" + POOL;
    params.def_id = "bench";
    params.job_act_id = "bench";
    params.resource_uuid = RESOURCE;
    params.backup_type = type;
    params.pool_id = POOL;
    params.options["transport_mode"] = "nbd";
    params.options["parallel_disks_per_vm"] = parallel;
    params.options["enable_cbt"] = true;
    params.options["allocated_blocks"] = true;
    params.options["snapshot"] = "normal";
    Client_IO_Base::Options io;
    io.set_extra_option("X-Access-Key", server.access_key());
    params.client_io_options = dump_client_io_options(io);
    params.backupd_host = "127.0.0.1";
    params.backupd_port = static_cast<uint16_t>(server.port());
    params.access_key = server.access_key();
    params.vm_uuid = vm_uuid;
    params.instance_uuid = instance_uuid;
    params.vm_moid = vm_moid;
    params.backup_set_uuid = uuid_string();
    params.login = vcsim_test::login_for(sim);
    return send(conf, Object{{"jsonrpc", "2.0"}, {"method", "vmware.backup"}, {"params", params.dump()}, {"id", 1}},
                host);
  }

  bool commit(const Object &record)
  {
    VMware_Backup_Set set;
    set.uuid = record.at("uuid").get_str();
    set.parent_uuid = record.at("parent_uuid").get_str();
    set.backup_type = record.at("backup_type").get_str();
    set.start_time = record.at("start_time").get_int64();
    set.resource_uuid = set.source_uuid = RESOURCE;
    set.instance_uuid = set.vm_instance_uuid = instance_uuid;
    set.incarnation = record.at("incarnation").get_str();
    set.minor_resource_id = record.at("minor_resource_id").get_str();
    set.merge_backup_id = record.at("merge_backup_id").get_str();
    set.extended_attrs["version"] = Value(0);
    for (const Value &piece : record.at("pieces").get_array())
      set.add_piece(Backup_Piece(piece.get_obj().at("path").get_str(), piece.get_obj().at("size").get_uint64(),
                                 piece.get_obj().at("extended_attrs").get_obj()));
    Backup_Set_Storage storage;
    storage.pool_uuid = POOL;
    storage.state = {"online"};
    set.add_storage(storage);
    RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(server.port()), false, server.access_key());
    return catalog.commit(set, true);
  }
};

bool succeeded(const Object &result)
{
  Object::const_iterator it = result.find("succeeded");
  return it != result.end() && it->second.type() == json_spirit::bool_type && it->second.get_bool();
}
}

int main(int argc, char **argv)
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  Bench bench;
  bench.parallel = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  if (!bench.sim.start() || !bench.server.start())
  {
    std::fprintf(stderr, "cannot start the simulator or the backup server\n");
    return 1;
  }
  bench.work = std::string(TEST_BINARY_DIR) + "/bench-tmp/restore_bench";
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

  // The machine: its model disk replaced by two disks of our own.
  vcsim_test::trust(bench.sim);
  std::vector<std::string> flats;
  {
    WebService_Util ws(vcsim_test::login_for(bench.sim));
    json_spirit::Array rows;
    std::vector<VM_Disk_Info> disks;
    if (!ws.login_status() || !ws.get_vms("", "", rows, "DC0_H0_VM0") || rows.empty())
      return 1;
    bench.vm_uuid = rows[0].get_obj().at("uuid").get_str();
    bench.instance_uuid = rows[0].get_obj().at("instance_uuid").get_str();
    bench.vm_moid = rows[0].get_obj().at("moid").get_str();
    if (!ws.get_disk_info(bench.vm_uuid.c_str(), 0, disks) || disks.empty())
      return 1;
    VM_Disk_Info const model = disks[0];
    std::string const ds = get_datastore_name(model.disk_name);
    std::string const dir = get_disk_path(model.disk_name).substr(0, get_disk_path(model.disk_name).rfind('/') + 1);
    if (!ws.remove_disk(bench.vm_moid, model.disk_key, 0, false))
      return 1;
    for (int i = 0; i < 2; ++i)
    {
      std::string const name = "bench_" + std::to_string(i) + ".vmdk";
      if (!ws.add_disk(bench.vm_uuid.c_str(), model.datastore_moid.c_str(), ("[" + ds + "] " + dir + name).c_str(),
                       "6000C292-0000-0000-0000-00000000000" + std::to_string(i), model.disk_ctrl_key, i + 1,
                       DISK_BYTES, DISK_THIN_PROVISION))
        return 1;
      std::string const descriptor = bench.sim.datastore_dir(ds) + "/" + dir + name;
      if (!make_disk(descriptor, 7 + i))
        return 1;
      flats.push_back(flat_path_of(descriptor));
      bench.disk_uuids.push_back("6000C292-0000-0000-0000-00000000000" + std::to_string(i));
    }
  }
  VM_Mem_Map_Handle progress;
  if (progress.open("bench", bench.vm_moid.c_str(), true, true, 0750) != 0)
    return 1;

  uint64_t data = 0;
  for (const std::string &flat : flats)
    data += allocated_bytes(flat);
  std::printf("machine: 2 disks of %.1f GiB, %.2f GiB of data in all; %d parts per disk\n",
              DISK_BYTES / double(1ull << 30), data / double(1ull << 30), bench.parallel);

  bool ok = false;
  Servant_Host_Run host;
  Object full;
  seconds_of([&] { return succeeded(full = bench.run(JOB_DEFINITION_SUBTYPE_FULL, host)); }, ok);
  if (!ok || !bench.commit(full.at("catalog").get_obj()))
  {
    std::fprintf(stderr, "the full backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  bench.set_uuid = full.at("catalog").get_obj().at("uuid").get_str();

  // The disks as backed up: cp's copies, timed, are the reference. Each
  // timed copy starts with no dirty pages of an earlier step, which the
  // kernel would otherwise write back under it.
  auto copy_of = [&](size_t i) { return bench.work + "/cp-" + std::to_string(i); };
  ::sync();
  double const cp_s = seconds_of(
      [&] {
        bool all = true;
        for (size_t i = 0; i < flats.size(); ++i)
          all = all && std::system(("cp --sparse=always '" + flats[i] + "' '" + copy_of(i) + "'").c_str()) == 0;
        return all;
      },
      ok);
  if (!ok)
    return 1;
  auto same = [&] {
    std::string text;
    for (size_t i = 0; i < flats.size(); ++i)
      text += std::string(i == 0 ? "" : ", ") + "disk " + std::to_string(i) + " " +
              (std::system(("cmp -s '" + flats[i] + "' '" + copy_of(i) + "'").c_str()) == 0 ? "equal" : "DIFFERENT");
    return text;
  };

  uint64_t changed = 0;
  for (size_t i = 0; i < flats.size(); ++i)
    changed += change_blocks(flats[i], 100 + static_cast<unsigned>(i));
  Object rollback;
  double const rollback_s =
      seconds_of([&] { return succeeded(rollback = bench.restore(JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, host)); }, ok);
  if (!ok)
  {
    std::fprintf(stderr, "the quick rollback failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  uint64_t const taken = rollback.at("act_set_size").get_uint64();
  std::printf("quick rollback:  %.2f s, %.1f MiB changed, %.1f MiB taken from the pool (taken / changed = %.3f); %s\n",
              rollback_s, changed / double(1 << 20), taken / double(1 << 20), taken / double(changed), same().c_str());

  Object restore;
  double restore_s = 0, data_s = 0;
  uint64_t missed = 0;
  {
    progress.get()->total_disk_num = progress.get()->processed_disk_num = 0;
    progress.get()->processed_size = 0;
    ::sync();
    Data_Watch watch(progress.get());
    restore_s = seconds_of([&] { return succeeded(restore = bench.restore(JOB_DEFINITION_SUBTYPE_DISK, host)); }, ok);
    data_s = watch.seconds();
    missed = watch.missed();
  }
  if (!ok)
  {
    std::fprintf(stderr, "the restore failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  double const cp_rate = data / cp_s / (1 << 20), restore_rate = data / restore_s / (1 << 20);
  double const data_rate = data > missed && data_s > 0 ? (data - missed) / data_s / (1 << 20) : 0;
  std::printf("cp --sparse:            %7.1f MiB/s  (%.2f s)\n", cp_rate, cp_s);
  std::printf("full restore, data:     %7.1f MiB/s  (%.2f s)   data / cp = %.2f\n", data_rate, data_s,
              data_rate / cp_rate);
  std::printf("full restore, whole:    %7.1f MiB/s  (%.2f s, the simulator's power, snapshot and reconfiguration "
              "included)   whole / cp = %.2f\n",
              restore_rate, restore_s, restore_rate / cp_rate);
  std::printf("servant peak memory:    %.1f MiB; %s\n", host.peak_rss_kib / 1024.0, same().c_str());
  for (size_t i = 0; i < flats.size(); ++i)
    ::unlink(copy_of(i).c_str());
  std::filesystem::remove_all(root + "/var/opt/quorvan/kestrum3/backupd/pools");
  return 0;
}
