/*
 * Runs the backup server program as a child process and speaks HTTP to it for the tests. start()
 * rebuilds the install root from nothing, writes the access key, has the password key made and
 * hands over to launch(), which forks the server and learns its port from the first line it
 * prints. restart() goes through stop() and launch() only, so what the root holds survives.
 * add_resource() and set_fault() build a JSON body and send it with request(), which needs the
 * port launch() stored. stop() reaps the server and then waits for the ganesha processes noted
 * under the root, so that the destructor removes a tree nobody writes to.
 */
#include "support/backup_server_process.h"

#include "support/child_process.h"
#include "support/test_files.h"

#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "runtime/password_cipher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

namespace
{
  // Tells apart the roots of several servers in one test process; the pid in the name tells apart
  // the processes.
  std::atomic<int> instances(0);

  // The ganesha processes the server started, by their pid files in its
  // NFS state directories.
  std::vector<pid_t> ganesha_pids(const std::string &root)
  {
    std::vector<pid_t> pids;
    std::error_code ec;
    std::filesystem::path const states = root + "/var/opt/quorvan/kestrum3/backupd/nfs";
    // A missing directory sets ec, so a server that never started a ganesha gives an empty list
    // instead of an exception.
    for (std::filesystem::directory_iterator it(states, ec), end; !ec && it != end; it.increment(ec))
    {
      long pid = 0;
      std::ifstream in(it->path() / "ganesha.pid");
      // Numbers below 2 are dropped because the result is passed to kill(), where 0 and negative
      // values address whole groups of processes and 1 is init.
      if (in >> pid && pid > 1)
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
  }

  // Whether the process is still a ganesha that has not ended (a zombie
  // has, and its number may be someone else's by now).
  bool ganesha_runs(pid_t pid)
  {
    // For a process that is gone the file does not open, text stays empty and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter stands two places after the last ')'. In "812 (ganesha.nfsd) S 1" that
    // bracket is at 17 and the 'S' at 19. Searching from the end keeps a ')' inside a process name
    // from being taken for it.
    size_t const name_end = text.rfind(')');
    return text.find("(ganesha.nfsd)") != std::string::npos && name_end != std::string::npos &&
           name_end + 2 < text.size() && text[name_end + 2] != 'Z';
  }

  // ganesha ends after the server (it is told when the server's thread that
  // started it goes) and writes its log and state until it does: the root
  // is removed only once it is gone.
  void wait_for_ganesha_end(const std::vector<pid_t> &pids)
  {
    for (pid_t pid : pids)
    {
      // Polls for about 15 seconds per process; waitpid() is no help, since these are children of
      // the server and not of this process.
      for (int i = 0; i < 150 && ganesha_runs(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ganesha_runs(pid))
      {
        std::fprintf(stderr, "ganesha %d did not end with its server: killed\n", static_cast<int>(pid));
        kill(pid, SIGKILL);
        // SIGKILL takes effect some time after kill() returns, so this allows about 5 more
        // seconds.
        for (int i = 0; i < 50 && ganesha_runs(pid); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}

Backup_Server_Process::Backup_Server_Process(bool allow_faults) : allow_faults_(allow_faults)
{
  root_ = std::string(TEST_BINARY_DIR) + "/backupd_root/" + std::to_string(getpid()) + "_" +
          std::to_string(instances++);
  access_key_ = "test-access-key-" + std::to_string(getpid());
}

Backup_Server_Process::~Backup_Server_Process()
{
  // Must come before the removal, or the server could still write into the tree while it is being
  // deleted.
  stop();
  std::string const rm = "rm -rf '" + root_ + "'";
  if (std::system(rm.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", root_.c_str());
}

std::string Backup_Server_Process::url() const
{
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Backup_Server_Process::access_key_file() const
{
  return root_ + "/etc/opt/quorvan/kestrum3/backupd/access_keys";
}

std::string Backup_Server_Process::database() const
{
  return root_ + "/var/opt/quorvan/kestrum3/backupd/backupd.db";
}

std::string Backup_Server_Process::host_key(const std::string &host_uuid) const
{
  std::string const key = access_key_ + "-host-" + host_uuid;
  std::string const line = key + " " + host_uuid;
  std::ifstream in(access_key_file());
  // Whole lines are compared, so a repeated call for a host finds its earlier entry and returns
  // without adding a second one.
  for (std::string known; std::getline(in, known);)
    if (known == line)
      return key;
  write_secret_file(access_key_file(), line + "\n", true);
  return key;
}

bool Backup_Server_Process::start()
{
  std::string const keys_dir = root_ + "/etc/opt/quorvan/kestrum3/backupd";
  // Clears the root first, because an earlier run with the same pid may have left one of the same
  // name.
  std::string const mk = "rm -rf '" + root_ + "' && mkdir -p '" + keys_dir + "'";
  if (std::system(mk.c_str()) != 0)
  {
    last_error_ = "cannot make " + root_;
    return false;
  }
  if (!write_secret_file(keys_dir + "/access_keys", access_key_ + "\n"))
  {
    last_error_ = "cannot write the access keys";
    return false;
  }
  // Set before the key is made and before launch() forks: execv() passes the environment on, so
  // the server sees the same root as this process.
  setenv("KESTRUM_INSTALL_ROOT", root_.c_str(), 1);
  if (!create_password_key())
  {
    last_error_ = "cannot create the password key";
    return false;
  }
  return launch();
}

bool Backup_Server_Process::restart()
{
  stop();
  // Set again because another instance may have pointed the variable at its own root since
  // start().
  setenv("KESTRUM_INSTALL_ROOT", root_.c_str(), 1);
  return launch();
}

bool Backup_Server_Process::launch()
{
  int out[2];
  if (pipe(out) != 0)
  {
    last_error_ = "pipe failed";
    return false;
  }
  std::string const binary =
    program_.empty() ? std::string(TEST_BINARY_DIR) + "/bin/kestrum-backup-server" : program_;
  // Taken before the fork so that the child can compare it with getppid() and notice a parent that
  // has already died.
  pid_t const parent = getpid();
  pid_ = fork();
  if (pid_ == 0)
  {
    become_test_child(parent);
    // The server's standard output becomes the pipe. With both original descriptors closed,
    // descriptor 1 is what keeps the write end open in the child.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Port 0 leaves the choice to the kernel. The array holds bare pointers into binary and
    // arguments_, which stay unchanged until execv().
    std::vector<const char *> args = {binary.c_str(), "--port", "0"};
    if (allow_faults_)
      args.push_back("--allow-faults");
    for (const std::string &arg : arguments_)
      args.push_back(arg.c_str());
    args.push_back(nullptr);
    execv(binary.c_str(), const_cast<char *const *>(args.data()));
    // Reached only if execv() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the parent; the parent then reads an empty line and reports that the server did not
    // start.
    _exit(127);
  }
  // Has to happen before the read below: while the parent holds a write end itself, a server that
  // dies silently would never produce end of file.
  close(out[1]);
  if (pid_ < 0)
  {
    close(out[0]);
    last_error_ = "fork failed";
    return false;
  }
  // The first line says where it listens; the pipe closes if it gave up.
  std::string const line = read_first_line(out[0]);
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port) != 1 || port == 0)
  {
    last_error_ = std::string("the server did not start: ") + line;
    // Reaps the child even if it has already exited, and records its exit code.
    stop();
    return false;
  }
  port_ = static_cast<int>(port);
  return true;
}

void Backup_Server_Process::stop()
{
  // Makes a second call harmless, and keeps kill() from being given -1, which would signal every
  // process this user may reach.
  if (pid_ <= 0)
    return;
  // Collected before the signal, so the list does not depend on which pid files the shutdown
  // leaves behind.
  std::vector<pid_t> const ganeshas = ganesha_pids(root_);
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A server that ends itself with status 0 gives 0; one ended by SIGTERM (15) gives 143.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  wait_for_ganesha_end(ganeshas);
}

int Backup_Server_Process::request(const char *method, const std::string &path, const json_spirit::Value *body,
                                   json_spirit::Value *answer)
{
  HTTP_Session_var session =
    HTTP_Session_Factory::create("127.0.0.1", static_cast<uint16_t>(port_), false, nullptr, 1, nullptr, false, 10, 30, 30, 0);
  // 0 is no HTTP status, so callers that compare with 201 or 204 see a failure.
  if (!session)
    return 0;
  JSON_RESTful_Client client(false);
  client.streaming(false);
  client.reset(session);
  client.set_header(HTTP_HEAD_X_ACCESS_KEY, access_key_.c_str());
  HTTP_Request http_request(http_method_id(method), path.c_str());
  CGI_Response response;
  client.send(http_request, body, response, answer);
  return response.status();
}

std::string Backup_Server_Process::add_resource(const std::string &uuid, const std::string &address, int port,
                                                const std::string &username, const std::string &password, bool ssl,
                                                const std::vector<std::string> &flags)
{
  json_spirit::Object body;
  body["uuid"] = json_spirit::Value(uuid);
  body["address"] = json_spirit::Value(address);
  body["port"] = json_spirit::Value(port);
  body["username"] = json_spirit::Value(username);
  body["password"] = json_spirit::Value(password);
  body["ssl"] = json_spirit::Value(ssl);
  json_spirit::Array flag_values;
  for (const std::string &flag : flags)
    flag_values.push_back(json_spirit::Value(flag));
  body["flags"] = json_spirit::Value(flag_values);
  json_spirit::Value const value(body);
  json_spirit::Value answer;
  // The type is checked before get_obj() is used below; a 201 without a JSON object counts as a
  // failure too.
  if (request("POST", "/q4/r/v2/resources", &value, &answer) != 201 || answer.type() != json_spirit::obj_type)
    return std::string();
  return answer.get_obj().at("uuid").get_str();
}

bool Backup_Server_Process::set_fault(const std::string &path, int status, const std::string &body, bool handled,
                                      const std::string &method)
{
  json_spirit::Object fault;
  // An empty method is left out of the request rather than sent as an empty string.
  if (!method.empty())
    fault["method"] = json_spirit::Value(method);
  fault["path"] = json_spirit::Value(path);
  fault["status"] = json_spirit::Value(status);
  fault["body"] = json_spirit::Value(body);
  if (handled)
    fault["handled"] = json_spirit::Value(true);
  json_spirit::Value const value(fault);
  // 204 carries no body, hence no answer to receive.
  return request("POST", "/q4/test/faults", &value, nullptr) == 204;
}
