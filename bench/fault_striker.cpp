/*
 * Waits for a chosen moment in a running job, disturbs the job once there, and puts the site back
 * afterwards. The caller runs arm(), before_start(), the job's start, started(), then look() again
 * and again, tick() while a second job outlives the first, and undo() at the end. arm() sets up a
 * hold or a slowdown that widens the moment, and look() polls for it and strikes when it is seen.
 * Flags and deadlines set by the strike tell tick() and undo() what is still to be reversed. Roads
 * other than the backup take separate branches for arming, polling and releasing.
 */
#include "fault_striker.h"

#include "fault_processes.h"

#include "support/vcsim_extension_controls.h"

#include "support/test_files.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace
{
  // The same name is held, counted and released, so arm(), point_reached() and undo() agree on it.
  const char SNAPSHOT_METHOD[] = "CreateSnapshot_Task";
  // A partial upload at least this big is a disk image on its way, not a
  // configuration file.
  const uint64_t IMAGE_UNDER_WAY = 1 << 20;
  // What the agent prints once it has read its job definition.
  const char DEFINITION_READ[] = "Getting list of backup VMs";
  // The mount's export: the server holds its answer at the mount's early
  // point, before the datastore is added.
  const char EXPORT_PATH[] = "/q4/r/v2/nfs/exports";
  // The VDDK stand-in's writes are slowed this much on the mid-copy point
  // of a restore, so that a disk is being written when the fault strikes.
  const char WRITE_DELAY[] = "kestrum.writeDelayMs = 150";

  using Clock = std::chrono::steady_clock;

  // A default time point means nothing is scheduled, so a deadline that was never set, or was
  // cleared, is never due.
  bool due(Clock::time_point at)
  {
    return at != Clock::time_point() && Clock::now() >= at;
  }
}

// These strings are the keys that describe(), arm() and strike() compare against, so a new fault
// needs its branches there as well. The returned reference stays valid because the list is a
// function static.
const std::vector<std::string> &Fault_Striker::faults()
{
  static const std::vector<std::string> all = {"agent-kill", "servant-kill", "server-kill", "sim-stop",
                                               "sim-kill",   "net-cut",      "pool-full",   "two-runs"};
  return all;
}

const std::vector<std::string> &Fault_Striker::points()
{
  static const std::vector<std::string> all = {"early", "mid-copy", "commit"};
  return all;
}

// A name without a sentence of its own comes back unchanged.
std::string Fault_Striker::describe(const std::string &fault)
{
  if (fault == "agent-kill")
    return "the agent running the job gets SIGKILL";
  if (fault == "servant-kill")
    return "every process below the agent (its servants) gets SIGKILL";
  if (fault == "server-kill")
    return "the backup server gets SIGKILL and is started again on its port and root";
  if (fault == "sim-stop")
    return "the simulator (vCenter) gets SIGSTOP, and SIGCONT a while later";
  if (fault == "sim-kill")
    return "the simulator gets SIGKILL; started again (a new inventory) after the run";
  if (fault == "net-cut")
    return "the relay in front of the server is dropped (connections closed, new ones refused), "
           "and made again a while later";
  if (fault == "pool-full")
    return "the pool's tmpfs is filled to the last byte; emptied after the run";
  if (fault == "two-runs")
    return "a second job of the same machine starts on the same agent host (early: both start together)";
  return fault;
}

const std::vector<std::string> &Fault_Striker::roads()
{
  static const std::vector<std::string> all = {"backup", "restore", "in-place", "rollback", "mount"};
  return all;
}

// A road not named here gets the backup's text.
std::string Fault_Striker::road_points(const std::string &road)
{
  if (road == "restore")
    return "early = the new machine's creation task is held (no data moved); mid-copy = a disk of it is being\n"
           "  written; commit = its power-on task, the last step, is held";
  if (road == "in-place" || road == "rollback")
    return "early = the machine's power-off task is held (nothing written); mid-copy = one of its disks is being\n"
           "  written; commit = its power-on task, the last step, is held";
  if (road == "mount")
    return "early = the server holds its answer to the NFS export (no datastore added yet); mid-copy = the new\n"
           "  machine's creation task is held; commit = its power-on task, before the record is kept, is held";
  return "early = the backup snapshot is being taken (no data moved); mid-copy = a disk image is being\n"
         "  uploaded; commit = the server has stored the set and holds its answer";
}

