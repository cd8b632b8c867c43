// The table of fault x point x outcome: real full backups of a machine of
// two disks, run by the agent program with the module's servants against
// the simulator and the backup server stand-in, each struck by one fault at
// one point (fault_striker.h), and what each left behind (fault_cell.h).
//
// With --road, the cells run a job of another road instead, struck the same
// ways (fault_road_cell.h): a whole machine restored as a new machine
// ("restore"), disks restored in place over the machine's own ("in-place"),
// a quick rollback ("rollback"), an instant-recovery mount ("mount").
//
// Each cell runs in a child process of its own, with a site of its own (so
// the cells can run side by side), under a time limit: a cell that hangs is
// killed with everything it started and reported as such. The pool-full
// cells need root (a tmpfs in a mount namespace of the cell's own); without
// it they are skipped.
//
//   build/bin/fault_table_bench [--road backup|restore|in-place|rollback|mount]
//       [--faults a,b,...] [--points early,mid-copy,commit]
//       [--jobs N] [--cell-seconds N] [--job-seconds N] [--disk-mib N]
//       [--stop-seconds N] [--cut-seconds N] [--keep]
//
// Not a test: it prints what happens, whatever happens.

#include "fault_cell.h"
#include "fault_road_cell.h"
#include "fault_striker.h"

