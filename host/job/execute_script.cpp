/*
 * Turns a script text into arguments and runs the program directly by fork and execve. The parent
 * resolves the program and opens the pipes before forking; the child redirects its standard
 * streams and executes. The parent then relays the output, reads the report pipe and reaps the
 * child, in that order. The report pipe closes on a successful exec, so end of file means the
 * program started, while an errno value means it did not.
 */
#include "job/execute_script.h"

#include "runtime/get_env_r.h"
#include "runtime/which.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
  bool is_blank(char c)
  {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  bool fail(std::string *error, const char *reason)
  {
    if (error != nullptr)
      *error = reason;
    return false;
  }

  // The program as execve needs it: a name without '/' is looked up on PATH
  // as the rest of the host does it, where an empty entry is skipped rather
  // than taken as the working directory, so a file dropped in whatever
  // directory the job runs from is never run in place of the program. With no
  // PATH at all the usual system directories are searched.
  bool resolve_program(const std::string &name, std::string &path)
  {
    if (name.find('/') != std::string::npos)
    {
      // A name with '/' is not checked here; if it cannot be run, execve fails and the child
      // reports why.
      path = name;
      return true;
    }
    if (!get_env_r("PATH").empty())
      return which(name.c_str(), &path);
    for (const char *dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
      if (which((dir + name).c_str(), &path))
        return true;
    return false;
  }

  void deliver_line(const ACE_Log_Msg_Callback_var &callback, const std::string &line)
  {
    ACE_Log_Record record(LM_INFO, ACE_OS::gettimeofday(), static_cast<long>(::getpid()));
    if (record.msg_data(line.c_str()) == 0)
      callback->log(record);
  }

  // Reads the script's output until it closes its end, line by line.
  void relay_output(int fd, const ACE_Log_Msg_Callback_var &callback)
  {
    std::string pending;
    char buffer[4096];
    for (;;)
    {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      // End of file comes only when every holder of the write end has closed it, including a
      // background process the script left behind. Read errors other than EINTR end the loop too.
      if (n <= 0)
        break;
      // A read may stop in the middle of a line, so the unfinished tail waits in pending: "ab\ncd"
      // delivers "ab" and keeps "cd" for the next read.
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos)
      {
        deliver_line(callback, pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
    // The last line may lack its newline.
    if (!pending.empty())
      deliver_line(callback, pending);
  }

  // In the child between fork and exec: async-signal-safe calls only.
  [[noreturn]] void run_child(const char *path, char *const argv[], int null_fd, int output_fd,
                              int report_fd)
  {
    // Blocked and ignored signals survive execve, so both are reset; otherwise the script could
    // start deaf to signals this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        signal(sig, SIG_DFL);

    // The copies made by dup2 lack the close-on-exec flag, so the standard three stay open across
    // execve.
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
    // With report_fd 7 the first call closes 3 to 6 and the second 8 and above. With report_fd 3
    // nothing lies below it, and the first range would be invalid.
    if (report_fd > 3 && syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U) != 0)
      closed = false;
    if (closed && syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U) != 0)
      closed = false;
    // Where close_range is refused, descriptors up to 65535 are closed one by one.
    if (!closed)
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report_fd)
          ::close(fd);
    execve(path, argv, environ);
    // execve returns only on failure. The parent goes by the errno sent here, not by status 127,
    // which a script may also return itself. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    int const error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    _exit(127);
  }

  std::string program_name(const std::vector<std::string> &args)
  {
    return args.empty() ? std::string() : args.front();
  }
}

