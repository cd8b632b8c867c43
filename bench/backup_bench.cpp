// A machine of two 2 GiB thin disks holding 1 GiB of data each, backed up by
// the backup servant (a real child process, through the servant host, into
// the backup server stand-in's pool), beside `cp --sparse=always` of the same
// disk files in the same run; then 1% of the disks' 64 KiB blocks changed and
// an incremental run. Prints the full backup's copy-phase rate beside cp's
// and beside cp's with the copies flushed (all count the data bytes), the
// incremental's time and the bytes it stored beside the bytes changed, and
// the servant's peak memory of each run.
//
//   build/bin/backup_bench [parallel parts per disk]

#include "vmware/common/progress_info.h"

#include "job_def/job_definition.h"

#include "bench_disks.h"
#include "bench_stage.h"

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
// moment the parts are counted until all of them have been stored. The rest
// of a run is mostly the simulator's snapshot, which reads and hashes every
// allocated block of the disks (a vSphere host takes one in an instant).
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

}

int main(int argc, char **argv)
{
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  int const parallel = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  Bench_Stage bench("backup_bench");
  if (!bench.start())
    return 1;
  {
    WebService_Util ws(vcsim_test::login_for(bench.sim));
    if (!bench.make_machine(ws, "6000C292-0000-0000-0000-00000000000"))
      return 1;
  }
  const std::vector<std::string> &flats = bench.machine.flats;
  uint64_t const data = bench.machine.data_bytes();
  std::printf("machine: 2 disks of %.1f GiB, %.2f GiB of data in all; %d parts per disk\n",
              DISK_BYTES / double(1ull << 30), data / double(1ull << 30), parallel);

  bool ok = false;
  double const cp_s = seconds_of(
      [&] {
        bool all = true;
        for (size_t i = 0; i < flats.size(); ++i)
        {
          std::string const command =
              "cp --sparse=always '" + flats[i] + "' '" + bench.work + "/cp-" + std::to_string(i) + "'";
          all = all && std::system(command.c_str()) == 0;
        }
        return all;
      },
      ok);
  for (size_t i = 0; i < flats.size(); ++i)
    ::unlink((bench.work + "/cp-" + std::to_string(i)).c_str());
  if (!ok)
    return 1;
  // cp leaves its copies in the page cache; the server flushes each image
  // before it takes its name. The same copies flushed show what the disk
  // allows a durable store.
  double const cp_sync_s = seconds_of(
      [&] {
        bool all = true;
        for (size_t i = 0; i < flats.size(); ++i)
        {
          std::string const copy = bench.work + "/cp-" + std::to_string(i);
          all = all && std::system(("cp --sparse=always '" + flats[i] + "' '" + copy + "' && sync '" + copy + "'")
                                       .c_str()) == 0;
        }
        return all;
      },
      ok);
  for (size_t i = 0; i < flats.size(); ++i)
    ::unlink((bench.work + "/cp-" + std::to_string(i)).c_str());
  if (!ok)
    return 1;

  Servant_Host_Run host;
  Object full;
  double copy_s = 0;
  double full_s = 0;
  {
    Copy_Watch watch(bench.progress.get());
    full_s = seconds_of([&] { return succeeded(full = run(bench, JOB_DEFINITION_SUBTYPE_FULL, parallel, host)); }, ok);
    copy_s = watch.seconds();
  }
  if (!ok || !bench.commit(full.at("catalog").get_obj(), RESOURCE))
  {
    std::fprintf(stderr, "the full backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  double const cp_rate = data / cp_s / (1 << 20), full_rate = data / full_s / (1 << 20);
  double const copy_rate = data / copy_s / (1 << 20);
  std::printf("cp --sparse:          %7.1f MiB/s  (%.2f s)\n", cp_rate, cp_s);
  std::printf("cp --sparse + sync:   %7.1f MiB/s  (%.2f s, the copies flushed to disk)\n",
              data / cp_sync_s / (1 << 20), cp_sync_s);
  std::printf("full backup, copy:    %7.1f MiB/s  (%.2f s)   copy / cp = %.2f\n", copy_rate, copy_s,
              copy_rate / cp_rate);
  std::printf("full backup, whole:   %7.1f MiB/s  (%.2f s, snapshot and catalogue included)   whole / cp = %.2f\n",
              full_rate, full_s, full_rate / cp_rate);
  std::printf("servant peak memory:  %.1f MiB (full)\n", host.peak_rss_kib / 1024.0);

  uint64_t changed = 0;
  for (size_t i = 0; i < flats.size(); ++i)
    changed += change_blocks(flats[i], 100 + static_cast<unsigned>(i));
  Object incremental;
  double const incremental_s = seconds_of(
      [&] { return succeeded(incremental = run(bench, JOB_DEFINITION_SUBTYPE_INCREMENTAL, parallel, host)); }, ok);
  if (!ok)
  {
    std::fprintf(stderr, "the incremental backup failed (log: %s/servant.log)\n", bench.work.c_str());
    return 1;
  }
  const Object &record = incremental.at("catalog").get_obj();
  uint64_t stored = 0;
  for (const Value &piece : record.at("pieces").get_array())
    if (piece.get_obj().at("extended_attrs").get_obj().count("id") == 0)
      stored += piece.get_obj().at("size").get_uint64();
  std::printf("incremental:     %.2f s, %.1f MiB changed, %.1f MiB stored in disk images (stored / changed = %.3f), "
              "servant peak memory %.1f MiB\n",
              incremental_s, changed / double(1 << 20), stored / double(1 << 20), stored / double(changed),
              host.peak_rss_kib / 1024.0);
  bench.remove_pools();
  return 0;
}
