// A machine of two 2 GiB thin disks holding 1 GiB of data each, recovered two
// ways in the same run, each as a job the agent program runs as the product's
// host runs a job sent by its console: instantly, by a mount job of its merge
// backup run (the set's storage snapshot mounted on the backup server,
// exported over NFS to the simulator's host, a new machine made on that
// datastore and powered on), and by a full restore job of its full backup
// run (a new machine made, its disks written by the restore servant, a real
// child process, and powered on). Prints the time from each request to the
// powered-on machine and their ratio, with and without the agent process's
// start (a product's host runs when the job comes), the time of the disks
// alone restored in place by the servant, then the shares of the mount, from
// the agent's log lines as they appear: the agent's start and end, the
// module's steps, the server's (filesystem, descriptors, export) and the
// simulator's busy time during the mount.
//
// A storage server serves NFS all the time; the stand-in starts its NFS
// service (ganesha) with its first export. That start is made before the
// timed mount, by an export of a directory of the pool withdrawn at once,
// and printed apart.
//
// The pool lies on a filesystem that clones files (XFS with reflink on a
// loop device, cloning_pool.h) where the machine allows one, so the server
// makes the snapshot's filesystem by cloning, as a storage server does;
// elsewhere on the plain filesystem, where it copies (the output says which).
//
// Needs root: the backup server stand-in serves its exports through ganesha.
//
// Rounds of the restores and a mount (3 by default) print their medians;
// every timed step starts with no dirty pages left by an earlier one.
//
//   build/bin/instant_recovery_bench [rounds]

#include "vmware/common/websvcs_utils.h"

#include "job_def/job_definition.h"
#include "runtime/uuid_string.h"

#include "bench_disks.h"
#include "bench_median.h"
#include "bench_stage.h"
#include "cloning_pool.h"
#include "log_watch.h"

#include "support/agent_job_run.h"
#include "support/instant_recovery_mount.h"
#include "support/json_member.h"
#include "support/vm_restore_definition.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_login.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using json_test::member;

using namespace bench_disks;

namespace
{
// The full backup and the merge backup are sets of resources of their own,
// so that neither run's chain depends on the other.
const char RESOURCE[] = "bench-resource";
const char MERGE_RESOURCE[] = "bench-merge-resource";
const char *const POOL = Bench_Stage::POOL;

struct Bench : Bench_Stage
{
  Bench() : Bench_Stage("instant_recovery_bench") {}

  Object backup(int type, const std::string &resource)
  {
    Backup_Servant_Params params = backup_params(type, resource);
    params.host_uuid = "bench-host";
    Servant_Host_Run host;
    return Bench_Stage::backup(params, host);
  }

  // Commits a run's record as the backup job commits it; a merge set's
  // storage is the filesystem snapshot the mount job mounts.
  bool commit(const Object &record, const std::string &resource) { return Bench_Stage::commit(record, resource, true); }

  Object restore(const std::string &set_uuid)
  {
    Servant_Host_Run host;
    return Bench_Stage::restore(JOB_DEFINITION_SUBTYPE_DISK, RESOURCE, set_uuid, host);
  }

  // The simulator's credentials, as the console registers them for a job.
  std::string credentials()
  {
    VMware_Login const endpoint = vcsim_test::login_for(sim);
    return server.add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username, endpoint.password,
                               endpoint.ssl);
  }

  // A mount job of the merge set to a new machine of that name beside the
  // source, started and powered on, as the product's console sends it.
  Object mount_definition(const std::string &set_uuid, const std::string &target_name, WebService_Util &ws)
  {
    Mount_Job_Request request;
    request.job_name = "bench mount";
    request.credentials = credentials();
    request.resource_uuid = MERGE_RESOURCE;
    request.pool = POOL;
    request.set_uuid = set_uuid;
    request.target_name = target_name;
    ws.get_vm_info(machine.instance_uuid.c_str(), request.source);
    return mount_job_definition(request);
  }

  // A restore job of the full set to a new machine beside the source (its
  // name with a time stamp), powered on at its end, as the product's console
  // sends it.
  Object restore_definition(const std::string &set_uuid, WebService_Util &ws)
  {
    VM_Info source;
    ws.get_vm_info(machine.instance_uuid.c_str(), source);
    Object definition = vm_restore_definition(credentials(), RESOURCE, POOL, set_uuid, source.vm_name);
    definition["options"].get_obj()["start_vm"] = true;
    return definition;
  }

