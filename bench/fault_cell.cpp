/*
 * Runs one backup cell of the fault table and turns what it observes into the text fields of a
 * Cell_Outcome. run() owns the site: prepare() makes a good earlier set and changes the disks,
 * then run_faulted() strikes a backup, looks at what is left, restores the sets and runs a backup
 * again. prepare() has to succeed first, because the later steps read the set's id, the disk
 * copies and the servant latency it stores. The order inside run_faulted() matters as well, since
 * each look at the pool or the catalogue describes the site as it is at that moment.
 */
#include "fault_cell.h"

#include "fault_processes.h"

#include "support/test_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // How long servants may outlive their run before they count as lingering.
  const int SETTLE_SECONDS = 20;
  // The faulted run's new sets that are restored, at most.
  const size_t RESTORED_NEW_SETS = 2;

  // The JSON names of the text members, matched by index with the array in field(): "note" is
  // entry 6 in both. A new member needs its name and its pointer at the same position, or values
  // land under the wrong names.
  const char *const FIELDS[] = {"fault",     "point",    "setup_failure", "result",    "verdict",
                                "first_error", "note",   "committed",     "earlier",   "new_sets",
                                "leftovers", "snapshots", "processes",    "next_run",  "catalogue",
                                "road",      "made",      "nas",          "exports",   "filesystems",
                                "cache",     "records",   "disks",        "tracking"};

  // The pointer leads into out itself, so callers can read or write through it while out lives. An
  // unknown name gives nullptr, which from_json() uses to skip it.
  std::string *field(Cell_Outcome &out, const std::string &name)
  {
    std::string *const all[] = {&out.fault,     &out.point,    &out.setup_failure, &out.result,    &out.verdict,
                                &out.first_error, &out.note,   &out.committed,     &out.earlier,   &out.new_sets,
                                &out.leftovers, &out.snapshots, &out.processes,    &out.next_run,  &out.catalogue,
                                &out.road,      &out.made,      &out.nas,          &out.exports,   &out.filesystems,
                                &out.cache,     &out.records,   &out.disks,        &out.tracking};
    for (size_t i = 0; i < sizeof FIELDS / sizeof *FIELDS; ++i)
      if (name == FIELDS[i])
        return all[i];
    return nullptr;
  }

  // The cast comes before the division, so fractions survive: 1572864 bytes give "1.5 MiB".
  std::string mib(uint64_t bytes)
  {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
  }


  // The time stamp ("20261218_010234") a set's image names carry, "" when
  // none: two runs of one machine in the same second are the case that
  // tells whether their names and snapshots are their own.
  std::string image_stamp(const Array &sets, const std::string &uuid)
  {
    // Static, so the pattern is compiled once. The leading underscore has to match but stays
    // outside the group, so it is not part of the stamp returned.
    static const std::regex stamp("_(\\d{8}_\\d{6})");
    for (const Value &set : sets)
    {
      const Object &row = set.get_obj();
      if (row.count("uuid") == 0 || row.at("uuid").get_str() != uuid || row.count("pieces") == 0)
        continue;
      for (const Value &piece : row.at("pieces").get_array())
      {
        std::smatch found;
        std::string const path = piece.get_obj().at("path").get_str();
        // The first piece with a stamp decides. The match refers to characters inside path, which
        // is why path is a named string and not a temporary.
        if (std::regex_search(path, found, stamp))
          return found[1];
      }
    }
    return std::string();
  }

  std::string run_result(const Job_Result &run, bool killed)
  {
    // summary() is asked of a copy, so the caller's killed flag replaces the one in the result
    // while run stays untouched.
    Job_Result shown = run;
    shown.killed = killed;
    std::string text = shown.summary();
    std::string const verdict = run.verdict();
    // The 4 is the length of "job ": a verdict ending in "job failed" adds " (failed)". A verdict
    // without "job " adds nothing.
    if (!verdict.empty() && verdict.find("job ") != std::string::npos)
      text += " (" + verdict.substr(verdict.find("job ") + 4) + ")";
    return text;
  }
}

Object Cell_Outcome::to_json() const
{
  Object object;
  // field() hands out writable pointers, so a const method has to work on a copy.
  Cell_Outcome copy = *this;
  for (const char *name : FIELDS)
    object[name] = Value(*field(copy, name));
  object["seconds"] = Value(seconds);
  return object;
}

