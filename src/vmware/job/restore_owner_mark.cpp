/*
 * Builds and judges a mark of four fields joined by '/': host, boot id, process id and process
 * start time. Writing and judging use the same /proc readers, so the fields can be compared as
 * plain text. A malformed mark or an unreadable boot id counts as an owner that may still run,
 * because a true answer makes the caller delete a machine.
 */
#include "vmware/job/restore_owner_mark.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

const char Restore_Owner_Mark::KEY[] = "kestrum3.restore.owner";

namespace
{
  const char SEPARATOR = '/';

  // getline yields nothing after a trailing separator, so a mark with an empty start time splits
  // into three fields and is later rejected.
  std::vector<std::string> fields_of(const std::string &mark)
  {
    std::vector<std::string> fields;
    std::istringstream in(mark);
    for (std::string field; std::getline(in, field, SEPARATOR);)
      fields.push_back(field);
    return fields;
  }
}

std::string Restore_Owner_Mark::boot_id()
{
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string Restore_Owner_Mark::start_time_of(long pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (pid <= 0 || !std::getline(in, stat))
    return std::string();
  // The command name, in parentheses, may hold blanks: fields are counted
  // after its closing one. The start time is the 22nd field, the 20th after
  // the name.
  std::string::size_type const name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return std::string();
  std::istringstream rest(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 20 && rest >> field; ++i)
  {
  }
  // Running out before the 20th field leaves the stream failed, which gives "".
  return rest ? field : std::string();
}

std::string Restore_Owner_Mark::of_this_process(const std::string &host_uuid)
{
  long const pid = static_cast<long>(::getpid());
  return host_uuid + SEPARATOR + boot_id() + SEPARATOR + std::to_string(pid) + SEPARATOR + start_time_of(pid);
}

bool Restore_Owner_Mark::owner_gone(const std::string &mark, const std::string &host_uuid)
{
  std::vector<std::string> const fields = fields_of(mark);
  if (fields.size() != 4 || host_uuid.empty() || fields[0] != host_uuid || fields[1].empty() || fields[3].empty())
    return false;
  std::string const boot = boot_id();
  if (boot.empty())
    return false;
  // No process survives a reboot, so the id need not be looked at.
  if (fields[1] != boot)
    return true;
  long pid = 0;
  try
  {
    pid = std::stol(fields[2]);
  }
  catch (const std::exception &)
  {
    return false;
  }
  // An ended process reads as "", a later one with the same id has another start time; both differ
  // from the mark.
  return start_time_of(pid) != fields[3];
}
