/*
 * Picks single values out of the text files /proc keeps for a process, matching lines by how they
 * begin.
 */
#include "support/process_status.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

bool Process_Status::read(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status)
    return false;
  for (std::string line; std::getline(status, line);)
  {
    // The conversion skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, 6, "VmHWM:") == 0)
      peak_kib = std::atol(line.c_str() + 6);
    else if (line.compare(0, 6, "VmRSS:") == 0)
      resident_kib = std::atol(line.c_str() + 6);
    else if (line.compare(0, 8, "Threads:") == 0)
      threads = std::atoi(line.c_str() + 8);
  }
  // On a fresh object threads is -1, so this holds only once a "Threads:" line was read.
  return threads > 0;
}

bool process_limit(pid_t pid, const std::string &name, std::string &soft, std::string &hard)
{
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);)
    if (line.compare(0, name.size(), name) == 0)
    {
      std::istringstream fields(line.substr(name.size()));
      // Kept as text because a limit can be the word "unlimited" as well as a number.
      return static_cast<bool>(fields >> soft >> hard);
    }
  return false;
}
