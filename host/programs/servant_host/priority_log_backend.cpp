/*
 * Turns each log record into priority-led lines and writes them straight to standard error, with a
 * mutex keeping records whole.
 */
#include "priority_log_backend.h"

#include "servant/servant_log_line.h"

#include <ace/Log_Record.h>

#include <unistd.h>

#include <cerrno>
#include <string>

int Priority_Log_Backend::open(const ACE_TCHAR *)
{
  return 0;
}

int Priority_Log_Backend::reset()
{
  return 0;
}

int Priority_Log_Backend::close()
{
  return 0;
}

ssize_t Priority_Log_Backend::log(ACE_Log_Record &log_record)
{
  std::string const lines = servant_log_lines(static_cast<ACE_Log_Priority>(log_record.type()),
                                              log_record.msg_data() != nullptr ? log_record.msg_data() : "");
  // Held over the whole loop, since a partial write would otherwise let another thread's record in
  // between.
  std::lock_guard<std::mutex> guard(mutex_);
  size_t done = 0;
  while (done < lines.size())
  {
    ssize_t const n = ::write(STDERR_FILENO, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Only the return value tells of this: logging here would re-enter with the mutex held.
    if (n <= 0)
      return -1;
    done += n;
  }
  return static_cast<ssize_t>(done);
}
