#ifndef TESTS_RANDOM_CHAIN_CHAIN_SITE_H
#define TESTS_RANDOM_CHAIN_CHAIN_SITE_H

// Everything one seed of the randomized chain runs against, new for each
// seed: the simulator, the backup server stand-in with its pool and the
// vCenter resource, the VDDK stand-in mapping the simulator's datastores,
// and the agent program running backup and restore jobs whose servants load
// the module, as the product runs them.

#include "support/agent_job_run.h"
#include "support/job_site.h"
#include "support/vddk_stand_in.h"

#include "json_spirit/json_spirit_value.h"

#include <memory>
#include <string>
#include <vector>

struct Job_Outcome
{
  int exit_code = -1;
  std::string output;
  bool timed_out = false;
  std::string logged; // the job's logged error lines (its event file)
  std::string events; // every line the run added to its event file
  // The lines of the output that tell why it failed, at most a dozen.
  std::string reasons() const;
};

class Chain_Site
{
public:
  static const char POOL[];

  // False with failure() naming the step. machines per host and datastores
  // below zero keep the simulator's defaults; tls as Job_Site::start.
  bool start(const std::string &work_dir, int machines = 1, int datastores = -1, bool tls = false);
  const std::string &failure() const { return failure_; }

  Job_Site &site() { return site_; }
  const Job_Site &site() const { return site_; }
  Vcsim_Process &sim() { return *site_.sim; }
  Backup_Server_Process &server() { return site_.server; }
  VDDK_Stand_In &vddk() { return *vddk_; }
  const std::string &work_dir() const { return work_dir_; }

  // A service line the agents of the backup and restore jobs add to their
  // own configuration from now on.
  void agent_service(const std::string &line);

  // A backup job of the subtype (1 full, 2 incremental, 3 cumulative, 6
  // merge) of the machine with these options; each run of one seed is a run
  // of the same job definition.
  Job_Outcome backup(const Site_Vm &vm, int subtype, const json_spirit::Object &options);
  // A restore job of that definition (its "uid" is filled in).
  Job_Outcome restore(json_spirit::Object definition);
  // The sets of the machine in the catalogue.
  json_spirit::Array sets_of(const std::string &instance_uuid);

private:
  std::string events_path(const Agent_Job_Run &agent, const std::string &uid) const;
  static std::string logged_errors(const std::string &path, uint64_t from);
  static std::string lines_from(const std::string &path, uint64_t from);

  Job_Site site_;
  std::unique_ptr<VDDK_Stand_In> vddk_;
  std::unique_ptr<Agent_Job_Run> backup_agent_;
  std::string backup_uid_;
  std::vector<std::string> agent_services_;
  std::string work_dir_;
  std::string failure_;
  int restores_ = 0;
};

#endif
