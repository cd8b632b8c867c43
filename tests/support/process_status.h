#ifndef TESTS_SUPPORT_PROCESS_STATUS_H
#define TESTS_SUPPORT_PROCESS_STATUS_H

#include <sys/types.h>

#include <string>

// What /proc tells of a running process's memory, threads and limits.
struct Process_Status
{
  long peak_kib = -1;     // VmHWM
  long resident_kib = -1; // VmRSS
  int threads = -1;

  // False when the process is not there.
  bool read(pid_t pid);
};

// The soft and hard limits of a process's /proc/<pid>/limits line that
// starts with name ("Max core file size"); false when there is none.
bool process_limit(pid_t pid, const std::string &name, std::string &soft, std::string &hard);

#endif
