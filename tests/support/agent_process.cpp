/*
 * Keeps one agent program running as a child for as long as a test needs it. start() writes the
 * agent's "host.conf", forks with standard output on a pipe, and returns true only after reading
 * the ready line. stop() ends and reaps the child and keeps its exit code; the destructor and a
 * failed start go through it too.
 */
#include "support/agent_process.h"

#include "support/backup_server_process.h"
#include "support/child_process.h"
#include "support/test_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

Agent_Process::Agent_Process(const Backup_Server_Process &server, std::string host_uuid, std::string conf_path,
                             std::string component)
  : server_(server), host_uuid_(std::move(host_uuid)), conf_path_(std::move(conf_path)),
    component_(std::move(component))
{
}

Agent_Process::~Agent_Process()
{
  stop();
}

bool Agent_Process::start()
{
  std::string const conf_dir = server_.root() + "/etc/opt/quorvan/kestrum3/" + component_;
  std::string const mk = "mkdir -p '" + conf_dir + "'";
  if (std::system(mk.c_str()) != 0)
  {
    last_error_ = "cannot make " + conf_dir;
    return false;
  }
  // A key set through access_key() replaces the server's key for this host, which lets a test
  // present a different one.
  write_secret_file(conf_dir + "/host.conf", "uuid=" + host_uuid_ + "\naccess_key=" +
                                               (access_key_.empty() ? server_.host_key(host_uuid_) : access_key_) +
                                               "\n");
  if (host_conf_mode_ != 0600)
    ::chmod((conf_dir + "/host.conf").c_str(), host_conf_mode_);
  int out[2];
  if (pipe(out) != 0)
  {
    last_error_ = "pipe failed";
    return false;
  }
  std::string const binary = std::string(TEST_BINARY_DIR) + "/bin/kestrum-agent";
  std::string const url = server_.url();
  std::string const poll = std::to_string(poll_seconds_);
  // Taken before the fork, because getpid() in the child would give the child's own id.
  pid_t const parent = getpid();
  pid_ = fork();
  if (pid_ == 0)
  {
    become_test_child(parent);
    setenv("KESTRUM_INSTALL_ROOT", server_.root().c_str(), 1);
    setenv("COMPONENT", component_.c_str(), 1);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<const char *> args = {binary.c_str(), "-f", conf_path_.c_str(), "-s", url.c_str(),
                                      "-p", poll.c_str(), "-w", "4", "-n", component_.c_str(), nullptr};
    execv(binary.c_str(), const_cast<char *const *>(args.data()));
    _exit(127);
  }
  // While the parent held this write end, the pipe could not reach end of file if the agent died
  // before printing anything.
  close(out[1]);
  if (pid_ < 0)
  {
    close(out[0]);
    last_error_ = "fork failed";
    return false;
  }
  std::string const line = read_first_line(out[0]);
  if (line != "agent ready\n")
  {
    last_error_ = std::string("the agent did not start: ") + line;
    // Reaps the child, so exit_code() can tell the reason, such as 127 when the program could not
    // be executed.
    stop();
    return false;
  }
  return true;
}

int Agent_Process::stop()
{
  // Makes repeated calls harmless, and keeps -1 away from kill(), where it would signal every
  // process the user may signal.
  if (pid_ <= 0)
    return exit_code_;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}
