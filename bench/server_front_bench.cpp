// The backup server stand-in's memory and threads under callers it must not
// serve: 16 clients without a key each sending a 64 MiB body, and 300 idle
// connections. This build's server runs beside a peer program given on the
// command line (an older build of the server, e.g. main's), each with a
// fresh server per load; figures from /proc: the peak resident set
// (VmHWM), the resident set (VmRSS) and the thread count.
//
//   build/bin/server_front_bench [peer server program]

#include "support/backup_server_process.h"
#include "support/process_status.h"
#include "support/raw_http_connection.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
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
  return 0;
}
