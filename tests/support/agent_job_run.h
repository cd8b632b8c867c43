#ifndef TESTS_SUPPORT_AGENT_JOB_RUN_H
#define TESTS_SUPPORT_AGENT_JOB_RUN_H

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <chrono>
#include <string>

class Backup_Server_Process;

// One job definition run by the agent program ("--run-job"), as the
// product's host runs a job: the module's job creator and restore parsers
// in its service configuration, a "host.conf" and the definition under the
// backup server stand-in's install root for the component given. What the
// agent prints goes to a file. The agent is killed when this process dies.
class Agent_Job_Run
{
public:
  Agent_Job_Run(const Backup_Server_Process &server, std::string agent_program, std::string module_library,
                std::string component);

  // Restore jobs start the real restore servant: the servant host as the
  // installation's starter, serving the module's restore handler.
  void serve_restores(const std::string &servant_host_program);
  // Where the agent's output goes; by default "agent.out" beside the
  // definition.
  void output_to(const std::string &path) { output_path_ = path; }
  void time_limit(std::chrono::seconds limit) { limit_ = limit; }

  // Starts the agent on the definition; its process id, -1 on failure.
  pid_t start(const json_spirit::Object &definition);
  // Waits for the agent started last; its exit code (-1 when it did not
  // exit normally), and what it printed. An agent still running at the time
  // limit is killed: timed_out() tells.
  int wait(pid_t pid, std::string &output);
  // start() and wait().
  int run(const json_spirit::Object &definition, std::string &output);
  bool timed_out() const { return timed_out_; }

private:
  std::string conf_dir() const;

  const Backup_Server_Process &server_;
  std::string agent_program_;
  std::string module_library_;
  std::string component_;
  std::string servant_host_program_;
  std::string output_path_;
  std::chrono::seconds limit_{std::chrono::minutes(4)};
  bool timed_out_ = false;
};

#endif