  // Runs the definition through the agent program, as the product's host
  // runs a job, its output into the work directory's file log; true when
  // the agent ended with success. A restore job's servants are the real
  // restore servant.
  bool run_agent(const Object &definition, const std::string &log, bool restore = false)
  {
    Agent_Job_Run agent(server, BENCH_AGENT_PROGRAM, BENCH_MODULE_LIBRARY, "irb" + std::to_string(::getpid()));
    if (restore)
      agent.serve_restores(BENCH_SERVANT_HOST);
    agent.output_to(work + "/" + log);
    agent.time_limit(std::chrono::minutes(10));
    std::string output;
    return agent.run(definition, output) == 0;
  }

  // The powered-on machine a restore made beside the source (the source's
  // name with a suffix); its moid, empty when there is none.
  std::string restored_machine(WebService_Util &ws)
  {
    VM_Info source;
    std::map<std::string, std::string> machines;
    if (!ws.get_vm_info(machine.instance_uuid.c_str(), source) || !ws.get_all_vms(source.folder_moid, machines))
      return std::string();
    for (const auto &found : machines)
      if (found.first.rfind(source.vm_name + "_", 0) == 0 && ws.get_vm_state(found.second) == VM_STATE_POWERON)
        return found.second;
    return std::string();
  }

  Array rows(const std::string &path) { return listing_rows(server, path); }

  // Starts the server's NFS service as a storage server's runs: an export of
  // a directory of the pool, withdrawn at once (the service stays up).
  bool start_nfs_service()
  {
    std::string const dir = server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL + "/nfs-service-start";
    std::filesystem::create_directories(dir);
    Value const body(Object{{"path", dir}, {"clients", Array{Value("127.0.0.1")}}});
    Value answer;
    bool const exported = server.request("POST", "/q4/r/v2/nfs/exports", &body, &answer) == 201;
    bool const withdrawn =
        exported && server.request("DELETE", "/q4/r/v2/nfs/exports/" + member(answer, "uuid").get_str(), nullptr,
                                   nullptr) == 204;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return withdrawn;
  }

  // Takes the mount apart, so that the server's exit leaves no export or
  // mounted snapshot behind.
  void unmount(const Value &record, WebService_Util &ws)
  {
    const Value &attrs = member(record, "extended_attrs");
    VM_Info vm, source;
    if (ws.get_vm_info(member(attrs, "instance_uuid").get_str().c_str(), vm))
      ws.delete_vm(vm.vm_moid);
    if (ws.get_vm_info(machine.instance_uuid.c_str(), source))
      ws.remove_datastore(source.host_moid, member(attrs, "datastore_moid").get_str());
    release_mount_on_server(server, POOL, record);
  }
};
}

namespace
{
// The mount's steps, each from the agent's log line that starts it to the
// one that starts the next.
struct Mount_Step
{
  const char *line; // the log line that starts it; null: the agent's start
  const char *what;
};

const Mount_Step MOUNT_STEPS[] = {
  {nullptr, "agent: start, services loaded, channel opened"},
  {"Agent channel", "agent and module: job made and started, task taken"},
  {"Start instant recovery VM", "module: login, catalogue record, pool"},
  {"Creating filesystem", "server: snapshot's filesystem (clone) and mount"},
  {"Generating ", "server: VMDK descriptors"},
  {"Exporting directory", "server: export"},
  {"Adding NAS datastore", "datastore added (the host mounts the export)"},
  {"Verifying NAS datastore files", "module: datastore files verified"},
  {"Searching existing VM", "module: machines of the folder searched"},
  {"Creating VM", "module: machine made"},
  {"Adding ", "module: disks added"},
  {"Downloading file", "module: NVRAM restored"},
  {"Restored NVRAM file", "module: powered on"},
  {"VM is powered on.", "module: catalogue record committed"},
  {"Finished instant recovery VM", "agent: end"},
};

size_t const STEP_COUNT = sizeof MOUNT_STEPS / sizeof MOUNT_STEPS[0];

// Each step's seconds in one mount; false when a line is missing.
bool mount_shares(const Log_Watch &log, Log_Watch::Clock::time_point start, Log_Watch::Clock::time_point end,
                  std::vector<double> &shares)
{
  std::vector<Log_Watch::Clock::time_point> begins(STEP_COUNT + 1, start);
  begins[STEP_COUNT] = end;
  for (size_t i = 1; i < STEP_COUNT; ++i)
    if (!log.first(MOUNT_STEPS[i].line, begins[i - 1], begins[i]))
    {
      std::printf("mount shares: the agent's log has no line \"%s\"\n", MOUNT_STEPS[i].line);
      return false;
    }
  shares.clear();
  for (size_t i = 0; i < STEP_COUNT; ++i)
    shares.push_back(std::chrono::duration<double>(begins[i + 1] - begins[i]).count());
  return true;
}

// One round: the disks restored in place, a full restore job, then a mount
// of the merge set.
struct Round
{
  double disks_s = 0;               // the disks alone, in place, by the servant
  double restore_s = 0;             // the restore job, request to powered-on
  double restore_agent_start_s = 0; // its agent process's start
  double mount_s = 0;
  std::vector<double> shares;
  std::map<std::string, double> simulator;
};
}