#include "support/test_files.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  // Set once by parse, then read by the parent and by each forked cell in its own copy.
  // job_seconds goes into the cell's site settings as the limit of a job, while cell_seconds is
  // the parent's limit for the whole cell, set-up and all. Nothing compares the two, so raising
  // --job-seconds usually calls for raising --cell-seconds as well.
  struct Options
  {
    // Without --faults or --points the table covers the whole grid that Fault_Striker offers.
    std::vector<std::string> faults = Fault_Striker::faults();
    std::vector<std::string> points = Fault_Striker::points();
    int jobs = 3;
    int cell_seconds = 300;
    int job_seconds = 120;
    int disk_mib = 32;
    bool keep = false;
    std::string road = "backup";
    // Keeps Fault_Timing's own defaults, apart from what --stop-seconds and --cut-seconds replace.
    Fault_Timing timing;
  };

  // The parent's record of one square of the grid. The child fills in a forked copy of its own
  // memory, so nothing it sets here reaches the parent: its outcome comes back through
  // outcome.json in dir.
  struct Cell
  {
    std::string fault, point;
    // The meeting place of parent and child: cell.log, outcome.json, stage and simulator_dir are
    // written or read here.
    std::string dir;
    // Also the number of the cell's process group, since the child makes itself a group leader. It
    // stays -1 until the fork, and after a fork that failed.
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    Cell_Outcome outcome;
    bool done = false;
  };

  using Clock = std::chrono::steady_clock;

  // Empty parts are dropped: "a,,b" gives a and b, and "," gives an empty list, which known() then
  // refuses.
  std::vector<std::string> split(const std::string &text)
  {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
      if (!part.empty())
        parts.push_back(part);
    return parts;
  }

  // Names the first unknown entry on stderr and stops there. An empty choice is refused too,
  // without a message of its own, since it would make a table with no cells.
  bool known(const std::vector<std::string> &all, const std::vector<std::string> &chosen)
  {
    for (const std::string &one : chosen)
      if (std::find(all.begin(), all.end(), one) == all.end())
      {
        std::fprintf(stderr, "unknown: %s\n", one.c_str());
        return false;
      }
    return !chosen.empty();
  }

  // Returns 2 so that main can hand it straight on as the exit code.
  int usage()
  {
    std::fprintf(stderr,
                 "usage: fault_table_bench [--road backup|restore|in-place|rollback|mount]\n"
                 "         [--faults a,b,...] [--points early,mid-copy,commit] [--jobs N]\n"
                 "         [--cell-seconds N] [--job-seconds N] [--disk-mib N] [--stop-seconds N]\n"
                 "         [--cut-seconds N] [--keep]\n");
    std::fprintf(stderr, "faults:\n");
    for (const std::string &fault : Fault_Striker::faults())
      std::fprintf(stderr, "  %-13s %s\n", fault.c_str(), Fault_Striker::describe(fault).c_str());
    return 2;
  }

  // --keep stands alone; each other option takes the next argument as its value. A number that is
  // zero, negative or not a number fails its "number > 0" test and falls through to the last else,
  // so it is refused just like an unknown option.
  bool parse(int argc, char **argv, Options &options)
  {
    for (int i = 1; i < argc; ++i)
    {
      std::string const arg = argv[i];
      if (arg == "--keep")
      {
        options.keep = true;
        continue;
      }
      if (i + 1 >= argc)
        return false;
      std::string const value = argv[++i];
      // Worked out for text values too, where it is simply not used; atoi gives 0 for text that
      // does not start with a number.
      int const number = std::atoi(value.c_str());
      if (arg == "--road")
        options.road = value;
      else if (arg == "--faults")
        options.faults = split(value);
      else if (arg == "--points")
        options.points = split(value);
      else if (arg == "--jobs" && number > 0)
        options.jobs = number;
      else if (arg == "--cell-seconds" && number > 0)
        options.cell_seconds = number;
      else if (arg == "--job-seconds" && number > 0)
        options.job_seconds = number;
      else if (arg == "--disk-mib" && number > 0)
        options.disk_mib = number;
      else if (arg == "--stop-seconds" && number > 0)
        options.timing.stop_seconds = number;
      else if (arg == "--cut-seconds" && number > 0)
        options.timing.cut_seconds = number;
      else
        return false;
    }
    // Checked after the loop, so the defaults pass through the same test as chosen names. The road
    // goes in as a list of one.
    return known(Fault_Striker::faults(), options.faults) && known(Fault_Striker::points(), options.points) &&
           known(Fault_Striker::roads(), {options.road});
  }

  Fault_Site_Settings site_settings(const Options &options, const Cell &cell)
  {
    Fault_Site_Settings settings;
    settings.agent_program = BENCH_AGENT_PROGRAM;
    settings.module_library = BENCH_MODULE_LIBRARY;
    settings.servant_host = BENCH_SERVANT_HOST;
    settings.vddk_root = BENCH_INSTALL_ROOT;
    settings.work_dir = cell.dir;
    // Widened to 64 bits before the shift, so that 4096 MiB and more do not overflow an int. The
    // default 32 becomes 33554432 bytes.
    settings.disk_bytes = static_cast<uint64_t>(options.disk_mib) << 20;
    settings.job_limit = std::chrono::seconds(options.job_seconds);
    settings.keep_records = options.keep;
    // The other faults keep the default pool_bytes. With 32 MiB disks this gives 4 * 32 * 2 + 64 =
    // 320 MiB, so the pool's size follows --disk-mib.
    if (cell.fault == "pool-full")
      settings.pool_bytes = 4 * settings.disk_bytes * 2 + (64ull << 20);
    return settings;
  }

  // The pool-full cell's tmpfs lives in a mount namespace of the cell's
  // own: it goes with the cell, however the cell ends.
  bool own_mount_namespace()
  {
    // A new namespace starts with the propagation of the old one, often shared, so a tmpfs mounted
    // in it could appear on the host and outlive the cell. Making the whole tree private, from the
    // root down, prevents that. If either call fails the cell is skipped.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  // In the cell's child process; never returns.
  [[noreturn]] void run_cell(const Options &options, const Cell &cell)
  {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Servants whose agent was killed come here, so they can be found.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // From here the cell's own output goes to its log, so that cells running side by side do not
    // write into the table. If the log cannot be opened the cell still runs, on the parent's
    // streams.
    int const log = ::open((cell.dir + "/cell.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0)
    {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
    }
    Cell_Outcome outcome;
    // The user is checked first, so without root no unshare is tried. The namespace has to be in
    // place before the cell object below sets up its site, or its mounts would land outside it.
    if (cell.fault == "pool-full" && (::geteuid() != 0 || !own_mount_namespace()))
    {
      // No cell object runs on this branch to fill these in, and the tables print the names from
      // the outcome.
      outcome.fault = cell.fault;
      outcome.point = cell.point;
      outcome.setup_failure = "skipped: needs root for a tmpfs pool";
    }
    else if (options.road != "backup")
    {
      outcome = Fault_Road_Cell(site_settings(options, cell), options.timing, options.road, cell.fault, cell.point)
                  .run();
    }
    else
    {
      outcome = Fault_Cell(site_settings(options, cell), options.timing, cell.fault, cell.point).run();
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That matters because _exit below runs no destructors, and the parent reads the file once the
    // child has ended.
    std::ofstream(cell.dir + "/outcome.json") << json_spirit::write_string(json_spirit::Value(outcome.to_json()));
    // _exit does not flush stdio, so lines still buffered for the log would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }

  // What a killed cell leaves: the server's root, the simulator's files.
  void clean_after(const Cell &cell)
  {
    std::error_code ec;
    // The underscore belongs to the match: for pid 123 the prefix "123_" takes "123_x" but leaves
    // "1234_x", which may belong to a cell still running.
    std::string const prefix = std::to_string(cell.pid) + "_";
    for (const std::string &name : directory_names(std::string(TEST_BINARY_DIR) + "/backupd_root"))
      if (name.compare(0, prefix.size(), prefix) == 0)
        fs::remove_all(std::string(TEST_BINARY_DIR) + "/backupd_root/" + name, ec);
    // The path may end in line breaks, which would make it name another directory, so they are
    // stripped. An empty text means there is nothing to remove.
    std::string simulator_dir = read_file(cell.dir + "/simulator_dir");
    while (!simulator_dir.empty() && simulator_dir.back() == '\n')
      simulator_dir.pop_back();
    if (!simulator_dir.empty())
      fs::remove_all(simulator_dir, ec);
  }

  // Turns an ended child into an outcome and prints its progress line. Called once for each cell:
  // after it ended by itself, after it was killed, or when the fork failed. In the last case limit
  // is 0, which is not printed because hung is false.
  void finish(Cell &cell, bool hung, int limit)
  {
    json_spirit::Value read;
    // A hung cell's file is not read even if there is one, since the cell did not get to its end.
    // A missing file, broken JSON or a value that is not an object leads to the else branch.
    if (!hung && json_spirit::read(read_file(cell.dir + "/outcome.json"), read) &&
        read.type() == json_spirit::obj_type)
      cell.outcome = Cell_Outcome::from_json(read.get_obj());
    else
    {
      cell.outcome.fault = cell.fault;
      cell.outcome.point = cell.point;
      // The stage file tells how far the cell got, for a message such as "the cell hung: killed
      // after 300 s, in" and the stage. With no stage the message ends before the comma.
      std::string const stage = read_file(cell.dir + "/stage");
      cell.outcome.setup_failure = (hung ? "the cell hung: killed after " + std::to_string(limit) + " s"
                                         : std::string("the cell ended without an outcome")) +
                                   (stage.empty() ? std::string() : ", in " + stage);
      clean_after(cell);
    }
    cell.done = true;
    // Progress goes to stderr, so stdout can be redirected and hold just the tables.
    std::fprintf(stderr, "  %-13s %-9s %5.0f s  %s\n", cell.fault.c_str(), cell.point.c_str(),
                 std::chrono::duration<double>(Clock::now() - cell.started).count(),
                 cell.outcome.setup_failure.empty() ? cell.outcome.result.c_str()
                                                    : cell.outcome.setup_failure.c_str());
  }

  // Keeps up to options.jobs children going and polls them until none is left. The running list
  // holds pointers into cells, so cells must not grow or be reordered while this runs.
  void run_cells(const Options &options, std::vector<Cell> &cells)
  {
    size_t next = 0;
    std::vector<Cell *> running;
    while (next < cells.size() || !running.empty())
    {
      // Fills each free place before the next poll. With 3 jobs and 7 cells, three start at once
      // and the others follow one by one as places come free.
      while (next < cells.size() && running.size() < static_cast<size_t>(options.jobs))
      {
        Cell &cell = cells[next++];
        fs::create_directories(cell.dir);
        // Text still buffered here would be copied into the child, whose own fflush would write it
        // a second time.
        std::fflush(nullptr);
        // Taken before the fork, so the time limit covers the child's whole life and the progress
        // line has a start time even if the fork fails.
        cell.started = Clock::now();
        cell.pid = ::fork();
        if (cell.pid == 0)
          run_cell(options, cell);
        // A failed fork uses up this cell and no other: it is reported as ended without an
        // outcome, and the loop goes on to the next one.
        if (cell.pid < 0)
          finish(cell, false, 0);
        else
          running.push_back(&cell);
      }
      // A cell's end is noticed up to about 200 ms late, which is small beside cells that take
      // seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (auto it = running.begin(); it != running.end();)
      {
        Cell &cell = **it;
        int status = 0;
        bool hung = false;
        // With WNOHANG the call gives 0 while the child still runs. Any answer but the child's pid
        // counts as still running, so an error here ends at the time limit too.
        if (::waitpid(cell.pid, &status, WNOHANG) != cell.pid)
        {
          if (Clock::now() - cell.started < std::chrono::seconds(options.cell_seconds))
          {
            ++it;
            continue;
          }
          // The group is killed first, to take the cell's helpers along, then the child by its own
          // pid in case it had not yet made its group. The blocking waitpid then reaps it before
          // finish cleans up its files.
          hung = true;
          ::kill(-cell.pid, SIGKILL);
          ::kill(cell.pid, SIGKILL);
          ::waitpid(cell.pid, &status, 0);
        }
        finish(cell, hung, options.cell_seconds);
        it = running.erase(it);
      }
    }
  }

  // The dots count towards the width: at width 36 a longer text keeps 33 characters and gets three
  // dots. The width has to be at least 3.
  std::string clip(const std::string &text, size_t width)
  {
    return text.size() <= width ? text : text.substr(0, width - 3) + "...";
  }

  // A column's word for a check: "ok", "-" or "FAIL" (told below the row).
  std::string verdict(const std::string &text)
  {
    // A dash is passed on as it is, neither passed nor failed.
    if (text == "-")
      return text;
    // "ok; ok": each of the sets restored.
    for (size_t at = 0; at < text.size(); at += 4)
      if (text.compare(at, 2, "ok") != 0 || (at + 2 < text.size() && text.compare(at + 2, 2, "; ") != 0))
        return "FAIL";
    // An empty text skips the loop, so without this test a check that reported nothing would read
    // as passed. "ok; ok" is compared at 0 and 4 and gives "ok"; "ok; bad" fails at 4.
    return text.empty() ? "FAIL" : "ok";
  }

  // "none", "n/a (why)" and "? (why)" are cut at the first space. Anything else is taken as a
  // count before a colon: "2: a, b" gives "2 left".
  std::string snapshot_count(const std::string &text)
  {
    if (text == "none" || text.compare(0, 3, "n/a") == 0 || text.compare(0, 1, "?") == 0)
      return text.substr(0, text.find(' '));
    return text.substr(0, text.find(':')) + " left";
  }

  // The indent of 24 is the width of the fault and point columns with their spaces (13 + 1 + 9 +
  // 1), so details start under the result column. An empty text prints nothing, so callers need
  // not test for it.
  void detail(const char *what, const std::string &text)
  {
    if (!text.empty())
      std::printf("%24s%s: %s\n", "", what, clip(text, 220).c_str());
  }

  // "1: name -> after next: 0" as "1>0"; "0 -> after next: 0" as "0".
  std::string counts(const std::string &text)
  {
    if (text.empty())
      return "-";
    std::string const marker = " -> after next: ";
    size_t const at = text.find(marker);
    // The marker starts with a space, so a bare "0" before it is cut there, while "2: a, b ->
    // after next: 0" is cut at the colon. If neither is found, the whole text is the count.
    std::string const first = text.substr(0, std::min(text.find_first_of(":( "), at));
    if (at == std::string::npos)
      return first;
    std::string const rest = text.substr(at + marker.size());
    std::string const second = rest.substr(0, rest.find_first_of(":( "));
    // A count that did not change is shown once; "2" and then "0" is shown as "2>0".
    return first == second ? first : first + ">" + second;
  }

  // A text can have a count of 0 and still carry a "(+" remark. Counting that as something found
  // gets the full text printed below the row, where the short column would hide it.
  bool all_none(const std::string &text)
  {
    return counts(text) == "0" && text.find("(+") == std::string::npos;
  }

  void print_road_table(const std::vector<Cell> &cells)
  {
    // The heading and the rows share this format, and so each column is a string, the time
    // included: that keeps them aligned.
    const char *const row = "%-13s %-9s %-36s %-5s %-5s %-4s %-4s %-4s %-5s %-5s %-15s %-5s %-5s %s\n";
    std::printf(row, "fault", "point", "result of the faulted run(s)", "made", "snaps", "nas", "exp", "fs", "cache",
                "recs", "disks", "cbt", "next", "time");
    for (const Cell &cell : cells)
    {
      const Cell_Outcome &o = cell.outcome;
      // A cell that was skipped, hung or not set up has no measurements, so its reason takes the
      // place of the columns.
      if (!o.setup_failure.empty())
      {
        std::printf("%-13s %-9s (%s)\n", o.fault.c_str(), o.point.c_str(), o.setup_failure.c_str());
        continue;
      }
      std::string const disks = o.disks.empty() ? "-" : o.disks;
      std::printf(row, o.fault.c_str(), o.point.c_str(), clip(o.result, 36).c_str(), counts(o.made).c_str(),
                  counts(o.snapshots).c_str(), counts(o.nas).c_str(), counts(o.exports).c_str(),
                  counts(o.filesystems).c_str(), counts(o.cache).c_str(), counts(o.records).c_str(),
                  clip(disks, 15).c_str(), o.tracking.empty() ? "-" : counts(o.tracking).c_str(),
                  o.next_run == "ok" ? "ok" : o.next_run.compare(0, 3, "n/a") == 0 ? "n/a" : "FAIL",
                  (std::to_string(static_cast<int>(o.seconds + 0.5)) + " s").c_str());
      // The same 36 as in the clip above: the result is repeated below the row just when the
      // column cut it short. The 15 for the disks works the same way.
      if (o.result.size() > 36)
        detail("result", o.result);
      detail("error", o.first_error.empty() ? std::string("(none)") : o.first_error);
      detail("note", o.note);
      detail("processes", o.processes);
      // Pairs each label with a pointer into this cell's outcome, so the texts are not copied; the
      // array must not outlive o.
      const std::pair<const char *, const std::string *> rest[] = {
        {"machines", &o.made},  {"snapshots", &o.snapshots}, {"nas datastores", &o.nas},
        {"nfs exports", &o.exports}, {"filesystems", &o.filesystems}, {"cache files", &o.cache},
        {"mount records", &o.records}};
      for (const auto &one : rest)
        if (!all_none(*one.second))
          detail(one.first, *one.second);
      if (disks.size() > 15)
        detail("disks", disks);
      if (o.tracking.find("OFF") != std::string::npos)
        detail("tracking", o.tracking);
      // A run that is "n/a" also gets its line here, as the column drops the reason that follows
      // the word.
      if (o.next_run != "ok")
        detail("next run", o.next_run);
    }
  }

  void print_table(const std::vector<Cell> &cells)
  {
    // One format for heading and rows, as in print_road_table, with columns for backup sets in
    // place of the mount and machine counts.
    const char *const row = "%-13s %-9s %-44s %-5s %-8s %-8s %-7s %-5s %-9s %s\n";
    std::printf(row, "fault", "point", "result of the faulted run(s)", "sets", "earlier", "new", "snaps", "next",
                "catalogue", "time");
    for (const Cell &cell : cells)
    {
      const Cell_Outcome &o = cell.outcome;
      if (!o.setup_failure.empty())
      {
        std::printf("%-13s %-9s (%s)\n", o.fault.c_str(), o.point.c_str(), o.setup_failure.c_str());
        continue;
      }
      std::printf(row, o.fault.c_str(), o.point.c_str(), clip(o.result, 44).c_str(), o.committed.c_str(),
                  verdict(o.earlier).c_str(), verdict(o.new_sets).c_str(), snapshot_count(o.snapshots).c_str(),
                  verdict(o.next_run).c_str(), verdict(o.catalogue).c_str(),
                  (std::to_string(static_cast<int>(o.seconds + 0.5)) + " s").c_str());
      if (o.result.size() > 44)
        detail("result", o.result);
      detail("error", o.first_error);
      detail("pool", o.leftovers);
      detail("note", o.note);
      detail("processes", o.processes);
      // Compared with the bare word, not through verdict(), so anything but a plain "ok" is
      // printed in full, a dash included.
      if (o.earlier != "ok")
        detail("earlier set", o.earlier);
      // Goes through verdict(), since several restored sets read "ok; ok" and need no detail, and
      // neither does a dash.
      if (verdict(o.new_sets) == "FAIL")
        detail("new sets", o.new_sets);
      if (o.snapshots != "none")
        detail("snapshots", o.snapshots);
      if (o.next_run != "ok")
        detail("next run", o.next_run);
      if (o.catalogue != "ok")
        detail("catalogue", o.catalogue);
    }
  }
}

// Exits with 2 for bad arguments and with 0 otherwise: failed, skipped and hung cells show in the
// table, not in the exit code.
int main(int argc, char **argv)
{
  Options options;
  if (!parse(argc, argv, options))
    return usage();
  // A road of its own: tables of two roads can run side by side.
  std::string const work = std::string(TEST_BINARY_DIR) + "/bench-tmp/fault_table" +
                           (options.road == "backup" ? std::string() : "_" + options.road);
  std::error_code ec;
  // finish reads whatever outcome.json lies in a cell's directory, so one left by an earlier run
  // could pass for the result of a cell that died in this one.
  fs::remove_all(work, ec);
  std::vector<Cell> cells;
  for (const std::string &fault : options.faults)
    for (const std::string &point : options.points)
    {
      Cell cell;
      cell.fault = fault;
      cell.point = point;
      // Fault and point together are unique in the grid, so no two cells share a directory unless
      // a name is given twice on the command line.
      cell.dir = work + "/" + fault + "_" + point;
      cells.push_back(cell);
    }
  std::printf("fault table (%s): %zu cells, %d at a time, two disks of %d MiB, cells limited to %d s, jobs to %d s\n",
              options.road.c_str(), cells.size(), options.jobs, options.disk_mib, options.cell_seconds,
              options.job_seconds);
  // The text of /proc/loadavg brings its own line break.
  std::printf("load before: %s", read_file("/proc/loadavg").c_str());
  // Shows the heading before the long wait, even when stdout is a file or a pipe and so fully
  // buffered.
  std::fflush(stdout);
  auto const began = Clock::now();
  run_cells(options, cells);
  std::printf("\n");
  if (options.road != "backup")
    print_road_table(cells);
  else
    print_table(cells);
  std::printf("\nfaults:\n");
  for (const std::string &fault : options.faults)
    std::printf("  %-13s %s\n", fault.c_str(), Fault_Striker::describe(fault).c_str());
  if (options.road != "backup")
    std::printf("points: %s\n"
                "each cell: a %s backup, %sthe faulted %s job, then what it left (counts beyond what a\n"
                "  job that reported success is due: its machine, and a mount's datastore, export, filesystem and\n"
                "  record; A>B: A after the faulted run, B after the next run of the road), the machine's disks\n"
                "  (backup / before / MIXED) and change tracking, and whether the next job of the road succeeds\n"
                "  (its machine compared byte for byte with the backup, its mount taken apart again)\n",
                Fault_Striker::road_points(options.road).c_str(), options.road == "mount" ? "merge" : "full",
                options.road == "in-place" || options.road == "rollback" ? "a few MiB of each disk changed, " : "",
                options.road.c_str());
  else
    std::printf("points: early = the backup snapshot is being taken (no data moved); mid-copy = a disk image is\n"
                "  being uploaded; commit = the server has stored the set and holds its answer %.1f s\n",
                options.timing.commit_hold_ms / 1000.0);
  if (options.road == "backup")
    std::printf("each cell: a full backup (the earlier set), a few MiB of each disk changed, the faulted full\n"
              "  backup, then every set restored as a new machine and compared byte for byte with the disks\n"
              "  as they were, the next full backup, the catalogue's SQLite integrity check and its pieces\n"
              "  looked for in the pool; pool: partial uploads and files no set references, after the\n"
              "  faulted run -> after the next run\n");
  std::printf("\n%zu cells in %.0f s; load after: %s", cells.size(),
              std::chrono::duration<double>(Clock::now() - began).count(), read_file("/proc/loadavg").c_str());
  // With --keep the cells' directories stay for reading, until the next run of the same road
  // clears them at its start.
  if (!options.keep)
    fs::remove_all(work, ec);
  return 0;
}
