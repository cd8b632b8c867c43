// Read rate of a disk through VDDK_Handle (the library built in vddk/, on a
// machine of the simulator) beside plain reads of the disk's flat file, in
// the same run: a 2 GiB disk holding 1 GiB of data in 8 MiB runs between
// holes, in the page cache. Both sides read the same allocated blocks in the
// same 1 MiB units with the same number of threads, the handle side each
// thread with its own handle on one connection, as a backup copies disk
// parts; the plain side with pread on one descriptor. Neither writes a copy.
// Both rates count the data bytes; the runs alternate and the medians are
// compared.
//
//   build/bin/vddk_read_bench [threads] [runs]

#include "bench_median.h"

#include "vmware/common/api_wrapper.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/servant/vddk_connection.h"
#include "vmware/servant/vddk_handle.h"
#include "vmware/servant/vddk_session.h"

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
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
const uint64_t DISK_BYTES = 2ull << 30;
const uint64_t RUN_BYTES = 8ull << 20;     // data runs and holes alternate
const uint64_t READ_SECTORS = 2048;        // 1 MiB a read
const unsigned int SECTORS_PER_CHUNK = 2048;

double seconds_of(const std::function<bool()> &run, bool &ok)
{
  auto const start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The flat file: data in every other 8 MiB run.
bool make_disk(const std::string &descriptor)
{
  std::string const flat = flat_path_of(descriptor);
  std::string const flat_name = flat.substr(flat.rfind('/') + 1);
  FILE *d = std::fopen(descriptor.c_str(), "w");
  if (d == nullptr)
    return false;
  std::fputs(flat_disk_descriptor(flat_name, DISK_BYTES / 512).c_str(), d);
  std::fclose(d);
  int fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(DISK_BYTES)) != 0)
    return false;
  std::vector<uint64_t> run(RUN_BYTES / 8);
  std::mt19937_64 generator(7);
  for (uint64_t &word : run)
    word = generator() | 1;
  bool ok = true;
  for (uint64_t offset = 0; offset < DISK_BYTES && ok; offset += 2 * RUN_BYTES)
  {
    run[offset / RUN_BYTES % run.size()] ^= offset; // runs differ
    ok = ::pwrite(fd, run.data(), RUN_BYTES, static_cast<off_t>(offset)) == static_cast<ssize_t>(RUN_BYTES);
  }
  return ::close(fd) == 0 && ok;
}

// Reads the file once, so both sides start from the page cache.
void warm(const std::string &path)
{
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(8 << 20);
  while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0)
  {
  }
  if (fd >= 0)
    ::close(fd);
}

// The allocated blocks split into 1 MiB reads.
bool allocated_reads(const VDDK_Connection_var &connection, const std::string &disk, std::vector<Block> &reads)
{
  VDDK_Handle_var query = connection->open(disk.c_str(), 4);
  Blocks blocks;
  if (!query || !query->query_allocated_blocks(DISK_BYTES, SECTORS_PER_CHUNK, blocks))
    return false;
  for (const Block &block : blocks)
    for (uint64_t offset = block.offset; offset < block.offset + block.length; offset += READ_SECTORS * 512)
      reads.emplace_back(offset, std::min<uint64_t>(READ_SECTORS * 512, block.offset + block.length - offset));
  return true;
}

// Runs read(thread, n) for every read, shared among the threads.
bool read_in_threads(size_t count, int threads, const std::function<bool(int, size_t, std::vector<uint8_t> &)> &read)
{
  std::atomic<size_t> next(0);
  std::atomic<bool> failed(false);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&, i] {
      std::vector<uint8_t> buffer(READ_SECTORS * 512);
      for (size_t n; (n = next++) < count && !failed;)
        if (!read(i, n, buffer))
          failed = true;
    });
  for (std::thread &worker : workers)
    worker.join();
  return !failed;
}

bool read_through_handles(const VDDK_Connection_var &connection, const std::string &disk,
                          const std::vector<Block> &reads, int threads)
{
  std::vector<VDDK_Handle_var> handles;
  for (int i = 0; i < threads; ++i)
  {
    handles.push_back(connection->open(disk.c_str(), 4));
    if (!handles.back())
      return false;
  }
  return read_in_threads(reads.size(), threads, [&](int i, size_t n, std::vector<uint8_t> &buffer) {
    return handles[i]->read(reads[n].offset / 512, reads[n].length / 512, buffer.data());
  });
}