int main(int argc, char **argv)
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  int const round_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Cloning_Pool cloning;
  Bench bench;
  bench.before_pool = [&](const std::string &pool_dir) {
    if (!cloning.mount(bench.work + "/pool.xfs", pool_dir))
      std::printf("no cloning pool here (%s): the pool is on the plain filesystem, which copies\n",
                  cloning.why().c_str());
  };
  if (!bench.start())
    return 1;
  bool const clones = cloning.mounted() && cloning.why().empty();
  std::printf("pool: %s\n", clones ? "XFS with reflink on a loop device (the server clones snapshots)"
                                    : "the plain filesystem (the server copies snapshots)");

  // The simulator's hosts mount exports of the backup server's NFS service.
  bool ok = false;
  double const nfs_start_s = seconds_of([&] { return bench.start_nfs_service(); }, ok);
  if (!ok || !vcsim_controls::use_nfs_server_of(bench.sim, bench.server))
  {
    std::fprintf(stderr, "the backup server has no NFS service (ganesha needs root)\n");
    return 1;
  }

  auto ws = std::make_unique<WebService_Util>(vcsim_test::login_for(bench.sim));
  if (!bench.make_machine(*ws, "6000C293-0000-0000-0000-00000000000"))
    return 1;
  uint64_t const data = bench.machine.data_bytes();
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

  std::vector<Round> rounds(static_cast<size_t>(round_count));
  Array last_records;
  for (size_t r = 0; r < rounds.size(); ++r)
  {
    Round &round = rounds[r];
    std::string const full_set = full.at("catalog").get_obj().at("uuid").get_str();
    // Every timed step starts with no dirty pages left by an earlier one.
    ::sync();
    round.disks_s = seconds_of([&] { return succeeded(bench.restore(full_set)); }, ok);
    if (!ok)
    {
      std::fprintf(stderr, "the disk restore failed (log: %s/servant.log)\n", bench.work.c_str());
      return 1;
    }
    Object const restore_job = bench.restore_definition(full_set, *ws);
    ::sync();
    Log_Watch restore_log(bench.work + "/restore-agent.log");
    Log_Watch::Clock::time_point const restore_start = Log_Watch::Clock::now();
    round.restore_s = seconds_of([&] { return bench.run_agent(restore_job, "restore-agent.log", true); }, ok);
    restore_log.stop();
    std::string const restored_moid = ok ? bench.restored_machine(*ws) : std::string();
    Log_Watch::Clock::time_point channel_open;
    if (restored_moid.empty() || !restore_log.first("Agent channel", restore_start, channel_open))
    {
      std::fprintf(stderr, "the restore job did not power on a machine (log: %s/restore-agent.log)\n",
                   bench.work.c_str());
      return 1;
    }
    round.restore_agent_start_s = std::chrono::duration<double>(channel_open - restore_start).count();
    ws->delete_vm(restored_moid);
    std::string const target = "irb-" + std::to_string(::getpid()) + "-" + std::to_string(r);
    Object const definition =
        bench.mount_definition(merge.at("catalog").get_obj().at("uuid").get_str(), target, *ws);
    ::sync();
    Log_Watch agent_log(bench.work + "/agent.log");
    bench.sim.reset_busy_time();
    Log_Watch::Clock::time_point const mount_start = Log_Watch::Clock::now();
    round.mount_s = seconds_of([&] { return bench.run_agent(definition, "agent.log"); }, ok);
    Log_Watch::Clock::time_point const mount_end = Log_Watch::Clock::now();
    agent_log.stop();
    round.simulator = bench.sim.busy_seconds();
    Array const records =
        bench.rows(std::string("/q4/r/instant_recovery/catalogs?resource_uuid=") + MERGE_RESOURCE);
    VM_Info mounted;
    bool const powered = ok && records.size() == 1 &&
                         ws->get_vm_info(member(member(records.front(), "extended_attrs"), "instance_uuid")
                                             .get_str()
                                             .c_str(),
                                         mounted) &&
                         mounted.power_state == VM_STATE_POWERON;
    bool const timed = powered && mount_shares(agent_log, mount_start, mount_end, round.shares);
    if (!timed)
    {
      std::fprintf(stderr, "the mount job did not power on a machine (log: %s/agent.log)\n", bench.work.c_str());
      for (const Value &record : records)
        bench.unmount(record, *ws);
      return 1;
    }
    std::printf("round %zu: restore request to powered-on %.2f s (disks alone %.2f s), mount request to powered-on "
                "%.2f s\n",
                r + 1, round.restore_s, round.disks_s, round.mount_s);
    // The last mount stays for the clone timed alone below.
    if (r + 1 < rounds.size())
      for (const Value &record : records)
        bench.unmount(record, *ws);
    else
      last_records = records;
  }

  std::vector<double> disks, restores, mounts, ratios, running_ratios;
  std::vector<std::vector<double>> steps(STEP_COUNT);
  std::map<std::string, std::vector<double>> simulator_shares;
  for (const Round &round : rounds)
  {
    disks.push_back(round.disks_s);
    restores.push_back(round.restore_s);
    mounts.push_back(round.mount_s);
    ratios.push_back(round.mount_s / round.restore_s);
    // A product's host runs when the job comes: the agent process's start
    // is neither job's.
    running_ratios.push_back((round.mount_s - round.shares.front()) /
                             (round.restore_s - round.restore_agent_start_s));
    for (size_t i = 0; i < STEP_COUNT; ++i)
      steps[i].push_back(round.shares[i]);
    for (const auto &share : round.simulator)
      simulator_shares[share.first].push_back(share.second);
  }
  std::printf("medians of %zu rounds:\n", rounds.size());
  std::printf("mount request to powered-on: %.2f s (%s pool)\n", median(mounts), clones ? "cloning" : "copying");
  std::printf("full restore request of the same machine to powered-on: %.2f s (its disks alone, restored in place "
              "by the servant: %.2f s)\n",
              median(restores), median(disks));
  std::printf("mount / restore = %.3f (target: under 0.1); without the agent process's start in either (a running "
              "host takes the job): %.3f\n",
              median(ratios), median(running_ratios));
  std::printf("mount shares (from the agent's log lines):\n");
  for (size_t i = 0; i < STEP_COUNT; ++i)
    std::printf("  %-55s %.3f s\n", MOUNT_STEPS[i].what, median(steps[i]));
  std::printf("  the simulator's busy time within them: %.3f s (", median(simulator_shares["all"]));
  const char *separator = "";
  for (const auto &share : simulator_shares)
    if (share.first != "all")
    {
      std::printf("%s%s %.3f s", separator, share.first.c_str(), median(share.second));
      separator = ", ";
    }
  std::printf(")\n");
  std::printf("the stand-in's start of its NFS service, before the mounts: %.2f s (a storage server's runs all the "
              "time)\n",
              nfs_start_s);

  // The server making the snapshot's filesystem, the part of the mount a
  // storage server does by cloning: the same step timed alone, for
  // comparison (it varies with the page cache, so it is shown beside the
  // mount, not taken from it).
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
    std::printf("the server's %s of the snapshot into a filesystem, alone: %.2f s (part of the mount above)\n",
                clones ? "clone" : "copy", copy_s);
  }

  for (const Value &record : last_records)
    bench.unmount(record, *ws);
  bench.remove_pools();
  // Before the server's root is removed, which it would block.
  cloning.unmount();
  return 0;
}
