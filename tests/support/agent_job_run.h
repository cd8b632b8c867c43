#ifndef TESTS_SUPPORT_AGENT_JOB_RUN_H
#define TESTS_SUPPORT_AGENT_JOB_RUN_H

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

class Backup_Server_Process;

// One job definition run by the agent program ("--run-job"), as the
// product's host runs a job: the module's job creator and the job kind's
// option and source parsers in its service configuration, a "host.conf" and
// the definition under the backup server stand-in's install root for the
// component given (each run of one test process takes a component of its
// own). What the agent prints goes to a file. The agent is killed when this
// process dies.
class Agent_Job_Run
{
public:
  enum Job_Kind
  {
    BACKUP_JOB,
    RESTORE_JOB
  };

  Agent_Job_Run(const Backup_Server_Process &server, std::string agent_program, std::string module_library,
                std::string component, Job_Kind kind = RESTORE_JOB);

  // The service configuration of the servants the job starts (one line).
  void servant_service(const std::string &line) { servant_service_ = line; }
  // The real restore servant: the servant host as the installation's
  // starter, serving the module's restore handler.
  void serve_restores(const std::string &servant_host_program);
  // One more service line of the agent's own configuration (a JSON-RPC
  // handler its channel serves, as "vmware.mount.datastore").
  void extra_service(const std::string &line) { extra_services_ += line + "\n"; }
  // The host uuid of "host.conf"; a new one by default.
  void host_uuid(const std::string &uuid) { host_uuid_ = uuid; }
  // "--action-options" for the run (a retry run's "retry_entries"); none
  // when empty.
  void action_options(const json_spirit::Object &options) { action_options_ = options; }
  // Where the agent's output goes; by default "agent.out" in conf_dir().
  void output_to(const std::string &path) { output_path_ = path; }
  // Standard output only, not its log lines on standard error.
  void output_without_log() { with_log_ = false; }
  void time_limit(std::chrono::seconds limit) { limit_ = limit; }
  // The server's address the agent is given, when it is not the server's
  // own (a relay in front of it).
  void server_url(const std::string &url) { server_url_ = url; }

  // The component the run is installed as, and its configuration
  // directory, made on construction.
  const std::string &component() const { return component_; }
  const std::string &conf_dir() const { return conf_dir_; }

  // Starts the agent on the definition; its process id, -1 on failure.
  pid_t start(const json_spirit::Object &definition);
  // Waits for the agent; its exit code (-1 when it did not exit normally),
  // and what it printed. while_running, when given, is called with the pid
  // at each look while the agent runs. An agent still running at the time
  // limit is killed: timed_out() tells.
  int wait(pid_t pid, std::string &output, const std::function<void(pid_t)> &while_running = nullptr);
  // start() and wait().
  int run(const json_spirit::Object &definition, std::string &output,
          const std::function<void(pid_t)> &while_running = nullptr);
  bool timed_out() const { return timed_out_; }

private:
  void write_configuration(const std::string &conf) const;

  const Backup_Server_Process &server_;
  std::string agent_program_;
  std::string module_library_;
  std::string component_;
  Job_Kind kind_;
  std::string conf_dir_;
  std::string servant_service_;
  std::string extra_services_;
  std::string servant_host_program_;
  std::string host_uuid_;
  json_spirit::Object action_options_;
  std::string output_path_;
  std::string server_url_;
  bool with_log_ = true;
  std::chrono::seconds limit_{std::chrono::minutes(4)};
  bool timed_out_ = false;
};

#endif
