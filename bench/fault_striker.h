#ifndef BENCH_FAULT_STRIKER_H
#define BENCH_FAULT_STRIKER_H

// Strikes one fault at one point of a backup run on a fault site: arms the
// point (a snapshot task held by the simulator, the commit's answer held by
// the server), watches the run for it, strikes, undoes what a fault left
// standing once the run is over.
//
// Points:
//   early     the servant has asked the simulator for the backup snapshot
//             (held "running" a while): no data has moved yet
//   mid-copy  a disk image is being uploaded: a partial upload of 1 MiB or
//             more is in the pool
//   commit    the server has stored the set and holds its answer a while
//             (the job waits for it)
//
// On the other roads (road_points() tells each point's place):
//   restore   early: the new machine's creation task is held; mid-copy: a
//             disk is being written (the VDDK stand-in's writes slowed);
//             commit: the restored machine's power-on task is held
//   in-place, rollback
//             early: the machine's power-off task is held (nothing written
//             yet); mid-copy: as the restore's; commit: the power-on
//   mount     early: the server holds its answer to the NFS export (before
//             the datastore is added); mid-copy: the machine's creation
//             task is held; commit: its power-on task is held

#include "fault_site.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct Fault_Timing
{
  int snapshot_hold_ms = 3000; // the early point's window
  int commit_hold_ms = 4000;   // the commit point's window
  int stop_seconds = 15;       // how long a stopped simulator stays stopped
  int cut_seconds = 15;        // how long the network stays cut
};

class Fault_Striker
{
public:
  static const std::vector<std::string> &faults();
  static const std::vector<std::string> &points();
  // What the fault does, for the table's legend.
  static std::string describe(const std::string &fault);
  static const std::vector<std::string> &roads();
  // Where the road's points are, for the table's legend.
  static std::string road_points(const std::string &road);

  // starter: starts a job of the road as the component given (the second
  // job of "two-runs"); the backup by default.
  Fault_Striker(Fault_Site &site, std::string fault, std::string point, Fault_Timing timing,
                std::string road = "backup", std::function<Job_Start(const std::string &)> starter = nullptr);

  // Before the run starts: false with failure() when the point cannot be
  // armed.
  bool arm();
  // Just before the run starts. servant_latency: how long the earlier run
  // took from the agent's start to its servant's; two runs at the early
  // point start where their servants fall early in one second of the clock.
  void before_start(double servant_latency);
  // The run was just started: two runs at the early point start together.
  void started(const Job_Start &first);
  // Called at each look while the first run goes on.
  void look(pid_t agent);
  // Called while the second run goes on, after the first ended.
  void tick();
  // Once the runs are over: a stopped simulator continues, the network
  // comes back, the filler goes, the holds end, a killed simulator starts
  // again.
  void undo();

  bool struck() const { return struck_; }
  bool agent_killed() const { return agent_killed_; }
  // What the strike did or why it could not ("no servant was running").
  const std::string &note() const { return note_; }
  const std::string &failure() const { return failure_; }
  // The run started by the fault "two-runs", if any.
  Job_Start &second_run() { return second_; }

private:
  bool arm_road();
  bool road_point_reached();
  // The vSphere task the road's point holds, "" when none.
  std::string held_task() const;
  std::string writer_marker() const;
  Job_Start start_second();
  bool point_reached();
  void strike(pid_t agent);
  void add_note(const std::string &text);

  Fault_Site &site_;
  std::string fault_;
  std::string point_;
  Fault_Timing timing_;
  std::string road_;
  std::function<Job_Start(const std::string &)> starter_;
  bool struck_ = false;
  bool agent_killed_ = false;
  bool simulator_stopped_ = false;
  bool simulator_killed_ = false;
  pid_t simulator_pid_ = -1;
  int64_t calls_after_ = 0;
  std::chrono::steady_clock::time_point next_look_{};
  std::chrono::steady_clock::time_point resume_at_{};
  std::chrono::steady_clock::time_point reconnect_at_{};
  std::string component_; // the first run's
  Job_Start second_;
  std::string note_;
  std::string failure_;
};

#endif
