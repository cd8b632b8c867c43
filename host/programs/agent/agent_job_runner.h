#ifndef AGENT_AGENT_JOB_RUNNER_H
#define AGENT_AGENT_JOB_RUNNER_H

#include "agent_factories.h"

#include <signal.h>

#include <string>

// Runs one job definition as the agent runs its jobs: the definition file
// is read with the YAJL parsers that the module's parser creators make for
// its type, the module's job creator makes the job, the job runs on its own
// thread, and its progress is shown until it ends. A stop signal cancels the
// job, which then ends as it does when cancelled.
class Agent_Job_Runner
{
public:
  enum Result
  {
    JOB_SUCCEEDED = 0,
    JOB_FAILED = 1,
    JOB_BAD_DEFINITION = 6,
    JOB_NOT_MADE = 7
  };

  explicit Agent_Job_Runner(const Agent_Factories &factories) : factories_(factories) {}

  // stop_signals: the signals (blocked in every thread) that cancel the job;
  // action_options_path: a file holding the run's action options as a JSON
  // object (empty: none).
  Result run(const std::string &definition_path, const std::string &action_options_path,
             const sigset_t &stop_signals);

private:
  const Agent_Factories &factories_;
};

#endif
