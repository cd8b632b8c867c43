/*
 * Draws the progress of a job's machines from its event log and sums up the run at the end. skip
 * marks where the run starts, so it has to come before the job starts; update then passes the new
 * "vm_progress" events to show, which keeps the last known figures of each machine in machines_
 * and their drawing order in order_. finish reads the log again from the run's start, to put the
 * logged errors beside the machines of the job result.
 */
#include "agent_progress_view.h"

#include "job/job_event_log.h"

#include <ace/Log_Priority.h>

#include <cinttypes>
#include <set>

namespace
{
  // Indexed by the event's "state" number; show checks the range 0 to 4 against the length of this
  // table.
  const char *const STATE_TEXTS[] = {"pending", "running", "completed", "failed", "skipped"};

  // A missing key or a value of another type reads as empty, and as 0 in number_of, so an
  // incomplete event is still shown.
  std::string text_of(const json_spirit::Object &object, const char *key)
  {
    auto it = object.find(key);
    return it != object.end() && it->second.type() == json_spirit::str_type ? it->second.get_str() : std::string();
  }

  int64_t number_of(const json_spirit::Object &object, const char *key)
  {
    auto it = object.find(key);
    return it != object.end() && it->second.type() == json_spirit::int_type ? it->second.get_int64() : 0;
  }
}

Agent_Progress_View::Agent_Progress_View(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}

