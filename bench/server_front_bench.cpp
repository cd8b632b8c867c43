// The backup server stand-in's memory and threads under callers it must not
// serve: 16 clients without a key each sending a 64 MiB body, and 300 idle
// connections. This build's server runs beside a peer program given on the
// command line (an older build of the server, e.g. main's), each with a
// fresh server per load; figures from /proc: the peak resident set
// (VmHWM), the resident set (VmRSS) and the thread count. Then uploads to a
// storage pool as the storage client sends them (chunked, 1 MiB chunks, each
// with its framing in one write): 4 clients at once, 512 MiB each, by turns
// on this server and the peer, each side's median of the runs: the time
// (the server makes each file durable before it names it) and the server's
// CPU time per GiB (user and system, from /proc), which a loaded machine
// changes less than the time.
//
//   build/bin/server_front_bench [peer server program] [upload runs]

#include "bench_median.h"

#include "runtime/iovec_advance.h"

#include "support/backup_server_process.h"
#include "support/process_status.h"
#include "support/raw_http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
  const size_t MIB = 1024 * 1024;

  struct Figures
  {
    Process_Status idle;   // started, before the load
    Process_Status loaded; // under the load (the idle connections still open)
    std::string answers;
  };

  bool start(Backup_Server_Process &server, const std::string &program)
  {
    if (!program.empty())
      server.program(program);
    if (server.start())
      return true;
    std::fprintf(stderr, "the server did not start: %s\n", server.last_error().c_str());
    return false;
  }

  bool bodies_without_key(const std::string &program, Figures &figures)
  {
    Backup_Server_Process server(false);
    if (!start(server, program))
      return false;
    figures.idle.read(server.pid());
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 16; ++i)
      answers.push_back(std::async(std::launch::async, [&server] {
        Raw_HTTP_Connection connection;
        if (!connection.connect(server.port()))
          return -1;
        return connection.send_body_until_answered(request_head("POST", "/q4/r/v2/resources", "", 64 * MIB),
                                                   64 * MIB, 60000);
      }));
    int refused = 0;
    for (auto &answer : answers)
      refused += answer.get() == 401 ? 1 : 0;
    figures.loaded.read(server.pid());
    figures.answers = std::to_string(refused) + "/16 answered 401";
    return true;
  }

  bool idle_connections(const std::string &program, Figures &figures)
  {
    Backup_Server_Process server(false);
    if (!start(server, program))
      return false;
    figures.idle.read(server.pid());
    std::vector<std::unique_ptr<Raw_HTTP_Connection>> idle;
    for (int i = 0; i < 300; ++i)
    {
      idle.push_back(std::make_unique<Raw_HTTP_Connection>());
      if (!idle.back()->connect(server.port()))
        idle.pop_back();
    }
    // Time for the server to take every connection in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Raw_HTTP_Connection keyed;
    int const status = keyed.connect(server.port()) &&
                               keyed.send(request_head("GET", "/q4/r/v2/resources", server.access_key()))
                         ? keyed.read_answer(nullptr, 30000)
                         : 0;
    figures.loaded.read(server.pid());
    figures.answers = std::to_string(idle.size()) + " open, a keyed client got " + std::to_string(status);
    return true;
  }

  const size_t UPLOAD_CLIENTS = 4;
  const size_t UPLOAD_BYTES = 512 * MIB;
  const size_t UPLOAD_CHUNK = MIB;
  const char UPLOAD_POOL[] = "bench-upload-pool";

  // The process's user and system CPU time so far, in seconds.
  double cpu_seconds(pid_t pid)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    size_t const end = text.rfind(')');
    if (end == std::string::npos)
      return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14)
        utime = std::strtoull(field.c_str(), nullptr, 10);
      else if (i == 15)
        stime = std::strtoull(field.c_str(), nullptr, 10);
    return double(utime + stime) / ::sysconf(_SC_CLK_TCK);
  }

  bool send_all(int fd, iovec *parts, int count)
  {
    while (count > 0)
    {
      ssize_t const sent = ::writev(fd, parts, count);
      if (sent <= 0)
        return false;
      advance_iovec(parts, count, static_cast<size_t>(sent));
    }
    return true;
  }

  // One chunked upload of bytes bytes of data; the answer's status.
  int upload(int port, const std::string &key, const std::string &name, const std::vector<char> &data)
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    {
      if (fd >= 0)
        ::close(fd);
      return 0;
    }
    std::string const head = "PUT /q4/storage/" + std::string(UPLOAD_POOL) + "/" + name +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Key: " + key +
                             "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size_line[32];
    int const size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", UPLOAD_CHUNK);
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (size_t done = 0; sent && done < UPLOAD_BYTES; done += UPLOAD_CHUNK)
    {
      iovec parts[3] = {{size_line, static_cast<size_t>(size_length)},
                        {const_cast<char *>(data.data() + done % data.size()), UPLOAD_CHUNK},
                        {const_cast<char *>("\r\n"), 2}};
      sent = send_all(fd, parts, 3);
    }
    sent = sent && ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL) == 5;
    char answer[4096];
    ssize_t const got = sent ? ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL) : 0;
    ::close(fd);
    if (got < 12)
      return 0;
    answer[got] = '\0';
    return std::atoi(answer + 9);
  }

  struct Upload_Figures
  {
    double seconds = 0;
    double cpu_seconds = 0;
  };

  bool uploads(const std::string &program, const std::vector<char> &data, Upload_Figures &figures)
  {
    Backup_Server_Process server(false);
    if (!start(server, program))
      return false;
    std::string const pool = "{\"uuid\": \"" + std::string(UPLOAD_POOL) + "\"}";
    Raw_HTTP_Connection connection;
    if (!connection.connect(server.port()) ||
        !connection.send(request_head("POST", "/q4/r/v2/pools", server.access_key(), pool.size()) + pool) ||
        connection.read_answer() != 201)
    {
      std::fprintf(stderr, "the pool could not be made\n");
      return false;
    }
    ::sync();
    double const cpu_before = cpu_seconds(server.pid());
    auto const start_time = std::chrono::steady_clock::now();
    std::vector<std::future<int>> answers;
    for (size_t i = 0; i < UPLOAD_CLIENTS; ++i)
      answers.push_back(std::async(std::launch::async, [&server, &data, i] {
        return upload(server.port(), server.access_key(), "upload-" + std::to_string(i), data);
      }));
    bool all = true;
    for (auto &answer : answers)
      all = answer.get() == 201 && all;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    figures.cpu_seconds = cpu_seconds(server.pid()) - cpu_before;
    if (!all)
      std::fprintf(stderr, "an upload was not stored\n");
    return all;
  }

  void print(const char *load, const char *which, const Figures &f)
  {
    std::printf("%-26s %-6s %9ld %9ld %7d | %9ld %9ld %7d  %s\n", load, which, f.idle.peak_kib, f.idle.resident_kib,
                f.idle.threads, f.loaded.peak_kib, f.loaded.resident_kib, f.loaded.threads, f.answers.c_str());
  }
}

