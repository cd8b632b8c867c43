#ifndef BENCH_BENCH_DISKS_H
#define BENCH_BENCH_DISKS_H

// The disks the backup and restore benchmarks copy, their changes between two
// runs, and the measures taken of them.

#include "support/vddk_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace bench_disks
{
const uint64_t DISK_BYTES = 2ull << 30;
const uint64_t RUN_BYTES = 8ull << 20; // data runs and holes alternate
const uint64_t BLOCK = 64 << 10;       // the change-tracking block

inline double seconds_of(const std::function<bool()> &run, bool &ok)
{
  auto const start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline uint64_t allocated_bytes(const std::string &path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Text a machine's disk might hold (log lines of a few hundred words,
// numbers and times), compressible as such data is: fills run.
inline void fill_with_text(std::vector<uint64_t> &run, std::mt19937_64 &generator)
{
  static const char *const WORDS[] = {"server", "request", "answered", "the", "client", "session", "opened",
                                      "closed", "error", "warning", "user", "file", "written", "read", "bytes",
                                      "backup", "disk", "volume", "mounted", "started", "stopped", "after", "in",
                                      "with", "status", "ok", "failed", "retry", "connection", "timeout"};
  char *out = reinterpret_cast<char *>(run.data());
  size_t const size = run.size() * sizeof(uint64_t);
  size_t at = 0;
  std::string line;
  while (at < size)
  {
    line = "2024-05-" + std::to_string(10 + generator() % 20) + " " + std::to_string(generator() % 24) + ":" +
           std::to_string(generator() % 60) + ":" + std::to_string(generator() % 60) + " [" +
           std::to_string(1000 + generator() % 9000) + "]";
    for (uint64_t words = 4 + generator() % 12; words > 0; --words)
      line += std::string(" ") + WORDS[generator() % (sizeof WORDS / sizeof *WORDS)];
    line += " id=" + std::to_string(generator() % 100000) + "\n";
    size_t const n = std::min(line.size(), size - at);
    std::memcpy(out + at, line.data(), n);
    at += n;
  }
}

// The flat file: data in every other 8 MiB run, the data runs random bytes
// and text by turns (text compresses about threefold, random bytes not).
inline bool make_disk(const std::string &descriptor, unsigned seed)
{
  std::string const flat = flat_path_of(descriptor);
  std::ofstream(descriptor) << flat_disk_descriptor(flat.substr(flat.rfind('/') + 1), DISK_BYTES / 512);
  int fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(DISK_BYTES)) != 0)
    return false;
  std::vector<uint64_t> run(RUN_BYTES / 8);
  std::mt19937_64 generator(seed);
  bool ok = true;
  for (uint64_t offset = 0, n = 0; offset < DISK_BYTES && ok; offset += 2 * RUN_BYTES, ++n)
  {
    if (n % 2 == 0)
      for (uint64_t &word : run)
        word = generator() | 1;
    else
      fill_with_text(run, generator);
    ok = ::pwrite(fd, run.data(), RUN_BYTES, static_cast<off_t>(offset)) == static_cast<ssize_t>(RUN_BYTES);
  }
  return ::close(fd) == 0 && ok;
}

// Rewrites 1% of the data blocks with new bytes; the bytes changed.
inline uint64_t change_blocks(const std::string &flat, unsigned seed)
{
  uint64_t const blocks = DISK_BYTES / 2 / BLOCK;
  std::mt19937_64 generator(seed);
  std::set<uint64_t> chosen;
  while (chosen.size() < blocks / 100)
  {
    uint64_t const n = generator() % blocks;             // among the data blocks
    uint64_t const run = n / (RUN_BYTES / BLOCK);
    chosen.insert(run * 2 * RUN_BYTES + (n % (RUN_BYTES / BLOCK)) * BLOCK);
  }
  std::vector<uint64_t> bytes(BLOCK / 8);
  int fd = ::open(flat.c_str(), O_WRONLY);
  uint64_t changed = 0;
  for (uint64_t offset : chosen)
  {
    for (uint64_t &word : bytes)
      word = generator() | 1;
    if (::pwrite(fd, bytes.data(), BLOCK, static_cast<off_t>(offset)) == static_cast<ssize_t>(BLOCK))
      changed += BLOCK;
  }
  ::close(fd);
  return changed;
}
}

#endif
