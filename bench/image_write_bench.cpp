// Backup image write rate to the backup server stand-in: Image_Block_Writer
// over Client_IO_Ex, reading a sparse disk file (data in the page cache),
// beside a curl upload of the same data bytes to the same server in the same
// run, and the writer's peak memory and CPU time (a child process per writer
// run, so the figures are its own). Two series: a pool on the build tree's
// disk (the server stores with fsync) and a pool in /dev/shm (the transport
// without the store's disk); then the server's own peak memory.
//
//   build/bin/image_write_bench [disk size in MiB] [data in MiB] [runs]
//
// Defaults: a 2048 MiB disk holding 1024 MiB of data, 3 runs each; ratios
// are taken within a run (writer and curl back to back), and their median
// printed.

#include "bench_median.h"

#include "client_io/client_io_ex.h"
#include "client_io/image_block_writer.h"
#include "support/backup_server_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{
  const char POOL[] = "bench-pool";
  const char MEMORY_POOL[] = "bench-memory-pool";
  const char SET_UUID[] = "6b1f0a7e-54c2-4c1e-9a53-2f7d2e6b9c01";
  const uint64_t MIB = 1024 * 1024;
  const uint64_t EXTENT = 16 * MIB;

  // Data extents of EXTENT bytes spread evenly over the disk, with holes
  // between them; the same bytes, packed, in a second file for curl.
  bool make_files(const std::string &disk, const std::string &packed, uint64_t disk_size, uint64_t data_size,
                  Blocks &extents)
  {
    int const fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int const out = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || out < 0 || ftruncate(fd, static_cast<off_t>(disk_size)) != 0)
      return false;
    uint64_t const count = data_size / EXTENT;
    uint64_t const stride = disk_size / count / EXTENT * EXTENT;
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(EXTENT / sizeof(uint64_t));
    for (uint64_t i = 0; i < count; ++i)
    {
      for (uint64_t &word : block)
        word = random();
      uint64_t const at = i * stride;
      if (pwrite(fd, block.data(), EXTENT, static_cast<off_t>(at)) != static_cast<ssize_t>(EXTENT) ||
          write(out, block.data(), EXTENT) != static_cast<ssize_t>(EXTENT))
        return false;
      extents.emplace_back(at, EXTENT);
    }
    ::close(fd);
    ::close(out);
    return true;
  }

  // Reads a file once so that it is in the page cache.
  void warm(const std::string &path)
  {
    int const fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(8 * MIB);
    while (::read(fd, buffer.data(), buffer.size()) > 0)
    {
    }
    ::close(fd);
  }

  // The writer's whole road, as a disk part task takes it: connect, open,
  // init, superblock, ranges, blocks through a 1 MiB mapped read buffer, close.
  int write_image(const std::string &url, const std::string &key, const std::string &disk, const Blocks &extents,
                  Compression_Method method, const std::string &name)
  {
    Client_IO_Base::Options options;
    options.set_extra_option("X-Access-Key", key);
    options.compression_method = method;
    Client_IO_Ex client;
    if (!client.connect(url, options) || !client.open(name, 2, 0, 0))
    {
      std::fprintf(stderr, "writer: %s\n", client.error());
      return 1;
    }
    int const fd = ::open(disk.c_str(), O_RDONLY);
    size_t const buffer_size = MIB;
    void *buffer = mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Image_Block_Writer writer(client);
    bool ok = fd >= 0 && buffer != MAP_FAILED && writer.init(65536, 512, 1, 0) &&
              writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0);
    writer.add_blocks(extents);
    ok = ok && writer.write_blocks([](uint64_t) { return true; },
                                   [fd, buffer, buffer_size](const void *&buf, size_t maxlen, off64_t offset) -> ssize_t {
                                     size_t const len = std::min(maxlen, buffer_size);
                                     if (pread(fd, buffer, len, offset) != static_cast<ssize_t>(len))
                                       return -1;
                                     buf = buffer;
                                     return static_cast<ssize_t>(len);
                                   });
    ok = client.close() && ok;
    if (!ok)
      std::fprintf(stderr, "writer: %s\n", client.error());
    return ok ? 0 : 1;
  }

  // Seconds of one writer run in a child process, and its peak resident
  // memory in KiB.
  double cpu_seconds(const rusage &usage)
  {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

  double timed_writer(const std::string &url, const std::string &key, const std::string &disk, const Blocks &extents,
                      Compression_Method method, long &peak_kib, double &cpu)
  {
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0)
      _exit(write_image(url, key, disk, extents, method, "writer.img"));
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    auto const end = std::chrono::steady_clock::now();
    peak_kib = usage.ru_maxrss;
    cpu = cpu_seconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return -1;
    return std::chrono::duration<double>(end - start).count();
  }

  double timed_curl(const std::string &url, const std::string &key, const std::string &packed, double &cpu)
  {
    std::string const header = "X-Access-Key: " + key;
    std::string const target = url + "/curl.bin";
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0)
    {
      execlp("curl", "curl", "-sS", "-f", "-o", "/dev/null", "-T", packed.c_str(), "-H", header.c_str(),
             target.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    auto const end = std::chrono::steady_clock::now();
    cpu = cpu_seconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return -1;
    return std::chrono::duration<double>(end - start).count();
  }

  bool run_series(const char *title, const std::string &url, const std::string &key, const std::string &disk,
                  const std::string &packed, const Blocks &extents, int runs)
  {
    double const data_bytes = static_cast<double>(extents.size() * EXTENT);
    std::printf("%s:\n", title);
    // Each run's writer and curl ran back to back: the ratio is taken
    // within a run, and the runs' ratios give the median.
    std::vector<double> ratios, writer_rates, lz4_rates;
    long peak = 0, peak_lz4 = 0;
    for (int run = 0; run < runs; ++run)
  {
      warm(disk);
      warm(packed);
      // Alternate which goes first, so neither always meets the disk busy
      // writing back the other's file.
      long run_peak = 0;
      double w = 0, c = 0, w_cpu = 0, c_cpu = 0, l_cpu = 0;
      if (run % 2 == 0)
      {
        w = timed_writer(url, key, disk, extents, COMPR_NONE, run_peak, w_cpu);
        c = timed_curl(url, key, packed, c_cpu);
      }
      else
      {
        c = timed_curl(url, key, packed, c_cpu);
        w = timed_writer(url, key, disk, extents, COMPR_NONE, run_peak, w_cpu);
      }
      long run_peak_lz4 = 0;
      double const l = timed_writer(url, key, disk, extents, COMPR_LZOP, run_peak_lz4, l_cpu);
      if (w <= 0 || c <= 0 || l <= 0)
      {
        std::fprintf(stderr, "a run failed\n");
        return false;
      }
      std::printf("run %d: Image_Block_Writer %.0f MiB/s (%.2f s CPU, peak %ld MiB), curl upload %.0f MiB/s "
                  "(%.2f s CPU), ratio %.2f; writer with LZ4 %.0f MiB/s (%.2f s CPU, peak %ld MiB)\n",
                  run + 1, data_bytes / MIB / w, w_cpu, run_peak / 1024, data_bytes / MIB / c, c_cpu, c / w,
                  data_bytes / MIB / l, l_cpu, run_peak_lz4 / 1024);
      ratios.push_back(c / w);
      writer_rates.push_back(data_bytes / MIB / w);
      lz4_rates.push_back(data_bytes / MIB / l);
      peak = std::max(peak, run_peak);
      peak_lz4 = std::max(peak_lz4, run_peak_lz4);
    }
    std::printf("median of %d paired runs: writer / curl ratio %.2f (target >= 0.80); writer %.0f MiB/s, "
                "with LZ4 %.0f MiB/s\n",
                runs, median(ratios), median(writer_rates), median(lz4_rates));
    std::printf("writer peak memory %ld MiB, with LZ4 %ld MiB (target < 256 MiB)\n", peak / 1024, peak_lz4 / 1024);
    return true;
  }
}