Cell_Outcome Cell_Outcome::from_json(const Object &object)
{
  Cell_Outcome out;
  // Unknown names and values that are not strings are passed over, so an incomplete object still
  // gives an outcome, with the defaults in the remaining members.
  for (const auto &member : object)
    if (std::string *const text = field(out, member.first))
      if (member.second.type() == json_spirit::str_type)
        *text = member.second.get_str();
  auto const seconds = object.find("seconds");
  if (seconds != object.end() && (seconds->second.type() == json_spirit::real_type ||
                                  seconds->second.type() == json_spirit::int_type))
    out.seconds = seconds->second.get_real();
  return out;
}

Fault_Cell::Fault_Cell(const Fault_Site_Settings &settings, const Fault_Timing &timing, std::string fault,
                       std::string point)
  : settings_(settings), timing_(timing), fault_(std::move(fault)), point_(std::move(point))
{
}

Cell_Outcome Fault_Cell::run()
{
  auto const began = std::chrono::steady_clock::now();
  Cell_Outcome out;
  out.fault = fault_;
  out.point = point_;
  {
    // The inner block destroys the striker and the site before the clock is read, so tearing the
    // site down counts in seconds.
    Fault_Site site(settings_);
    if (prepare(site, out))
    {
      Fault_Striker striker(site, fault_, point_, timing_);
      // A strike that cannot be armed is a setup failure: no faulted run is started, and the
      // fields about it stay empty.
      if (!striker.arm())
        out.setup_failure = striker.failure();
      else
        run_faulted(site, striker, out);
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return out;
}

void Fault_Cell::mark_stage(const std::string &work_dir, const std::string &what)
{
  // Truncating leaves just the latest stage in the file. The stream is a temporary, closed at the
  // end of the statement, so the text is written out before the stage's work begins.
  std::ofstream(work_dir + "/stage", std::ios::trunc) << what;
}

void Fault_Cell::stage(const std::string &what) const
{
  mark_stage(settings_.work_dir, what);
}

bool Fault_Cell::prepare(Fault_Site &site, Cell_Outcome &out)
{
  stage("starting the site");
  // The comma operator stores the reason and then returns false. The same form is used for the
  // other setup failures.
  if (!site.start() || !site.make_machine())
    return out.setup_failure = site.failure(), false;
  stage("the earlier run");
  Job_Start earlier = site.start_backup();
  auto const started = std::chrono::steady_clock::now();
  // wait() calls back while the job runs. A latency below 0 means not measured yet, so the first
  // sight of the line in the output sets it and later calls leave it alone.
  Job_Result const first = site.wait(earlier, [&](pid_t) {
    if (servant_latency_ < 0 && read_file(earlier.output_path).find("Started servant") != std::string::npos)
      servant_latency_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  std::vector<std::string> const sets = Fault_Site::set_uuids(site.sets());
  // Exit code 0 is not enough: the site must hold exactly one set, as sets.front() becomes the
  // earlier set that is restored later.
  if (first.exit_code != 0 || sets.size() != 1)
  {
    out.setup_failure = "the earlier run: " + first.summary() + ", " + std::to_string(sets.size()) + " sets; " +
                        first.first_error();
    return false;
  }
  earlier_set_ = sets.front();
  // Copied before the disks change, so these are the contents the earlier set must restore to. The
  // copies taken after the change are the measure for the faulted run's sets.
  earlier_copies_ = site.copy_disks("earlier");
  if (!site.change_disks(101))
    return out.setup_failure = "cannot change the disks", false;
  changed_copies_ = site.copy_disks("changed");
  return true;
}

void Fault_Cell::run_faulted(Fault_Site &site, Fault_Striker &striker, Cell_Outcome &out)
{
  // Taken before the strike, so that the difference afterwards holds just the sets of the faulted
  // runs.
  std::vector<std::string> const before = Fault_Site::set_uuids(site.sets());
  stage("the faulted run");
  // The latency is still -1 here if the earlier run's output never showed the servant starting.
  striker.before_start(servant_latency_);
  Job_Start first = site.start_backup();
  bool const two = finish_struck_runs(site, striker, first, settings_.work_dir, out).two;

  bool answered = false;
  Array const sets = site.sets(&answered);
  std::vector<std::string> const added = Fault_Cell::added(before, Fault_Site::set_uuids(sets));
  // An unanswered query also yields no sets, so answered is tested first: "? (no catalogue)" must
  // not read as "no". Otherwise the field is a count such as "2".
  out.committed = !answered ? "? (no catalogue)" : added.empty() ? "no" : std::to_string(added.size());
  if (two && added.size() == 2)
  {
    std::string const first_stamp = image_stamp(sets, added[0]), second_stamp = image_stamp(sets, added[1]);
    // Runs started in the same second give "stamped 20261218_010234 both"; otherwise the two
    // stamps are joined by "and".
    out.note += (out.note.empty() ? "" : "; ") + std::string("the two sets' images are stamped ") + first_stamp +
                (first_stamp == second_stamp ? " both" : " and " + second_stamp);
  }

  bool listed = false;
  std::vector<std::string> const snapshots = site.product_snapshots(&listed);
  // Tested before the list, because a restarted simulator has a new inventory, and an empty list
  // from it would say nothing about the run's snapshots.
  if (site.simulator_restarted())
    out.snapshots = "n/a (new inventory)";
  else if (!listed)
    out.snapshots = "? (no answer)";
  else
    out.snapshots = snapshots.empty() ? "none" : std::to_string(snapshots.size()) + ": " + snapshots.front();

  // Counted before the restores and the next run, so the figure belongs to the faulted run. The
  // second count below shows what the next run cleared or added.
  out.leftovers = leftovers(site);
  stage("restoring the sets");
  restore_sets(site, added, out);
  stage("the next run");

  // Listed afresh: compared with the older list, the faulted run's own sets would count as the
  // next run's.
  std::vector<std::string> const before_next = Fault_Site::set_uuids(site.sets());
  Job_Result const next = site.backup();
  std::vector<std::string> const after_next = Fault_Site::set_uuids(site.sets());
  size_t const next_sets = Fault_Cell::added(before_next, after_next).size();
  // A good next run both exits 0 and adds exactly one set; exit 0 with no set, or with two, is
  // reported in full.
  if (next.exit_code == 0 && next_sets == 1)
    out.next_run = "ok";
  else
    out.next_run = next.summary() + ", " + std::to_string(next_sets) + " sets: " + next.first_error();
  out.leftovers += " -> after next: " + leftovers(site);
  stage("the catalogue check");
  out.catalogue = site.catalogue_check();
  // The last mark, since the site is torn down only after this method returns to run().
  stage("ending the site");
}

void Fault_Cell::settle(Fault_Site &site, Cell_Outcome &out)
{
  // Servants of a killed agent are handed to this process (its subreaper):
  // the ones still running are the run's leftovers.
  pid_t const self = ::getpid();
  // The server and the simulator are children of this process too. Without this exception they
  // would count as leftovers and be killed before the checks that still need them.
  std::set<pid_t> const own = {site.server().pid(), site.simulator_pid()};
  auto const began = std::chrono::steady_clock::now();
  std::vector<pid_t> running;
  for (;;)
  {
    running.clear();
    for (const fault_processes::Child &child : fault_processes::children(self))
    {
      if (own.count(child.pid) != 0)
        continue;
      // Ended children are reaped here and not counted; WNOHANG keeps the loop from blocking on
      // one.
      if (child.ended)
        ::waitpid(child.pid, nullptr, WNOHANG);
      else
        running.push_back(child.pid);
    }
    double const waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (running.empty())
    {
      // Waits under a second go unmentioned. The cast cuts the fraction off, so 3.7 s is told as 3
      // s.
      if (waited >= 1)
        out.processes = "servants ended " + std::to_string(static_cast<int>(waited)) + " s after the run";
      return;
    }
    // Tested after the scan, so there is always at least one look, and running holds the latest
    // list when the loop ends.
    if (waited >= SETTLE_SECONDS)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  out.processes = std::to_string(running.size()) + " still running " + std::to_string(SETTLE_SECONDS) +
                  " s after the run (killed)";
  for (pid_t pid : running)
  {
    // The descendants go first: once pid is dead its children get another parent and can no longer
    // be found below it.
    for (pid_t below : fault_processes::descendants(pid))
      ::kill(below, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string Fault_Cell::leftovers(Fault_Site &site)
{
  std::vector<std::string> const referenced = site.piece_paths();
  std::set<std::string> const named(referenced.begin(), referenced.end());
  int partial = 0, unreferenced = 0;
  uint64_t partial_bytes = 0, unreferenced_bytes = 0;
  for (const std::string &path : referenced)
    std::fprintf(stderr, "fault table: piece %s\n", path.c_str());
  for (const Pool_File &file : site.pool_files())
  {
    std::fprintf(stderr, "fault table: pool file %s %llu\n", file.path.c_str(),
                 static_cast<unsigned long long>(file.bytes));
    // Partial uploads are told by name before the catalogue's references are consulted, so a file
    // is counted once, as partial or as unreferenced.
    if (file.path.find(".upload-") != std::string::npos)
    {
      ++partial;
      partial_bytes += file.bytes;
    }
    else if (named.count(file.path) == 0)
    {
      ++unreferenced;
      unreferenced_bytes += file.bytes;
    }
  }
  if (partial == 0 && unreferenced == 0)
    return "none";
  std::string text;
  if (partial != 0)
    text = std::to_string(partial) + " partial (" + mib(partial_bytes) + ")";
  // Both kinds together read "1 partial (4.0 MiB), 2 unreferenced (1.5 MiB)".
  if (unreferenced != 0)
    text += (text.empty() ? "" : ", ") + std::to_string(unreferenced) + " unreferenced (" + mib(unreferenced_bytes) +
            ")";
  return text;
}

void Fault_Cell::restore_sets(Fault_Site &site, const std::vector<std::string> &added, Cell_Outcome &out)
{
  // An empty answer means no difference, and becomes "ok".
  std::string const earlier = site.restore_and_compare(earlier_set_, earlier_copies_);
  out.earlier = earlier.empty() ? "ok" : earlier;
  if (added.empty())
  {
    out.new_sets = "-";
    return;
  }
  // With three new sets just the first two are restored, which bounds the cell's time. Each is
  // compared with the changed disks, not with the earlier ones.
  for (size_t i = 0; i < added.size() && i < RESTORED_NEW_SETS; ++i)
  {
    std::string const differs = site.restore_and_compare(added[i], changed_copies_);
    out.new_sets += (out.new_sets.empty() ? "" : "; ") + (differs.empty() ? std::string("ok") : differs);
  }
}

Fault_Cell::Struck_Runs Fault_Cell::finish_struck_runs(Fault_Site &site, Fault_Striker &striker, Job_Start &first,
                                                       const std::string &work_dir, Cell_Outcome &out)
{
  Struck_Runs runs;
  striker.started(first);
  // The striker works from inside the waits: look() gets the first run's agent, and tick() keeps
  // it going during the second run.
  runs.first = site.wait(first, [&striker](pid_t agent) { striker.look(agent); });
  runs.two = striker.second_run().pid > 0;
  if (runs.two)
    runs.second = site.wait(striker.second_run(), [&striker](pid_t) { striker.tick(); });
  mark_stage(work_dir, "undoing the fault");
  // Undone before settling, so the servants have their SETTLE_SECONDS to end without the fault in
  // place.
  striker.undo();
  mark_stage(work_dir, "waiting for the run's processes to end");
  settle(site, out);

  if (!striker.struck())
    out.note = "the point was not reached: no fault struck";
  if (!striker.note().empty())
    out.note += (out.note.empty() ? "" : "; ") + striker.note();
  out.result = run_result(runs.first, striker.agent_killed());
  out.verdict = runs.first.verdict();
  out.first_error = runs.first.first_error();
  if (runs.two)
  {
    // Two runs read "1st ...; 2nd ...". The killed flag belongs to the first run alone, and so
    // does the verdict stored above.
    out.result = "1st " + out.result + "; 2nd " + run_result(runs.second, false);
    if (!runs.second.first_error().empty())
      out.first_error += (out.first_error.empty() ? "" : " | ") + std::string("2nd: ") + runs.second.first_error();
  }
  return runs;
}

std::vector<std::string> Fault_Cell::added(const std::vector<std::string> &before, const std::vector<std::string> &after)
{
  std::vector<std::string> names;
  // With before {a, b} and after {b, c, a, d} this gives {c, d}. A removed name has no effect.
  for (const std::string &name : after)
    if (std::find(before.begin(), before.end(), name) == before.end())
      names.push_back(name);
  return names;
}
