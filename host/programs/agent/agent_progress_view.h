#ifndef AGENT_AGENT_PROGRESS_VIEW_H
#define AGENT_AGENT_PROGRESS_VIEW_H

#include "json_spirit/json_spirit_value.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Shows a running job's per-machine progress from the "vm_progress" events
// of its event log: on a terminal one line per machine, redrawn in place
// (bytes done of total, rate, state); in a pipe a plain line whenever a
// machine's state or bytes change. finish prints the summary.
class Agent_Progress_View
{
public:
  Agent_Progress_View(std::FILE *out, bool terminal);

  // Leaves the events already in the log unshown.
  void skip(const std::string &event_log_path);
  // Reads the events of the log that were not shown yet.
  void update(const std::string &event_log_path);
  // The summary: one line per machine of the job result "vmware" (a failed
  // one with the first error its servant logged in this run), the count of
  // machines that succeeded and the run's outcome.
  void finish(const json_spirit::Object &job_result, const std::string &outcome,
              const std::string &event_log_path);

  static std::string format_bytes(uint64_t bytes);

private:
  struct Machine
  {
    std::string name;
    std::string state;
    uint64_t total = 0;
    uint64_t done = 0;
    int disks = 0;
    int disks_done = 0;
    double rate = 0;
    std::chrono::steady_clock::time_point seen;
  };

  void show(const json_spirit::Object &event);
  std::string line_of(const Machine &machine) const;
  // The first error line of each servant in this run's events, by its name,
  // and the job's own first one under "".
  std::map<std::string, std::string> first_errors(const std::string &event_log_path) const;

  std::FILE *out_;
  bool terminal_;
  size_t events_seen_ = 0;
  size_t run_start_ = 0;
  size_t lines_drawn_ = 0;
  std::vector<std::string> order_;
  std::map<std::string, Machine> machines_;
};

#endif
