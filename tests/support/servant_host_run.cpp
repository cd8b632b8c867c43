/*
 * Starts a program with one end of a socket pair as its standard input and output, writes the
 * request line and collects what comes back until the stream ends. Meanwhile a second thread
 * samples the child's memory from /proc. The order at the end matters: read to the end, stop the
 * sampler, take a last reading, and only then reap the child. When the socket pair or the spawn
 * fails, the result keeps its defaults, with started false.
 */
#include "support/servant_host_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{
  // The process's own high-water mark of resident memory ("VmHWM" of
  // /proc/<pid>/status), 0 once it has exited. wait4's ru_maxrss is no
  // measure of a child: it starts from the parent's peak.
  uint64_t resident_high_water_kib(pid_t pid)
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 6, "VmHWM:") == 0)
        return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
  }
}

Servant_Host_Run run_servant_host(const std::string &program, const std::string &conf, const std::string &request,
                                  const std::vector<std::string> &environment, const std::string &log_path)
{
  std::vector<std::string> entries(environment);
  for (char **entry = environ; *entry != nullptr; ++entry)
  {
    std::string const inherited(*entry);
    // The '=' stays part of the name: "PATH=/bin" gives "PATH=", which an own entry "PATHS=/x"
    // does not match and so does not displace.
    std::string const name = inherited.substr(0, inherited.find('=') + 1);
    if (std::none_of(environment.begin(), environment.end(),
                     [&name](const std::string &own) { return own.compare(0, name.size(), name) == 0; }))
      entries.push_back(inherited);
  }
  // The pointers lead into the strings of entries, so they are taken only once entries has stopped
  // growing; a reallocation would leave them dangling.
  std::vector<char *> child_environment;
  for (std::string &entry : entries)
    child_environment.push_back(&entry[0]);
  child_environment.push_back(nullptr);

  Servant_Host_Run run;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the close-on-exec originals do not reach
  // the program.
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  if (!log_path.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  std::string path = program, flag = "-f", conf_path = conf;
  char *argv[] = {&path[0], &flag[0], &conf_path[0], nullptr};
  pid_t pid = 0;
  run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, child_environment.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  if (run.started)
  {
    std::string const line = request + "\n";
    for (size_t sent = 0; sent < line.size();)
    {
      ssize_t const n = ::write(channel[0], line.data() + sent, line.size() - sent);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    // The mark only grows while the child lives, so the last reading
    // before its end is its peak but for the last few milliseconds.
    std::atomic<uint64_t> peak(0);
    std::atomic<bool> ended(false);
    std::thread watch([&] {
      while (!ended)
      {
        peak = std::max<uint64_t>(peak, resident_high_water_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    char buffer[65536];
    // The stream ends only when no process holds the child's end any more, which is why this
    // process closed its own copy right after the spawn.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
      run.answer.append(buffer, static_cast<size_t>(n));
    ended = true;
    watch.join();
    // Has to come before waitpid: until the child is reaped, its pid cannot pass to another
    // process. A child that has already exited reads as 0, and max keeps the earlier peak.
    peak = std::max<uint64_t>(peak, resident_high_water_kib(pid));
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid)
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_kib = peak;
  }
  ::close(channel[0]);
  return run;
}
