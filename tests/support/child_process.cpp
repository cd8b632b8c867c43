/*
 * Ties a forked child's life to its parent's and reads the first line the child prints.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

void become_test_child(pid_t parent)
{
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl() took effect, no signal would ever come, so the child leaves
  // by itself.
  if (getppid() != parent)
    _exit(1);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string read_first_line(int fd)
{
  FILE *from = fdopen(fd, "r");
  if (from == nullptr)
  {
    close(fd);
    return std::string();
  }
  // fgets() stores at most 127 characters here; a longer line comes back cut, without its newline.
  char line[128] = {0};
  bool const got = std::fgets(line, sizeof line, from) != nullptr;
  std::fclose(from);
  return got ? std::string(line) : std::string();
}
