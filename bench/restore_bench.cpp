// A machine of two 2 GiB thin disks holding 1 GiB of data each (random
// bytes and text by turns), backed up in full by the backup servant with the
// job's default compression (LZ4) and written back by the restore servant
// (real child processes, through the servant host, from the backup server
// stand-in's pool): first a quick rollback after 1% of the disks' 64 KiB
// blocks changed, then a full restore over the disks. Prints the restore's
// data phase and whole run beside `cp --sparse=always` of the same disk
// files in the same run (neither flushes its writes; both count the data
// bytes), the shares of the whole run (the simulator's apart from the
// module's), the rollback's time and the bytes it took from the pool beside
// the bytes changed, and whether each disk then equals its copy taken at
// the backup.
//
//   build/bin/restore_bench [parallel parts per disk]

#include "vmware/common/progress_info.h"

#include "job_def/job_definition.h"

#include "bench_disks.h"
#include "bench_stage.h"
#include "run_shares.h"

#include "support/vcsim_login.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

using namespace bench_disks;

namespace
{
const char RESOURCE[] = "bench-resource";

// The data phase of a restore, from the machine's progress record: from the
// first image bytes written until every disk is done.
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

// The stage with this benchmark's one backup set of one resource.
struct Bench : Bench_Stage
{
  Bench() : Bench_Stage("restore_bench") {}

  // As the backup job makes them by default: one part per disk.
  int parallel = 1;
  std::string set_uuid;

  Object run(int type, Servant_Host_Run &host)
  {
    Backup_Servant_Params params = backup_params(type, RESOURCE);
    params.options["parallel_disks_per_vm"] = parallel;
    return backup(params, host);
  }

  Object restore(int type, Servant_Host_Run &host) { return Bench_Stage::restore(type, RESOURCE, set_uuid, host); }

  bool commit(const Object &record) { return Bench_Stage::commit(record, RESOURCE); }
};
}

int main(int argc, char **argv)
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  Bench bench;
  bench.parallel = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  if (!bench.start())
    return 1;
  {
    WebService_Util ws(vcsim_test::login_for(bench.sim));
    if (!bench.make_machine(ws, "6000C292-0000-0000-0000-00000000000"))
      return 1;
  }
  const std::vector<std::string> &flats = bench.machine.flats;
  VM_Mem_Map_Handle &progress = bench.progress;
  uint64_t const data = bench.machine.data_bytes();
  std::printf("machine: 2 disks of %.1f GiB, %.2f GiB of data in all (random and text by turns); %d parts per disk\n",
              DISK_BYTES / double(1ull << 30), data / double(1ull << 30), bench.parallel);

  bool ok = false;
  Servant_Host_Run host;
  Object full;
  ::sync();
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
  Run_Shares shares(bench.sim);
  {
    progress.get()->total_disk_num = progress.get()->processed_disk_num = 0;
    progress.get()->processed_size = 0;
    ::sync();
    shares.start();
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
  shares.finish(restore_s, data_s, -1);
  shares.print("full restore", data, cp_rate, "cp");
  std::printf("servant peak memory:    %.1f MiB; %s\n", host.peak_rss_kib / 1024.0, same().c_str());
  for (size_t i = 0; i < flats.size(); ++i)
    ::unlink(copy_of(i).c_str());
  bench.remove_pools();
  return 0;
}
