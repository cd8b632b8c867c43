#ifndef AGENT_AGENT_OPTIONS_H
#define AGENT_AGENT_OPTIONS_H

#include <string>

// The agent's command line:
//   kestrum-agent -f <svc.conf> -s <backup server URL> [-c <CA file>] [-w <workers>]
//                 [-p <poll seconds>] [-n <name>] [-j <job definition>]
//                 [-o <action options>]
struct Agent_Options
{
  std::string conf_path;
  std::string server_url; // "http://host:port" or "https://host:port"
  std::string ca_file;    // for https; the installation's when empty
  int workers = 4;        // requests served at the same time
  int poll_seconds = 20;  // how long one poll of the channel waits at the server
  std::string name = "agent";
  // With a definition (--run-job) the agent runs that job, shows its
  // progress and exits with its result instead of serving until stopped.
  std::string job_path;
  // The run's action options (a JSON object, such as {"retry_entries": [...]}
  // of a retry run), from a file; none when empty.
  std::string action_options_path;

  // False, with a usage line logged, for a missing or malformed option.
  bool parse(int argc, char *argv[]);
};

#endif
