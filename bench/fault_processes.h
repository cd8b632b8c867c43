#ifndef BENCH_FAULT_PROCESSES_H
#define BENCH_FAULT_PROCESSES_H

// What /proc tells of the processes a fault table cell strikes: the agent's
// servants, the simulator, and what outlives a run.

#include <sys/types.h>

#include <string>
#include <vector>

namespace fault_processes
{
  // Every live process below root (children, grandchildren, ...), zombies
  // left out.
  std::vector<pid_t> descendants(pid_t root);
  struct Child
  {
    pid_t pid;
    std::string name; // the command name ("comm")
    bool ended;       // a zombie, not reaped yet
  };
  // The children of parent, ended ones too.
  std::vector<Child> children(pid_t parent);
  // Sends sig to each; how many took it.
  int signal_all(const std::vector<pid_t> &pids, int sig);
}

#endif