bool split_script_arguments(const std::string &script, std::vector<std::string> &args, std::string *error)
{
  args.clear();
  std::string word;
  // Kept apart from word so that '' or "" still yields an empty argument. Quoted and plain pieces
  // join while no blank intervenes: a'b c'"d" is the single argument "ab cd".
  bool in_word = false;
  size_t i = 0;
  while (i < script.size())
  {
    char const c = script[i];
    if (is_blank(c))
    {
      if (in_word)
      {
        args.push_back(word);
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'')
    {
      size_t const close = script.find('\'', i + 1);
      if (close == std::string::npos)
        return fail(error, "unterminated single quote");
      word.append(script, i + 1, close - i - 1);
      i = close + 1;
    }
    else if (c == '"')
    {
      ++i;
      for (;;)
      {
        if (i >= script.size())
          return fail(error, "unterminated double quote");
        char const d = script[i];
        if (d == '"')
        {
          ++i;
          break;
        }
        // Before any other character the backslash is kept: "\n" in double quotes stays a
        // backslash and an n.
        if (d == '\\' && i + 1 < script.size() && (script[i + 1] == '"' || script[i + 1] == '\\'))
        {
          word += script[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    }
    else if (c == '\\')
    {
      if (i + 1 >= script.size())
        return fail(error, "trailing backslash");
      word += script[i + 1];
      i += 2;
    }
    else
    {
      word += c;
      ++i;
    }
  }
  if (in_word)
    args.push_back(word);
  return true;
}

std::string quote_script_argument(const std::string &arg)
{
  // Single quotes keep everything but a single quote, which is written
  // outside them as \'.
  std::string quoted = "'";
  for (char c : arg)
  {
    // For example, it's becomes 'it'\''s': close the quote, add an escaped quote, open again.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

std::string join_script_arguments(const std::vector<std::string> &args)
{
  std::string text;
  for (const std::string &arg : args)
  {
    // Even an empty argument is written as '', so text is empty only before the first one.
    if (!text.empty())
      text += ' ';
    text += quote_script_argument(arg);
  }
  return text;
}

bool execute_script(const std::string &script, bool ignore_exit_status, const ACE_Log_Msg_Callback_var &callback)
{
  std::vector<std::string> args;
  std::string error;
  if (!split_script_arguments(script, args, &error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script: %C\n"), error.c_str()));
    return false;
  }
  if (args.empty())
    return true;

  std::string path;
  if (!resolve_program(args.front(), path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C: program not found\n"), program_name(args).c_str()));
    return false;
  }

  // Everything the child needs is made before fork: it may only make
  // async-signal-safe calls.
  std::vector<char *> argv;
  // argv points into the strings of args, which must stay unchanged until the child has executed.
  for (std::string &arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  // O_CLOEXEC is set at opening because another thread may fork and exec at any moment; a write
  // end inherited there would hold back end of file here.
  int const null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  // The output pipe is made only when there is a callback. Descriptors start at -1 so that the
  // cleanup closes just those that were opened, after %m has used errno.
  if (null_fd < 0 || (callback && ::pipe2(output, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C: %m\n"), program_name(args).c_str()));
    for (int fd : {null_fd, output[0], output[1], report[0], report[1]})
      if (fd >= 0)
        ::close(fd);
    return false;
  }
  int const child_output = callback ? output[1] : null_fd;

  pid_t const pid = ::fork();
  if (pid == 0)
    run_child(path.c_str(), argv.data(), null_fd, child_output, report[1]);

  // Saved because the closes below may change errno. The parent must give up its write ends before
  // reading, or neither pipe would reach end of file.
  int const fork_errno = errno;
  ::close(null_fd);
  ::close(report[1]);
  if (output[1] >= 0)
    ::close(output[1]);
  if (pid < 0)
  {
    errno = fork_errno;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C: %m\n"), program_name(args).c_str()));
    if (output[0] >= 0)
      ::close(output[0]);
    ::close(report[0]);
    return false;
  }

  // Output is drained before waiting: a script blocked on a full pipe would never exit.
  if (output[0] >= 0)
  {
    relay_output(output[0], callback);
    ::close(output[0]);
  }

  int exec_errno = 0;
  ssize_t n;
  do
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  pid_t waited;
  // The child is reaped even when exec failed, so that no zombie remains.
  do
    waited = ::waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);

  // Tested before ignore_exit_status, so a program that never started counts as a failure in
  // either mode.
  if (n == static_cast<ssize_t>(sizeof exec_errno))
  {
    errno = exec_errno;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C: %m\n"), program_name(args).c_str()));
    return false;
  }
  if (waited < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to wait for script %C: %m\n"), program_name(args).c_str()));
    return false;
  }
  // This accepts death by a signal as well as a nonzero exit status.
  if (ignore_exit_status)
    return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  if (WIFEXITED(status))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C, exit status %d\n"), program_name(args).c_str(),
               WEXITSTATUS(status)));
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C, killed by signal %d\n"), program_name(args).c_str(),
               WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  return false;
}