// The site is held by reference and must outlive the striker. The default starter captures this,
// so a copied or moved striker would still start jobs through the old object.
Fault_Striker::Fault_Striker(Fault_Site &site, std::string fault, std::string point, Fault_Timing timing,
                             std::string road, std::function<Job_Start(const std::string &)> starter)
  : site_(site), fault_(std::move(fault)), point_(std::move(point)), timing_(timing), road_(std::move(road)),
    starter_(std::move(starter))
{
  if (!starter_)
    starter_ = [this](const std::string &component) { return site_.start_backup(component); };
}

// Means something only off the backup road, where its callers use it. Empty in two cases: the
// mount's early point, watched through the server's calls, and the mid-copy of restore, in-place
// and rollback, watched through the writer's marker. arm_road(), road_point_reached() and undo()
// each branch on that emptiness and must keep the same split.
std::string Fault_Striker::held_task() const
{
  if (point_ == "commit")
    return "PowerOnVM_Task";
  if (road_ == "restore" && point_ == "early")
    return "CreateVM_Task";
  if ((road_ == "in-place" || road_ == "rollback") && point_ == "early")
    return "PowerOffVM_Task";
  if (road_ == "mount" && point_ == "mid-copy")
    return "CreateVM_Task";
  return std::string();
}

std::string Fault_Striker::writer_marker() const
{
  return site_.work_dir() + "/writer.pid";
}

bool Fault_Striker::arm_road()
{
  simulator_pid_ = site_.simulator_pid();
  // Both jobs are started by started() with no point to wait for, so no hold is set.
  if (fault_ == "two-runs" && point_ == "early")
    return true;
  std::string const task = held_task();
  // The counts are reset before the hold, so that a count above zero later means this run asked
  // for the task. The hold has a floor: a setting of 1000 ms gives 3000, one of 5000 stays 5000.
  if (!task.empty())
  {
    // Long enough for a slow strike to land while the task is held.
    if (!site_.sim().reset_call_counts() ||
        !vcsim_controls::hold_tasks(site_.sim(), task, 1, std::max(timing_.snapshot_hold_ms, 3000)))
      return failure_ = "the simulator does not hold " + task, false;
  }
  else if (road_ == "mount")
  {
    // Called for its side effect: it moves calls_after_ past the calls already recorded, so an
    // earlier export does not count as this run's.
    site_.calls_since("POST", EXPORT_PATH, calls_after_);
    if (!site_.hold_answers(EXPORT_PATH, timing_.commit_hold_ms))
      return failure_ = "the server does not hold answers", false;
  }
  else
  {
    // A marker left by an earlier run in the same directory would make the point look reached at
    // once.
    std::remove(writer_marker().c_str());
    if (!site_.vddk_knobs({WRITE_DELAY, "kestrum.writeMarker = " + writer_marker()}))
      return failure_ = "the VDDK stand-in takes no knobs", false;
  }
  return true;
}

bool Fault_Striker::road_point_reached()
{
  if (Clock::now() < next_look_)
    return false;
  next_look_ = Clock::now() + std::chrono::milliseconds(50);
  // At most one look per 50 ms gets here, which also spares the marker file from being read on
  // every call.
  std::string const task = held_task();
  if (!task.empty())
    return site_.sim().call_count(task) > 0;
  if (road_ == "mount")
    return site_.calls_since("POST", EXPORT_PATH, calls_after_) > 0;
  return !read_file(writer_marker()).empty();
}

// Needs component_, which started() sets. With the default starter an empty one would make a new
// component, and the two jobs would no longer share run-time files.
Job_Start Fault_Striker::start_second()
{
  return starter_(component_);
}

void Fault_Striker::add_note(const std::string &text)
{
  note_ += (note_.empty() ? "" : "; ") + text;
}

