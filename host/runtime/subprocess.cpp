#include "runtime/subprocess.h"

#include "runtime/get_env_r.h"
#include "runtime/which.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
  bool fail(std::string *error, const std::string &reason)
  {
    if (error != nullptr)
      *error = reason;
    return false;
  }

  bool is_executable_file(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }

  // The program as execve needs it: a name without '/' is looked up on PATH
  // as the rest of the host does it, where an empty entry is skipped rather
  // than taken as the working directory, so a file dropped in whatever
  // directory a job runs from is never run in place of the program. With no
  // PATH at all the usual system directories are searched.
  bool resolve_program(const std::string &name, std::string &path)
  {
    if (name.find('/') != std::string::npos)
    {
      path = name;
      return true;
    }
    if (!get_env_r("PATH").empty())
      return which(name.c_str(), &path);
    for (const char *dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
      if (is_executable_file(std::string(dir) + name))
      {
        path = std::string(dir) + name;
        return true;
      }
    return false;
  }

  typedef std::chrono::steady_clock Clock;

  // Milliseconds left until the deadline, -1 without one.
  int remaining_ms(const Clock::time_point *deadline)
  {
    if (deadline == nullptr)
      return -1;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // Kills the program's process group once its time is up.
  void end_group(pid_t pid, bool &timed_out)
  {
    if (!timed_out)
      ::kill(-pid, SIGKILL);
    timed_out = true;
  }

  // Reads the program's output until it closes its end, line by line (the
  // lines go to sink when there is one). With a deadline, the program's
  // group is killed when it passes.
  void relay_output(int fd, const Subprocess_Line_Sink &sink, pid_t pid, const Clock::time_point *deadline,
                    bool &timed_out)
  {
    std::string pending;
    char buffer[4096];
    for (;;)
    {
      if (deadline != nullptr && !timed_out)
      {
        pollfd pfd = {fd, POLLIN, 0};
        int const ready = ::poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
          continue;
        if (ready == 0)
        {
          end_group(pid, timed_out);
          continue;
        }
      }
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      if (!sink)
        continue;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos)
      {
        sink(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
    if (!pending.empty() && sink)
      sink(pending);
  }

  // Waits for the program; with a deadline, its group is killed when it
  // passes.
  pid_t wait_for(pid_t pid, int &status, const Clock::time_point *deadline, bool &timed_out)
  {
    while (deadline != nullptr && !timed_out)
    {
      pid_t const waited = ::waitpid(pid, &status, WNOHANG);
      if (waited != 0 && !(waited < 0 && errno == EINTR))
        return waited;
      if (remaining_ms(deadline) == 0)
        end_group(pid, timed_out);
      else
        ::poll(nullptr, 0, std::min(remaining_ms(deadline), 20));
    }
    pid_t waited;
    do
      waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited;
  }

  // In the child between fork and exec: async-signal-safe calls only.
  [[noreturn]] void run_child(const char *path, char *const argv[], int null_fd, int output_fd, int report_fd,
                              bool own_group)
  {
    if (own_group)
      setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        signal(sig, SIG_DFL);

    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        dup2(output_fd, STDERR_FILENO) < 0)
    {
      int const error = errno;
      (void)!::write(report_fd, &error, sizeof error);
      _exit(127);
    }
    // Keep the report pipe (close-on-exec) and close everything else above
    // the standard three.
    bool closed = true;
    if (report_fd > 3 && syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U) != 0)
      closed = false;
    if (closed && syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U) != 0)
      closed = false;
    if (!closed)
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report_fd)
          ::close(fd);
    execve(path, argv, environ);
    int const error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    _exit(127);
  }

  void close_all(std::initializer_list<int> fds)
  {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
}

// subprocess and subprocess_timed; no deadline when timeout_seconds is 0.
static bool run_program(const std::vector<std::string> &args, int timeout_seconds, int &status, bool &timed_out,
                        const Subprocess_Line_Sink &sink, std::string *error)
{
  timed_out = false;
  bool const timed = timeout_seconds > 0;
  Clock::time_point const deadline = Clock::now() + std::chrono::seconds(timed ? timeout_seconds : 0);
  if (args.empty())
    return fail(error, "no program");
  std::string path;
  if (!resolve_program(args.front(), path))
    return fail(error, "program not found");

  // Everything the child needs is made before fork: it may only make
  // async-signal-safe calls.
  std::vector<std::string> copies(args);
  std::vector<char *> argv;
  for (std::string &arg : copies)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int const null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (null_fd < 0 || ((sink || timed) && ::pipe2(output, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0)
  {
    std::string const reason = std::strerror(errno);
    close_all({null_fd, output[0], output[1], report[0], report[1]});
    return fail(error, reason);
  }
  // A timed program writes into a pipe, which tells when it ends.
  int const child_output = sink || timed ? output[1] : null_fd;

  pid_t const pid = ::fork();
  if (pid == 0)
    run_child(path.c_str(), argv.data(), null_fd, child_output, report[1], timed);

  int const fork_errno = errno;
  if (pid > 0 && timed)
    setpgid(pid, pid);
  close_all({null_fd, report[1], output[1]});
  if (pid < 0)
  {
    close_all({output[0], report[0]});
    return fail(error, std::strerror(fork_errno));
  }

  if (output[0] >= 0)
  {
    relay_output(output[0], sink, pid, timed ? &deadline : nullptr, timed_out);
    ::close(output[0]);
  }

  int exec_errno = 0;
  ssize_t n;
  do
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);

  pid_t const waited = wait_for(pid, status, timed ? &deadline : nullptr, timed_out);

  if (n == static_cast<ssize_t>(sizeof exec_errno))
    return fail(error, std::strerror(exec_errno));
  if (waited < 0)
    return fail(error, std::string("wait failed: ") + std::strerror(errno));
  if (timed_out)
    return fail(error, "timed out after " + std::to_string(timeout_seconds) + " s");
  return true;
}

bool subprocess(const std::vector<std::string> &args, int &status, const Subprocess_Line_Sink &sink,
                std::string *error)
{
  bool timed_out = false;
  return run_program(args, 0, status, timed_out, sink, error);
}

bool subprocess_timed(const std::vector<std::string> &args, int timeout_seconds, int &status, bool &timed_out,
                      const Subprocess_Line_Sink &sink, std::string *error)
{
  return run_program(args, timeout_seconds, status, timed_out, sink, error);
}

int subprocess_exit_code(int status)
{
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
