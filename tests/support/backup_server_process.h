#ifndef TESTS_SUPPORT_BACKUP_SERVER_PROCESS_H
#define TESTS_SUPPORT_BACKUP_SERVER_PROCESS_H

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The backup server stand-in (host/programs/backup_server) as a child process
// on a loopback port of its own choosing, with an install root of its own
// under the build tree. start() points this process at the same root
// (KESTRUM_INSTALL_ROOT), so both share the installation's password key, and
// ends the server when this process dies.
class Backup_Server_Process
{
public:
  // allow_faults: the server takes canned answers (set_fault).
  explicit Backup_Server_Process(bool allow_faults = true);
  ~Backup_Server_Process();
  Backup_Server_Process(const Backup_Server_Process &) = delete;
  Backup_Server_Process &operator=(const Backup_Server_Process &) = delete;

  // Another build of the server program (an older one, beside which a
  // benchmark runs this one), before start().
  void program(const std::string &path) { program_ = path; }
  // Arguments added to the server's command line (its limits), before
  // start().
  void arguments(const std::vector<std::string> &extra) { arguments_ = extra; }
  // Creates the root, the password key and an access key, starts the server
  // and waits for its "listening" line. False with last_error().
  bool start();
  // Stops the server and starts it again on the same root: its records,
  // keys and files stay.
  bool restart();
  // SIGTERM, then waits for it.
  void stop();
  // How the server ended: its exit code, 128 + the signal that ended it,
  // -1 while it was not stopped.
  int exit_code() const { return exit_code_; }
  const std::string &last_error() const { return last_error_; }

  int port() const { return port_; }
  // The server's process id, -1 when it does not run.
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The key of the server's own clients (servants, management): good on
  // every path, but it keeps no agent's channel.
  const std::string &access_key() const { return access_key_; }
  // The access key of a host, bound to its uuid in the server's key file
  // (added there on the first call): the key its agent keeps its channel
  // with.
  std::string host_key(const std::string &host_uuid) const;
  const std::string &root() const { return root_; }
  std::string access_key_file() const;
  std::string database() const;

  // Stores a resource through the server's REST path; its uuid, or "" on
  // failure.
  std::string add_resource(const std::string &uuid, const std::string &address, int port,
                           const std::string &username, const std::string &password, bool ssl,
                           const std::vector<std::string> &flags = {});
  // Makes the server answer path with status and body until cleared (status 0).
  // handled: the server does the work first and only the answer is replaced,
  // as when the answer is lost.
  // method: only requests of that method get the answer; "" every one.
  bool set_fault(const std::string &path, int status, const std::string &body, bool handled = false,
                 const std::string &method = std::string());
  // One request as a client would send it, with the access key; the status,
  // or 0 when no answer came. answer receives the body's JSON when it has any.
  int request(const char *method, const std::string &path, const json_spirit::Value *body,
              json_spirit::Value *answer);

private:
  // Starts the program on the root as it is.
  bool launch();

  bool allow_faults_;
  std::vector<std::string> arguments_;
  std::string program_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int port_ = 0;
  std::string root_;
  std::string access_key_;
  std::string last_error_;
};

#endif