// The backup's mid-copy needs no preparation, as it is recognised by the size of a partial upload
// in the pool. On failure the comma expression stores the reason and then yields false.
bool Fault_Striker::arm()
{
  if (road_ != "backup")
    return arm_road();
  // Two runs at the early point start together: nothing to wait for.
  if (point_ == "early" && fault_ != "two-runs")
  {
    if (!site_.sim().reset_call_counts() ||
        !vcsim_controls::hold_tasks(site_.sim(), SNAPSHOT_METHOD, 1, timing_.snapshot_hold_ms))
      return failure_ = "the simulator does not hold snapshot tasks", false;
  }
  else if (point_ == "commit")
  {
    site_.calls_since("POST", Fault_Site::COMMIT_PATH, calls_after_);
    if (!site_.hold_answers(Fault_Site::COMMIT_PATH, timing_.commit_hold_ms))
      return failure_ = "the server does not hold answers", false;
  }
  // Taken before the run, so the strike can signal the simulator without looking it up.
  simulator_pid_ = site_.simulator_pid();
  return true;
}

// Delays the caller by less than a second. A negative latency means there is no measurement to aim
// with, and the start is not shifted.
void Fault_Striker::before_start(double servant_latency)
{
  if (fault_ != "two-runs" || point_ != "early" || servant_latency < 0)
    return;
  // The servants stamp their runs to the second: the first's servant then
  // starts a twentieth into a second, the second's a moment later.
  double const now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double const at = now + servant_latency;
  // With now at 100.30 and a latency of 0.40 the servant would start at 100.70: 0.05 - 0.70 is
  // -0.65, plus 1 gives a wait of 0.35, and the servant starts at 101.05.
  double wait = 0.05 - (at - static_cast<double>(static_cast<long long>(at)));
  if (wait < 0)
    wait += 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void Fault_Striker::started(const Job_Start &first)
{
  // Recorded before the early return, because a two-runs strike at a later point needs it too.
  component_ = first.agent->component();
  if (fault_ != "two-runs" || point_ != "early")
    return;
  if (road_ != "backup")
  {
    // Both jobs of the road start together.
    second_ = start_second();
    // Marks the fault as done, otherwise look() would reach the point and start another job.
    struck_ = true;
    return;
  }
  // Two runs that start in the same second, the harshest overlap; the
  // second once the first has read its definition, which the second's
  // replaces in the component's configuration.
  auto const deadline = Clock::now() + std::chrono::seconds(5);
  // After five seconds without the line the second job is started anyway.
  while (Clock::now() < deadline && read_file(first.output_path).find(DEFINITION_READ) == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  second_ = start_second();
  struck_ = true;
}

// True once the run is at the armed point. At commit the query also advances calls_after_, so a
// call is reported once; look() stops asking after the first hit.
bool Fault_Striker::point_reached()
{
  if (road_ != "backup")
    return road_point_reached();
  // The simulator's and the server's controls are asked a few times a
  // second; the pool is looked at every time.
  if (point_ != "mid-copy")
  {
    if (Clock::now() < next_look_)
      return false;
    next_look_ = Clock::now() + std::chrono::milliseconds(50);
  }
  if (point_ == "early")
    return site_.sim().call_count(SNAPSHOT_METHOD) > 0;
  if (point_ == "commit")
    return site_.calls_since("POST", Fault_Site::COMMIT_PATH, calls_after_) > 0;
  for (const Pool_File &file : site_.pool_files())
    if (file.path.find(".upload-") != std::string::npos && file.bytes >= IMAGE_UNDER_WAY)
      return true;
  return false;
}

// struck_ is set before the strike, so a fault is tried once even when it fails, and the note then
// tells why. tick() runs on every look, since a stop or a cut has to end while the job is still
// going on.
void Fault_Striker::look(pid_t agent)
{
  if (!struck_ && point_reached())
  {
    struck_ = true;
    strike(agent);
    // Later commits (the next run's, a second run's) are not held.
    if (point_ == "commit" && fault_ != "server-kill" && road_ == "backup")
      site_.hold_answers(Fault_Site::COMMIT_PATH, 0);
  }
  tick();
}

// Faults that last only set a deadline here and return, so the run stays watched meanwhile. Both
// simulator faults require a positive pid, because kill() with 0 or -1 would signal a whole group
// of processes; without one they end in the last branch.
void Fault_Striker::strike(pid_t agent)
{
  if (fault_ == "agent-kill")
  {
    agent_killed_ = ::kill(agent, SIGKILL) == 0;
  }
  else if (fault_ == "servant-kill")
  {
    int const killed = fault_processes::signal_all(fault_processes::descendants(agent), SIGKILL);
    // Zero is a valid outcome: the fault counts as struck, and the note tells that it hit nothing.
    add_note(killed == 0 ? "no servant was running" : std::to_string(killed) + " servant processes killed");
  }
  else if (fault_ == "server-kill")
  {
    if (!site_.kill_and_restart_server())
      add_note("the server did not start again: " + site_.server().last_error());
  }
  else if (fault_ == "sim-stop" && simulator_pid_ > 0)
  {
    simulator_stopped_ = ::kill(simulator_pid_, SIGSTOP) == 0;
    resume_at_ = Clock::now() + std::chrono::seconds(timing_.stop_seconds);
  }
  else if (fault_ == "sim-kill" && simulator_pid_ > 0)
  {
    simulator_killed_ = ::kill(simulator_pid_, SIGKILL) == 0;
  }
  else if (fault_ == "net-cut")
  {
    site_.cut_network();
    reconnect_at_ = Clock::now() + std::chrono::seconds(timing_.cut_seconds);
  }
  else if (fault_ == "pool-full")
  {
    if (!site_.fill_pool())
      add_note("the pool could not be filled");
  }
  else if (fault_ == "two-runs")
  {
    second_ = start_second();
  }
  else
  {
    add_note("no simulator process found");
  }
}

// Ends a stop or a cut whose time is up. Each look calls it, and the caller does so directly once
// the first run is over.
void Fault_Striker::tick()
{
  if (simulator_stopped_ && due(resume_at_))
  {
    ::kill(simulator_pid_, SIGCONT);
    simulator_stopped_ = false;
    add_note("simulator continued after " + std::to_string(timing_.stop_seconds) + " s");
  }
  if (site_.network_cut() && due(reconnect_at_))
  {
    if (site_.restore_network())
      add_note("network back after " + std::to_string(timing_.cut_seconds) + " s");
    // Cleared whether or not the relay came back, so there is one timed attempt; undo() tries
    // again if the network is still cut.
    reconnect_at_ = Clock::time_point();
  }
}

// A stopped simulator is continued first, since it could not answer the requests below that end
// its holds.
void Fault_Striker::undo()
{
  if (simulator_stopped_)
  {
    ::kill(simulator_pid_, SIGCONT);
    simulator_stopped_ = false;
    add_note("simulator continued after the run");
  }
  if (site_.network_cut())
  {
    if (site_.restore_network())
      add_note("network back after the run");
    else
      add_note("the network could not be restored: " + site_.failure());
  }
  if (fault_ == "pool-full")
    site_.empty_pool_filler();
  if (road_ != "backup")
  {
    // A killed simulator is not asked to end its hold, as no process is there to take the request.
    if (!held_task().empty() && !simulator_killed_)
      vcsim_controls::hold_tasks(site_.sim(), held_task(), 0, 0);
    if (road_ == "mount" && point_ == "early")
      site_.hold_answers(EXPORT_PATH, 0);
    // The mid-copy of the roads that write disks: an empty list drops the write delay and the
    // marker.
    if (held_task().empty() && road_ != "mount")
      site_.vddk_knobs({});
  }
  else
  {
    if (point_ == "commit")
      site_.hold_answers(Fault_Site::COMMIT_PATH, 0);
    if (point_ == "early" && fault_ != "two-runs" && !simulator_killed_)
      vcsim_controls::hold_tasks(site_.sim(), SNAPSHOT_METHOD, 0, 0);
  }
  // Last, and only after a kill that was delivered. The new simulator has a new inventory, so the
  // machine is made again.
  if (simulator_killed_ && !site_.restart_simulator())
    add_note("the simulator could not be started again: " + site_.failure());
}
