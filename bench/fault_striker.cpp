#include "fault_striker.h"

#include "fault_processes.h"

#include "support/vcsim_extension_controls.h"

#include "support/test_files.h"

#include <signal.h>

#include <thread>

namespace
{
  const char SNAPSHOT_METHOD[] = "CreateSnapshot_Task";
  // A partial upload at least this big is a disk image on its way, not a
  // configuration file.
  const uint64_t IMAGE_UNDER_WAY = 1 << 20;
  // What the agent prints once it has read its job definition.
  const char DEFINITION_READ[] = "Getting list of backup VMs";

  using Clock = std::chrono::steady_clock;

  bool due(Clock::time_point at)
  {
    return at != Clock::time_point() && Clock::now() >= at;
  }
}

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

Fault_Striker::Fault_Striker(Fault_Site &site, std::string fault, std::string point, Fault_Timing timing)
  : site_(site), fault_(std::move(fault)), point_(std::move(point)), timing_(timing)
{
}

void Fault_Striker::add_note(const std::string &text)
{
  note_ += (note_.empty() ? "" : "; ") + text;
}

bool Fault_Striker::arm()
{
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
  simulator_pid_ = site_.simulator_pid();
  return true;
}

void Fault_Striker::before_start(double servant_latency)
{
  if (fault_ != "two-runs" || point_ != "early" || servant_latency < 0)
    return;
  // The servants stamp their runs to the second: the first's servant then
  // starts a twentieth into a second, the second's a moment later.
  double const now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double const at = now + servant_latency;
  double wait = 0.05 - (at - static_cast<double>(static_cast<long long>(at)));
  if (wait < 0)
    wait += 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void Fault_Striker::started(const Job_Start &first)
{
  component_ = first.agent->component();
  if (fault_ != "two-runs" || point_ != "early")
    return;
  // Two runs that start in the same second, the harshest overlap; the
  // second once the first has read its definition, which the second's
  // replaces in the component's configuration.
  auto const deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && read_file(first.output_path).find(DEFINITION_READ) == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  second_ = site_.start_backup(component_);
  struck_ = true;
}

bool Fault_Striker::point_reached()
{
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

void Fault_Striker::look(pid_t agent)
{
  if (!struck_ && point_reached())
  {
    struck_ = true;
    strike(agent);
    // Later commits (the next run's, a second run's) are not held.
    if (point_ == "commit" && fault_ != "server-kill")
      site_.hold_answers(Fault_Site::COMMIT_PATH, 0);
  }
  tick();
}

void Fault_Striker::strike(pid_t agent)
{
  if (fault_ == "agent-kill")
  {
    agent_killed_ = ::kill(agent, SIGKILL) == 0;
  }
  else if (fault_ == "servant-kill")
  {
    int const killed = fault_processes::signal_all(fault_processes::descendants(agent), SIGKILL);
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
    second_ = site_.start_backup(component_);
  }
  else
  {
    add_note("no simulator process found");
  }
}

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
    reconnect_at_ = Clock::time_point();
  }
}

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
  if (point_ == "commit")
    site_.hold_answers(Fault_Site::COMMIT_PATH, 0);
  if (point_ == "early" && fault_ != "two-runs" && !simulator_killed_)
    vcsim_controls::hold_tasks(site_.sim(), SNAPSHOT_METHOD, 0, 0);
  if (simulator_killed_ && !site_.restart_simulator())
    add_note("the simulator could not be started again: " + site_.failure());
}