std::string Agent_Progress_View::format_bytes(uint64_t bytes)
{
  const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides until the value is below 1024 or the last unit is reached: 1536 gives "1.5 KiB", 1023
  // stays "1023 B", and 2048 TiB is printed as it is.
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0])
  {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

namespace
{
  // A log record's lines on one line, without the record's line end.
  std::string one_line(std::string text)
  {
    // Line ends at the end go first, so that they do not become separators: "a\nb\n" gives "a; b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos)
      text.replace(at, 1, "; ");
    return text;
  }
}

void Agent_Progress_View::skip(const std::string &event_log_path)
{
  events_seen_ = Job_Event_Log::read(event_log_path).size();
  // events_seen_ moves on with every update, while run_start_ stays, so first_errors can still go
  // through the whole run.
  run_start_ = events_seen_;
}

std::map<std::string, std::string> Agent_Progress_View::first_errors(const std::string &event_log_path) const
{
  std::map<std::string, std::string> errors;
  // Sources whose first error says only that something failed ("Task is
  // failed"): their next error line, which says why, joins it.
  std::set<std::string> without_reason;
  std::vector<json_spirit::Object> const events = Job_Event_Log::read(event_log_path);
  for (size_t i = run_start_; i < events.size(); ++i)
  {
    const json_spirit::Object &event = events[i];
    // The job's own lines have no source: theirs is kept under "".
    std::string const source = text_of(event, "source");
    // ACE priorities grow with severity, so LM_ERROR and the graver ones pass; an event without a
    // priority counts as 0 and is left out.
    if (text_of(event, "event") != "log" || number_of(event, "priority") < LM_ERROR)
      continue;
    std::string const text = one_line(text_of(event, "text"));
    if (text.empty())
      continue;
    if (errors.count(source) == 0)
    {
      errors[source] = text;
      // A colon is taken as the sign that the text gives a reason. "Task is failed" has none, so
      // the source's next error line is appended; erase succeeds just once per source, so no third
      // line is added.
      if (text.find(':') == std::string::npos)
        without_reason.insert(source);
    }
    else if (without_reason.erase(source) != 0)
      errors[source] += "; " + text;
  }
  return errors;
}

void Agent_Progress_View::update(const std::string &event_log_path)
{
  std::vector<json_spirit::Object> const events = Job_Event_Log::read(event_log_path);
  for (size_t i = events_seen_; i < events.size(); ++i)
    if (text_of(events[i], "event") == "vm_progress")
      show(events[i]);
  // The log is read whole each time and this index tells old events from new; it never moves back,
  // even if a read returns fewer events.
  events_seen_ = std::max(events_seen_, events.size());
}

std::string Agent_Progress_View::line_of(const Machine &machine) const
{
  char text[256];
  // A total not known yet is 0 and must not be divided by; 512 of 2048 bytes gives 25.
  int const percent = machine.total == 0 ? 0 : static_cast<int>(machine.done * 100 / machine.total);
  std::snprintf(text, sizeof text, "%-24.24s %10s of %-10s %3d%%  %10s/s  parts %d/%d  %s", machine.name.c_str(),
                format_bytes(machine.done).c_str(), format_bytes(machine.total).c_str(), percent,
                format_bytes(static_cast<uint64_t>(machine.rate)).c_str(), machine.disks_done, machine.disks,
                machine.state.c_str());
  return text;
}

void Agent_Progress_View::show(const json_spirit::Object &event)
{
  auto vms = event.find("vms");
  if (vms == event.end() || vms->second.type() != json_spirit::array_type)
    return;
  std::vector<std::string> changed;
  auto const now = std::chrono::steady_clock::now();
  for (const json_spirit::Value &vm : vms->second.get_array())
  {
    if (vm.type() != json_spirit::obj_type)
      continue;
    const json_spirit::Object &object = vm.get_obj();
    std::string const key = text_of(object, "uuid");
    // Must run before machines_[key] below, which creates the entry; otherwise a new machine would
    // never get its place in order_.
    if (machines_.count(key) == 0)
      order_.push_back(key);
    Machine &machine = machines_[key];
    Machine const before = machine;
    machine.name = text_of(object, "name");
    int64_t const state = number_of(object, "state");
    machine.state = state >= 0 && state < 5 ? STATE_TEXTS[state] : "unknown";
    machine.total = static_cast<uint64_t>(number_of(object, "total_bytes"));
    machine.done = static_cast<uint64_t>(number_of(object, "processed_bytes"));
    machine.disks = static_cast<int>(number_of(object, "virtual_disk_count"));
    machine.disks_done = static_cast<int>(number_of(object, "processed_virtual_disk_count"));
    double const seconds = std::chrono::duration<double>(now - before.seen).count();
    // A machine seen for the first time has no earlier sample, and its rate stays 0. Later, 30 MiB
    // more after 2 seconds gives 15 MiB/s. If the count of bytes went down, the previous rate is
    // kept.
    if (before.seen.time_since_epoch().count() != 0 && seconds > 0 && machine.done >= before.done)
      machine.rate = static_cast<double>(machine.done - before.done) / seconds;
    if (machine.state != "running")
      machine.rate = 0;
    machine.seen = now;
    // A change of the name, the disk counts or the rate alone prints no new line in a pipe.
    if (machine.state != before.state || machine.done != before.done || machine.total != before.total)
      changed.push_back(key);
  }
  if (terminal_)
  {
    // Back to the first line drawn, then every machine again.
    if (lines_drawn_ > 0)
      std::fprintf(out_, "\033[%zuA", lines_drawn_);
    for (const std::string &key : order_)
      std::fprintf(out_, "\r\033[2K%s\n", line_of(machines_[key]).c_str());
    // Each line ends with a newline, which leaves the cursor below the block; the next call moves
    // up by this count, so nothing else may write to the terminal in between.
    lines_drawn_ = order_.size();
  }
  else
  {
    for (const std::string &key : changed)
      std::fprintf(out_, "%s\n", line_of(machines_[key]).c_str());
  }
  // Output to a pipe is buffered, and without this the lines would show up late.
  std::fflush(out_);
}

void Agent_Progress_View::finish(const json_spirit::Object &job_result, const std::string &outcome,
                                 const std::string &event_log_path)
{
  std::map<std::string, std::string> const errors = first_errors(event_log_path);
  int succeeded = 0, total = 0;
  auto history = job_result.find("vmware");
  if (history != job_result.end() && history->second.type() == json_spirit::array_type)
  {
    for (const json_spirit::Value &entry : history->second.get_array())
    {
      if (entry.type() != json_spirit::obj_type)
        continue;
      const json_spirit::Object &vm = entry.get_obj();
      auto succeed = vm.find("succeed");
      // An entry whose "succeed" is missing or not a boolean counts as failed.
      bool const ok = succeed != vm.end() && succeed->second.type() == json_spirit::bool_type &&
                      succeed->second.get_bool();
      ++total;
      succeeded += ok ? 1 : 0;
      // A machine's servant is named after the key of its entry; an entry
      // without a key had no servant.
      std::string const key = text_of(vm, "uuid");
      // An empty key is not looked up, since "" would find the job's own error and blame the
      // machine for it.
      auto const error = ok || key.empty() ? errors.end() : errors.find(key);
      std::string const reason = error != errors.end() ? ", error: " + error->second : std::string();
      std::fprintf(out_, "%-24.24s %-9s size %s, set %s, stored %s, transport %s%s\n", text_of(vm, "name").c_str(),
                   ok ? "succeeded" : "failed", format_bytes(static_cast<uint64_t>(number_of(vm, "size"))).c_str(),
                   format_bytes(static_cast<uint64_t>(number_of(vm, "set_size"))).c_str(),
                   format_bytes(static_cast<uint64_t>(number_of(vm, "storaged_size"))).c_str(),
                   text_of(vm, "transport_modes").c_str(), reason.c_str());
    }
  }
  // A job that failed before or beside its servants (a machine it could not
  // make, a run it could not start) tells why on its last line.
  auto const own = outcome != "success" ? errors.find(std::string()) : errors.end();
  std::string const reason = own != errors.end() ? ", error: " + own->second : std::string();
  // Without a "vmware" array in the result this reads "0/0 VMs succeeded", and the job's own error
  // is then the only reason shown.
  std::fprintf(out_, "%d/%d VMs succeeded; job %s%s\n", succeeded, total, outcome.c_str(), reason.c_str());
  std::fflush(out_);
}
