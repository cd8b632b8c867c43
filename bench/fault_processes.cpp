/*
 * Reads /proc into a table of parent, state and name by pid, and answers questions about the
 * process tree from it. Each call of descendants() or children() takes a new table, so its answer
 * is a snapshot: processes may start or end before the caller acts on it.
 */
#include "fault_processes.h"

#include "support/test_files.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

namespace
{
  struct Proc_Entry
  {
    pid_t parent = 0;
    char state = '?';
    std::string name;
  };

  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // it ends at the last ')'.
  bool read_stat(pid_t pid, Proc_Entry &entry)
  {
    std::string const text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t const open = text.find('(');
    size_t const close = text.rfind(')');
    // In "12 (a b) S 1" the last ')' is at 7, the state at 9 and the parent from 11. The size test
    // keeps those offsets inside the text.
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
      return false;
    entry.name = text.substr(open + 1, close - open - 1);
    entry.state = text[close + 2];
    entry.parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
    return true;
  }

  std::map<pid_t, Proc_Entry> all_processes()
  {
    std::map<pid_t, Proc_Entry> found;
    for (const std::string &name : directory_names("/proc"))
    {
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
        continue;
      Proc_Entry entry;
      pid_t const pid = static_cast<pid_t>(std::atol(name.c_str()));
      // A process can end between the listing and this read; an entry that cannot be parsed is
      // left out.
      if (read_stat(pid, entry))
        found[pid] = entry;
    }
    return found;
  }
}

std::vector<pid_t> fault_processes::descendants(pid_t root)
{
  std::map<pid_t, Proc_Entry> const table = all_processes();
  std::vector<pid_t> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty())
  {
    pid_t const parent = parents.back();
    parents.pop_back();
    // A zombie is not searched further either, as its children already have another parent.
    for (const auto &process : table)
      if (process.second.parent == parent && process.second.state != 'Z')
      {
        found.push_back(process.first);
        parents.push_back(process.first);
      }
  }
  return found;
}

std::vector<fault_processes::Child> fault_processes::children(pid_t parent)
{
  std::vector<Child> found;
  for (const auto &process : all_processes())
    if (process.second.parent == parent)
      found.push_back({process.first, process.second.name, process.second.state == 'Z'});
  return found;
}

int fault_processes::signal_all(const std::vector<pid_t> &pids, int sig)
{
  int signalled = 0;
  for (pid_t pid : pids)
    if (::kill(pid, sig) == 0)
      ++signalled;
  return signalled;
}