bool read_plainly(const std::string &flat, const std::vector<Block> &reads, int threads)
{
  int const fd = ::open(flat.c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  bool const ok = read_in_threads(reads.size(), threads, [&](int, size_t n, std::vector<uint8_t> &buffer) {
    return ::pread(fd, buffer.data(), reads[n].length, static_cast<off_t>(reads[n].offset)) ==
           static_cast<ssize_t>(reads[n].length);
  });
  ::close(fd);
  return ok;
}

uint64_t allocated_bytes(const std::string &path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}
}

int main(int argc, char **argv)
{
  int const threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  int const runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_EMERGENCY, ACE_Log_Msg::PROCESS);

  Vcsim_Process sim;
  if (!sim.start())
  {
    std::fprintf(stderr, "simulator: %s\n", sim.last_error().c_str());
    return 1;
  }
  vcsim_test::trust(sim);
  VMware_Login const login = vcsim_test::login_for(sim);
  std::string uuid, disk, descriptor;
  {
    WebService_Util ws(login);
    json_spirit::Array rows;
    std::vector<VM_Disk_Info> disks;
    if (!ws.login_status() || !ws.get_vms("", "", rows, "DC0_H0_VM0") || rows.empty())
      return 1;
    uuid = *json_spirit::object_get_str(rows[0].get_obj(), "uuid");
    if (!ws.get_disk_info(uuid.c_str(), 0, disks) || disks.empty())
      return 1;
    disk = disks[0].disk_name;
    descriptor = sim.datastore_dir(get_datastore_name(disk)) + "/" + get_disk_path(disk);
  }
  std::string const work = std::string(TEST_BINARY_DIR) + "/bench-tmp";
  ::mkdir(work.c_str(), 0755);
  VDDK_Stand_In stand_in(work + "/vddk");
  if (!make_disk(descriptor) || !stand_in.map_datastores(sim) || !api_wrapper_init(VDDK_67))
  {
    std::fprintf(stderr, "cannot prepare the disk or the library\n");
    return 1;
  }
  std::string const flat = flat_path_of(descriptor);
  std::printf("disk %s: %.1f GiB, %.1f GiB of data; %d threads on each side, %d runs\n", disk.c_str(),
              DISK_BYTES / double(1ull << 30), allocated_bytes(flat) / double(1ull << 30), threads, runs);
  warm(flat);

  std::vector<double> vddk_rates, plain_rates, ratios;
  {
    auto session = std::make_shared<VDDK_Session>(login, VDDK_67);
    VDDK_Connection_var connection = session->open(uuid.c_str(), true, 0, "nbd");
    std::vector<Block> reads;
    if (!connection || !allocated_reads(connection, disk, reads))
      return 1;
    uint64_t bytes = 0;
    for (const Block &read : reads)
      bytes += read.length;
    for (int run = 0; run < runs; ++run)
    {
      bool ok = false;
      double const vddk_s = seconds_of([&] { return read_through_handles(connection, disk, reads, threads); }, ok);
      if (!ok)
      {
        std::fprintf(stderr, "VDDK read failed\n");
        return 1;
      }
      double const plain_s = seconds_of([&] { return read_plainly(flat, reads, threads); }, ok);
      if (!ok)
      {
        std::fprintf(stderr, "plain read failed\n");
        return 1;
      }
      double const vddk_rate = bytes / vddk_s / (1 << 20), plain_rate = bytes / plain_s / (1 << 20);
      std::printf("run %d: VDDK_Handle %8.1f MiB/s (%.3f GiB in %.3f s), pread %8.1f MiB/s (%.3f s), ratio %.2f\n",
                  run + 1, vddk_rate, bytes / double(1ull << 30), vddk_s, plain_rate, plain_s,
                  vddk_rate / plain_rate);
      vddk_rates.push_back(vddk_rate);
      plain_rates.push_back(plain_rate);
      ratios.push_back(vddk_rate / plain_rate);
    }
  }
  api_wrapper_fini();
  std::printf("median: VDDK_Handle %.1f MiB/s, pread %.1f MiB/s, median of the runs' ratios %.2f (target >= 0.80)\n",
              median(vddk_rates), median(plain_rates), median(ratios));
  ::unlink(flat.c_str());
  return 0;
}
