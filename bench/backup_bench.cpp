// A machine of two 2 GiB thin disks holding 1 GiB of data each (random
// bytes and text by turns), backed up by the backup servant (a real child
// process, through the servant host, into the backup server stand-in's
// pool) with the job's default compression (LZ4; "none" or "zstd" as the
// second argument), beside `cp --sparse=always` of the same disk files in the
// same run: the server makes each image durable before it names it, so the
// peer is cp followed by sync of its copies (plain cp is printed too). Every
// timed step starts with no dirty pages left by an earlier one. Then 1% of
// the disks' 64 KiB blocks changed and an incremental run. Prints the full
// backup's copy phase and whole run beside the peer (all count the data
// bytes), the shares of the whole run (the simulator's apart from the
// module's), the bytes stored, the incremental's time and the bytes it
// stored beside the bytes changed, and the servant's own peak memory of
// each run.
//
//   build/bin/backup_bench [parallel parts per disk] [lz4|none|zstd]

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

// A run of the backup servant with that many parts per disk.
Object run(Bench_Stage &stage, int type, int parallel, Servant_Host_Run &host)
{
  Backup_Servant_Params params = stage.backup_params(type, RESOURCE);
  params.options["parallel_disks_per_vm"] = parallel;
  return stage.backup(params, host);
}

