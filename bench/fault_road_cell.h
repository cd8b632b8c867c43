#ifndef BENCH_FAULT_ROAD_CELL_H
#define BENCH_FAULT_ROAD_CELL_H

// One cell of the fault table on a road other than backup: on a site of its
// own, a backup that must succeed (a merge one for the mount road), the
// machine's disks changed after it (for the roads in place), then the
// road's job struck by the fault at its point; once it is over and undone,
// what it left: machines half-made, snapshots on the machine, NAS
// datastores on the host, NFS exports and storage filesystems on the
// server, files in the module's cache directory, mount records that claim
// a machine that is not there, the machine's disks and its change
// tracking; then the next job of the road, whether it succeeds, and what
// is still left after it.

#include "fault_cell.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class Fault_Road_Cell
{
public:
  Fault_Road_Cell(const Fault_Site_Settings &settings, const Fault_Timing &timing, std::string road,
                  std::string fault, std::string point);

  Cell_Outcome run();

private:
  void stage(const std::string &what) const;
  bool prepare(Fault_Site &site, Cell_Outcome &out);
  void run_faulted(Fault_Site &site, Cell_Outcome &out);
  // What the site holds that a job of the road left; succeeded: the job
  // reported success (two runs may), so one machine each (and for a mount, its datastore,
  // export, filesystem and record) is its due.
  void inspect(Fault_Site &site, int succeeded, Cell_Outcome &out, const std::string &before);
  void next_run(Fault_Site &site, Cell_Outcome &out);
  // The module's unmount task run on every mount record left, as the
  // console's drop does: what it leaves shows after the next run.
  void drop_left_mounts(Fault_Site &site, Cell_Outcome &out);
  // What a job that reported success made (the machines and records not
  // there before), compared with the backup and taken apart: "ok" or what
  // is wrong.
  std::string take_apart(Fault_Site &site, const std::set<int64_t> &records_before,
                         const std::vector<std::string> &machines_before);
  std::string in_place_disks(Fault_Site &site, bool succeeded);
  std::string made_prefix(Fault_Site &site) const;
  bool in_place() const { return road_ == "in-place" || road_ == "rollback"; }
  std::string next_target();

  Fault_Site_Settings settings_;
  Fault_Timing timing_;
  std::string road_, fault_, point_;
  std::string set_uuid_;
  std::vector<std::string> backup_copies_, before_copies_;
  std::vector<std::string> filesystems_before_;
  int targets_ = 0;
};

#endif
