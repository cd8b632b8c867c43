/*
 * Puts itself in place as ACE's custom logging back-end on construction and restores the earlier
 * one on destruction. Log calls append to a list that the queries read under the same mutex, so a
 * test can query while other threads log. Nested captures must end in reverse order, as each
 * restores what it found.
 */
#include "support/log_capture.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

Log_Capture::Log_Capture()
{
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  // The custom back-end and the flags are process-wide: the lines of every
  // thread reach this object.
  previous_backend_ = ACE_Log_Msg::msg_backend(this);
  previous_flags_ = log->flags();
  ACE_Log_Msg::enable_debug_messages();
  log->set_flags(ACE_Log_Msg::CUSTOM);
}

Log_Capture::~Log_Capture()
{
  ACE_Log_Msg *log = ACE_Log_Msg::instance();
  // set_flags() only adds bits, so CUSTOM has to be cleared first; it comes back only if it was
  // set before the capture.
  log->clr_flags(ACE_Log_Msg::CUSTOM);
  log->set_flags(previous_flags_);
  ACE_Log_Msg::msg_backend(previous_backend_);
}

ssize_t Log_Capture::log(ACE_Log_Record &record)
{
  std::lock_guard<std::mutex> guard(mutex_);
  // The text is copied into the line, so it outlives the record.
  lines_.push_back(Line{static_cast<ACE_Log_Priority>(record.type()), record.msg_data()});
  return 0;
}

std::vector<Log_Capture::Line> Log_Capture::lines() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool Log_Capture::contains(const std::string &text) const
{
  // Takes no lock here: count() locks the mutex, which is not recursive.
  return count(text) > 0;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t Log_Capture::count(const std::string &text) const
{
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const Line &line : lines_)
    if (line.text.find(text) != std::string::npos)
      ++n;
  return n;
}

bool Log_Capture::contains(ACE_Log_Priority priority, const std::string &text) const
{
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Line &line : lines_)
    if (line.priority == priority && line.text.find(text) != std::string::npos)
      return true;
  return false;
}

void Log_Capture::clear()
{
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

std::string Log_Capture::dump() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  std::string all;
  for (const Line &line : lines_)
    all += line.text;
  return all;
}
