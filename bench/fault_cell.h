#ifndef BENCH_FAULT_CELL_H
#define BENCH_FAULT_CELL_H

// One cell of the fault table: on a site of its own, a full backup that
// must succeed (the earlier set), a few MiB of each disk changed, then the
// faulted run with the fault struck at its point; once it is over and
// undone, what it left: the job's result, the sets committed, whether the
// earlier set and the new ones restore byte for byte, the pool's leftover
// files, the machine's leftover snapshots, whether the next run is good,
// and the catalogue's check.

#include "fault_site.h"
#include "fault_striker.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

struct Cell_Outcome
{
  std::string fault, point;
  std::string setup_failure; // the cell could not be run: why
  std::string result;        // "exit 1", "killed", ...; both runs for two-runs
  std::string verdict;       // the job's summary line
  std::string first_error;
  std::string note;          // what the strike did
  std::string committed;     // sets the faulted run(s) added
  std::string earlier;       // the earlier set restored and compared
  std::string new_sets;      // the sets the faulted run(s) added, restored and compared
  std::string leftovers;     // pool files after the run, then after the next run
  std::string snapshots;     // product snapshots left on the machine
  std::string processes;     // processes that outlived the run
  std::string next_run;
  std::string catalogue;
  // The other roads (fault_road_cell.h): what the faulted run left, then
  // what was still there after the next run of the road.
  std::string road;        // "" for backup
  std::string made;        // machines the restore or mount half-made
  std::string nas;         // NAS datastores left on the host
  std::string exports;     // NFS exports left on the server
  std::string filesystems; // storage filesystems beside the set's own
  std::string cache;       // files in the module's cache directory
  std::string records;     // mount records without a mounted machine
  std::string disks;       // in place: as before, as the backup, or mixed
  std::string tracking;    // in place: change tracking on again
  double seconds = 0;

  json_spirit::Object to_json() const;
  static Cell_Outcome from_json(const json_spirit::Object &object);
};

class Fault_Cell
{
public:
  Fault_Cell(const Fault_Site_Settings &settings, const Fault_Timing &timing, std::string fault,
             std::string point);

  Cell_Outcome run();

  // Waits for the run's servants to end; those still running a while after
  // are killed and told in out.processes.
  static void settle(Fault_Site &site, Cell_Outcome &out);
  // The names of after that before does not hold, in after's order.
  static std::vector<std::string> added(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after);
  // What a cell is doing, in the "stage" file of its work directory: what a
  // cell killed at its time limit was doing.
  static void mark_stage(const std::string &work_dir, const std::string &what);

  struct Struck_Runs
  {
    Job_Result first;
    Job_Result second; // the striker's second run, when two is set
    bool two = false;
  };
  // The struck run started as first: waits for it (and the striker's second
  // run), undoes the fault, settles the processes, and puts the runs'
  // results, verdict and first errors into out with the striker's notes.
  static Struck_Runs finish_struck_runs(Fault_Site &site, Fault_Striker &striker, Job_Start &first,
                                        const std::string &work_dir, Cell_Outcome &out);

private:
  // Where the cell is, in a file of its work directory: what a cell killed
  // at its time limit was doing.
  void stage(const std::string &what) const;
  bool prepare(Fault_Site &site, Cell_Outcome &out);
  void run_faulted(Fault_Site &site, Fault_Striker &striker, Cell_Outcome &out);
  std::string leftovers(Fault_Site &site);
  void restore_sets(Fault_Site &site, const std::vector<std::string> &added, Cell_Outcome &out);

  Fault_Site_Settings settings_;
  Fault_Timing timing_;
  std::string fault_, point_;
  std::string earlier_set_;
  std::vector<std::string> earlier_copies_, changed_copies_;
  double servant_latency_ = -1; // the earlier run's, from the agent's start to its servant's
};

#endif
