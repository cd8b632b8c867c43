#include "support/servant_host_run.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

Servant_Host_Run run_servant_host(const std::string &program, const std::string &conf, const std::string &request)
{
  Servant_Host_Run run;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  std::string path = program, flag = "-f", conf_path = conf;
  char *argv[] = {&path[0], &flag[0], &conf_path[0], nullptr};
  pid_t pid = 0;
  run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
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
    char buffer[65536];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
      run.answer.append(buffer, static_cast<size_t>(n));
    int status = 0;
    struct rusage usage = {};
    if (::wait4(pid, &status, 0, &usage) == pid)
    {
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.peak_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
    }
  }
  ::close(channel[0]);
  return run;
}
