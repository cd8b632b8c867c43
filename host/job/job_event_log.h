#ifndef JOB_JOB_EVENT_LOG_H
#define JOB_JOB_EVENT_LOG_H

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

// The record of what a job reported: one JSON object per line, appended to a
// file next to the job's activity record, so that a watcher (or a test) can
// read the events and progress of every run. Every line carries "event" and
// "time"; the rest depends on the event.
class Job_Event_Log
{
public:
  explicit Job_Event_Log(const std::string &path = std::string());

  const std::string &path() const { return path_; }
  void path(const std::string &path) { path_ = path; }

  // Appends one line; false (after a log line) when it cannot be written.
  bool append(const std::string &event, json_spirit::Object fields) const;

  // The lines of a log file, oldest first; lines that are not JSON objects
  // are skipped.
  static std::vector<json_spirit::Object> read(const std::string &path);

private:
  std::string path_;
};

#endif