int main(int argc, char *argv[])
{
  uint64_t const disk_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  uint64_t const data_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  int const runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (data_mib < 16 || disk_mib < data_mib || runs < 1)
  {
    std::fprintf(stderr, "usage: image_write_bench [disk MiB] [data MiB >= 16] [runs]\n");
    return 2;
  }
  Backup_Server_Process server(false);
  if (!server.start())
  {
    std::fprintf(stderr, "%s\n", server.last_error().c_str());
    return 1;
  }
  json_spirit::Object pool;
  pool["uuid"] = json_spirit::Value(POOL);
  json_spirit::Value const body(pool);
  if (server.request("POST", "/q4/r/v2/pools", &body, nullptr) != 201)
    return 1;
  std::string const disk = std::string(TEST_BINARY_DIR) + "/bench_disk.raw";
  std::string const packed = std::string(TEST_BINARY_DIR) + "/bench_data.bin";
  Blocks extents;
  if (!make_files(disk, packed, disk_mib * MIB, data_mib * MIB, extents))
  {
    std::fprintf(stderr, "cannot make the bench files\n");
    return 1;
  }
  double const data_bytes = static_cast<double>(extents.size() * EXTENT);
  std::printf("disk %llu MiB with %.0f MiB of data in %zu extents; server %s\n",
              static_cast<unsigned long long>(disk_mib), data_bytes / MIB, extents.size(), server.url().c_str());
  bool ok = run_series("disk-backed pool (files stored with fsync)", server.url() + "/q4/storage/" + POOL,
                       server.access_key(), disk, packed, extents, runs);
  // The same against a pool kept in memory: the transport and the writer's
  // own costs without the store's disk.
  std::string const memory_dir = "/dev/shm/kestrum-image-bench-" + std::to_string(getpid());
  pool["uuid"] = json_spirit::Value(MEMORY_POOL);
  json_spirit::Value const memory_body(pool);
  std::string const memory_data = server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + MEMORY_POOL + "/data";
  if (ok && server.request("POST", "/q4/r/v2/pools", &memory_body, nullptr) == 201 &&
      std::system(("rm -rf '" + memory_data + "' && mkdir -p '" + memory_dir + "' && ln -s '" + memory_dir + "' '" +
                   memory_data + "'").c_str()) == 0)
    ok = run_series("memory-backed pool (/dev/shm)", server.url() + "/q4/storage/" + MEMORY_POOL, server.access_key(),
                    disk, packed, extents, runs);
  std::system(("rm -rf '" + memory_dir + "'").c_str());
  // The server's own peak: it streams too, whatever the image size.
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmHWM:") == 0)
      std::printf("backup server peak memory:%s\n", line.substr(6).c_str());
  ::unlink(disk.c_str());
  ::unlink(packed.c_str());
  return ok ? 0 : 1;
}