int main(int argc, char *argv[])
{
  std::string const peer = argc > 1 ? argv[1] : "";
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average: %s\n", load.c_str());
  std::printf("%-26s %-6s %9s %9s %7s | %9s %9s %7s\n", "load", "server", "HWM KiB", "RSS KiB", "threads",
              "HWM KiB", "RSS KiB", "threads");
  std::printf("%-26s %-6s %27s | %27s\n", "", "", "started", "under the load");
  struct Run
  {
    const char *which;
    std::string program;
  };
  std::vector<Run> runs;
  if (!peer.empty())
    runs.push_back({"peer", peer});
  runs.push_back({"this", ""});
  for (const Run &run : runs)
  {
    Figures f;
    if (bodies_without_key(run.program, f))
      print("16 x 64 MiB without a key", run.which, f);
  }
  for (const Run &run : runs)
  {
    Figures f;
    if (idle_connections(run.program, f))
      print("300 idle connections", run.which, f);
  }

  int const upload_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // Random bytes: a chunk is never all zeros, as backup images are not.
  std::vector<char> data(64 * MIB);
  std::mt19937_64 generator(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8)
  {
    uint64_t const word = generator();
    std::copy(reinterpret_cast<const char *>(&word), reinterpret_cast<const char *>(&word) + 8, &data[i]);
  }
  std::vector<std::vector<double>> seconds(runs.size()), cpu(runs.size());
  for (int round = 0; round < upload_runs; ++round)
    for (size_t r = 0; r < runs.size(); ++r)
    {
      Upload_Figures f;
      if (!uploads(runs[r].program, data, f))
        return 1;
      seconds[r].push_back(f.seconds);
      cpu[r].push_back(f.cpu_seconds);
    }
  double const gib = double(UPLOAD_CLIENTS * UPLOAD_BYTES) / (1ull << 30);
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("\nuploads: %zu clients x %zu MiB, chunked in 1 MiB chunks, medians of %d runs (load average now: %s)\n",
              UPLOAD_CLIENTS, UPLOAD_BYTES / MIB, upload_runs, load.c_str());
  for (size_t r = 0; r < runs.size(); ++r)
    std::printf("  %-6s %7.1f MiB/s (%.2f s), server CPU %.2f s per GiB\n", runs[r].which,
                gib * 1024 / median(seconds[r]), median(seconds[r]), median(cpu[r]) / gib);
  if (runs.size() == 2)
    std::printf("  this / peer: rate %.2f, CPU per GiB %.2f\n", median(seconds[0]) / median(seconds[1]),
                median(cpu[1]) / median(cpu[0]));
  return 0;
}