// The copy phase of a run, from the machine's progress record: from the
// moment the parts are counted until all of them have been stored.
class Copy_Watch
{
public:
  explicit Copy_Watch(Progress_Info *record) : record_(record), thread_([this] { watch(); }) {}
  ~Copy_Watch()
  {
    done_ = true;
    thread_.join();
  }
  double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

private:
  void watch()
  {
    bool started = false;
    while (!done_)
    {
      uint32_t const total = record_->total_disk_num, processed = record_->processed_disk_num;
      auto const now = std::chrono::steady_clock::now();
      if (!started && total > 0 && processed == 0)
      {
        started = true;
        start_ = now;
      }
      if (started && total > 0 && processed == total)
      {
        end_ = now;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Progress_Info *record_;
  std::atomic<bool> done_{false};
  std::chrono::steady_clock::time_point start_, end_;
  std::thread thread_;
};

// The bytes a run stored in disk images (pieces shared with an earlier set
// are not).
uint64_t stored_bytes(const Object &record)
{
  uint64_t stored = 0;
  for (const Value &piece : record.at("pieces").get_array())
    if (piece.get_obj().at("extended_attrs").get_obj().count("id") == 0)
      stored += piece.get_obj().at("size").get_uint64();
  return stored;
}
}

int main(int argc, char **argv)
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  // By default as the job runs: one part per disk, one part in flight.
  int const parallel = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::string const codec = argc > 2 ? argv[2] : "lz4";
  Bench_Stage bench("backup_bench");
  bench.compression = codec == "none" ? COMPR_NONE : codec == "zstd" ? COMPR_ZSTD : COMPR_AUTO;
  if (!bench.start())
    return 1;
  {
    WebService_Util ws(vcsim_test::login_for(bench.sim));
    if (!bench.make_machine(ws, "6000C292-0000-0000-0000-00000000000"))
      return 1;
  }
  const std::vector<std::string> &flats = bench.machine.flats;
  uint64_t const data = bench.machine.data_bytes();
  std::printf("machine: 2 disks of %.1f GiB, %.2f GiB of data in all (random and text by turns); %d parts per "
              "disk; compression %s\n",
              DISK_BYTES / double(1ull << 30), data / double(1ull << 30), parallel, codec.c_str());

  auto copy_of = [&](size_t i) { return bench.work + "/cp-" + std::to_string(i); };
  auto remove_copies = [&] {
    for (size_t i = 0; i < flats.size(); ++i)
      ::unlink(copy_of(i).c_str());
  };
  bool ok = false;
  // The disks were just written: their pages go to disk before any timed
  // step, which the writeback would otherwise slow down.
  ::sync();
  double const cp_s = seconds_of(
      [&] {
        bool all = true;
        for (size_t i = 0; i < flats.size(); ++i)
          all = all && std::system(("cp --sparse=always '" + flats[i] + "' '" + copy_of(i) + "'").c_str()) == 0;
        return all;
      },
      ok);
  remove_copies();
  if (!ok)
    return 1;
  ::sync();
  double const cp_sync_s = seconds_of(
      [&] {
        bool all = true;
        for (size_t i = 0; i < flats.size(); ++i)
          all = all && std::system(("cp --sparse=always '" + flats[i] + "' '" + copy_of(i) + "' && sync '" +
                                    copy_of(i) + "'")
                                       .c_str()) == 0;
        return all;
      },
      ok);
  remove_copies();
  if (!ok)
    return 1;
  ::sync();

  Servant_Host_Run host;
  Run_Shares shares(bench.sim);
  Object full;
  double copy_s = 0, run_s = 0, commit_s = 0;
  {
    shares.start();
    Copy_Watch watch(bench.progress.get());
    run_s = seconds_of([&] { return succeeded(full = run(bench, JOB_DEFINITION_SUBTYPE_FULL, parallel, host)); }, ok);
    copy_s = watch.seconds();
  }
  if (ok)
    commit_s = seconds_of([&] { return bench.commit(full.at("catalog").get_obj(), RESOURCE); }, ok);
  if (!ok)
  {
    std::fprintf(stderr, "the full backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  double const full_s = run_s + commit_s;
  shares.finish(full_s, copy_s, commit_s);
  double const cp_rate = data / cp_s / (1 << 20), cp_sync_rate = data / cp_sync_s / (1 << 20);
  double const full_rate = data / full_s / (1 << 20), copy_rate = data / copy_s / (1 << 20);
  std::printf("cp --sparse:          %7.1f MiB/s  (%.2f s, the copies left in the page cache)\n", cp_rate, cp_s);
  std::printf("cp --sparse + sync:   %7.1f MiB/s  (%.2f s, the copies flushed to disk: the peer)\n", cp_sync_rate,
              cp_sync_s);
  std::printf("full backup, copy:    %7.1f MiB/s  (%.2f s)   copy / cp+sync = %.2f   (/ cp = %.2f)\n", copy_rate,
              copy_s, copy_rate / cp_sync_rate, copy_rate / cp_rate);
  std::printf("full backup, whole:   %7.1f MiB/s  (%.2f s, snapshot and catalogue included)   whole / cp+sync = %.2f\n",
              full_rate, full_s, full_rate / cp_sync_rate);
  shares.print("full backup", data, cp_sync_rate, "cp+sync");
  uint64_t const full_stored = stored_bytes(full.at("catalog").get_obj());
  std::printf("full backup, stored:  %.1f MiB of %.1f MiB of data (%.3f)\n", full_stored / double(1 << 20),
              data / double(1 << 20), full_stored / double(data));
  std::printf("servant peak memory:  %.1f MiB (full)\n", host.peak_rss_kib / 1024.0);

  uint64_t changed = 0;
  for (size_t i = 0; i < flats.size(); ++i)
    changed += change_blocks(flats[i], 100 + static_cast<unsigned>(i));
  ::sync();
  Object incremental;
  double const incremental_s = seconds_of(
      [&] { return succeeded(incremental = run(bench, JOB_DEFINITION_SUBTYPE_INCREMENTAL, parallel, host)); }, ok);
  if (!ok)
  {
    std::fprintf(stderr, "the incremental backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  uint64_t const stored = stored_bytes(incremental.at("catalog").get_obj());
  std::printf("incremental:     %.2f s, %.1f MiB changed, %.1f MiB stored in disk images (stored / changed = %.3f), "
              "servant peak memory %.1f MiB\n",
              incremental_s, changed / double(1 << 20), stored / double(1 << 20), stored / double(changed),
              host.peak_rss_kib / 1024.0);
  bench.remove_pools();
  return 0;
}
