#ifndef TESTS_SUPPORT_AGENT_PROCESS_H
#define TESTS_SUPPORT_AGENT_PROCESS_H

#include <sys/types.h>

#include <string>

class Backup_Server_Process;

// The agent host program (host/programs/agent) as a child process, with the
// service configuration given, keeping its channel at the backup server
// stand-in under host_uuid. Its "host.conf" is written under the server's
// install root for the component given (each agent of one test run takes a
// component of its own). The agent ends when this process dies.
class Agent_Process
{
public:
  Agent_Process(const Backup_Server_Process &server, std::string host_uuid, std::string conf_path,
                std::string component = "agent");
  ~Agent_Process();
  Agent_Process(const Agent_Process &) = delete;
  Agent_Process &operator=(const Agent_Process &) = delete;

  // Starts the agent and waits for its "agent ready" line. False with
  // last_error(); exit_code() then tells why when it ended.
  bool start();
  // The access key written into host.conf instead of the host's own
  // (Backup_Server_Process::host_key).
  void access_key(const std::string &key) { access_key_ = key; }
  // The mode host.conf is given (owner-only unless set).
  void host_conf_mode(mode_t mode) { host_conf_mode_ = mode; }
  // How long each of its polls waits at the server (2 s unless set).
  void poll_seconds(int seconds) { poll_seconds_ = seconds; }
  // SIGTERM, then waits for it; its exit code.
  int stop();
  pid_t pid() const { return pid_; }
  int exit_code() const { return exit_code_; }
  const std::string &last_error() const { return last_error_; }

private:
  const Backup_Server_Process &server_;
  std::string host_uuid_;
  std::string conf_path_;
  std::string component_;
  std::string access_key_;
  mode_t host_conf_mode_ = 0600;
  int poll_seconds_ = 2;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string last_error_;
};

#endif
