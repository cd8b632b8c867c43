#ifndef AGENT_AGENT_OPTIONS_H
#define AGENT_AGENT_OPTIONS_H

#include <string>

// The agent's command line:
//   kestrum-agent -f <svc.conf> -s <backup server URL> [-c <CA file>] [-w <workers>]
//                 [-p <poll seconds>] [-n <name>]
struct Agent_Options
{
  std::string conf_path;
  std::string server_url; // "http://host:port" or "https://host:port"
  std::string ca_file;    // for https; the installation's when empty
  int workers = 4;        // requests served at the same time
  int poll_seconds = 20;  // how long one poll of the channel waits at the server
  std::string name = "agent";

  // False, with a usage line logged, for a missing or malformed option.
  bool parse(int argc, char *argv[]);
};

#endif
