/*
 * Writes and reads back log lines led by a priority name and a bar; both directions take the names
 * from ACE.
 */
#include "servant/servant_log_line.h"

#include <ace/Log_Record.h>

namespace
{
  const char SEPARATOR = '|';

  // Every priority ACE knows, from LM_SHUTDOWN to LM_EMERGENCY.
  const ACE_Log_Priority PRIORITIES[] = {LM_SHUTDOWN, LM_TRACE,   LM_DEBUG,    LM_INFO,  LM_NOTICE,   LM_WARNING,
                                         LM_STARTUP,  LM_ERROR,   LM_CRITICAL, LM_ALERT, LM_EMERGENCY};
}

std::string servant_log_lines(ACE_Log_Priority priority, const std::string &text)
{
  std::string const lead = std::string(ACE_Log_Record::priority_name(priority)) + SEPARATOR;
  std::string lines;
  size_t start = 0;
  // "a\n\nb" gives three lines, the middle one with the lead alone. A final newline adds no
  // further line, and empty text gives none.
  while (start < text.size())
  {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines += lead;
    lines.append(text, start, end - start);
    lines += '\n';
    start = end + 1;
  }
  return lines;
}

ACE_Log_Priority read_servant_log_line(const std::string &line, std::string &text)
{
  size_t const separator = line.find(SEPARATOR);
  if (separator != std::string::npos)
    for (ACE_Log_Priority priority : PRIORITIES)
      if (line.compare(0, separator, ACE_Log_Record::priority_name(priority)) == 0)
      {
        text = line.substr(separator + 1);
        return priority;
      }
  text = line;
  return LM_INFO;
}
