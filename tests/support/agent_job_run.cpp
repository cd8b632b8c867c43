/*
 * Installs a component's configuration under the server's install root, runs the agent program on
 * one job definition and collects its exit code and output. The setters only record choices;
 * start() writes them out as files, then forks and executes the agent. wait() polls the process
 * that start() returned until it ends or the time limit passes, then reads the output file. Set
 * everything before start(), since the running agent sees only what was written by then.
 */
#include "support/agent_job_run.h"

#include "support/backup_server_process.h"
#include "support/test_files.h"

#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
  // Two runs of one component (two jobs of one agent host) share its
  // configuration directory: a file is replaced whole, never seen half
  // written by the other run's agent or servants. A file that holds a key
  // is its owner's alone from the start.
  void replace_file(const std::string &path, const std::string &text, bool secret = false)
  {
    // The process id keeps temporary names apart between processes, the atomic counter between
    // calls and threads of one process.
    static std::atomic<unsigned> written(0);
    std::string const temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++written);
    if (secret)
      write_secret_file(temporary, text);
    else
      std::ofstream(temporary) << text;
    // The temporary lies beside its target because a rename replaces atomically only within one
    // filesystem. The unnamed stream above is destroyed at the end of its statement, so the text
    // is flushed before this point.
    std::filesystem::rename(temporary, path);
  }
}

// conf_dir_ is built from the members server_ and component_, as the component parameter has been
// moved from by then. Members initialise in declaration order, so conf_dir_ must stay declared
// after both. The server is held by reference and must outlive this object.
Agent_Job_Run::Agent_Job_Run(const Backup_Server_Process &server, std::string agent_program,
                             std::string module_library, std::string component, Job_Kind kind)
  : server_(server), agent_program_(std::move(agent_program)), module_library_(std::move(module_library)),
    component_(std::move(component)), kind_(kind),
    conf_dir_(server_.root() + "/etc/opt/quorvan/kestrum3/" + component_), host_uuid_(uuid_string())
{
  std::filesystem::create_directories(conf_dir_);
}

// Sets the same line as servant_service(), so the later of the two calls wins.
void Agent_Job_Run::serve_restores(const std::string &servant_host_program)
{
  servant_host_program_ = servant_host_program;
  servant_service_ = "dynamic vmware.restore JSON_RPC_Handler * " + module_library_ +
                     ":_make_VMware_Restore_Servant_Handler() \"\"";
}

void Agent_Job_Run::write_configuration(const std::string &conf) const
{
  if (!servant_service_.empty())
  {
    std::filesystem::create_directories(conf_dir_ + "/servant/vmware");
    replace_file(conf_dir_ + "/servant/vmware/svc.conf", servant_service_ + "\n");
  }
  if (!servant_host_program_.empty())
  {
    std::string const bin = server_.root() + "/opt/quorvan/kestrum3/bin";
    std::filesystem::create_directories(bin);
    // The error code is ignored since an earlier run may have made the link already; an existing
    // link is left as it is, even if it names another program.
    std::error_code ec;
    std::filesystem::create_symlink(servant_host_program_, bin + "/starter", ec);
  }
  // Picks the parser pair by name: a backup job gets "_make_VMware_Backup_Options_Parser_Creator"
  // and the matching source parser, a restore job the "Restore" ones.
  std::string const kind = kind_ == BACKUP_JOB ? "Backup" : "Restore";
  std::ostringstream services;
  services << "dynamic VMware_Job_Creator Job_Creator * " << module_library_ << ":_make_VMware_Job_Creator() active\n"
           << "dynamic VMware_" << kind << "_Options_Parser_Creator Object_Creator_T<YAJL_Handler> * "
           << module_library_ << ":_make_VMware_" << kind << "_Options_Parser_Creator() active\n"
           << "dynamic VMware_" << kind << "_Source_Parser_Creator Object_Creator_T<YAJL_Handler> * "
           << module_library_ << ":_make_VMware_" << kind << "_Source_Parser_Creator() active\n"
           << extra_services_;
  replace_file(conf, services.str());
  replace_file(conf_dir_ + "/host.conf", "uuid=" + host_uuid_ + "\naccess_key=" + server_.host_key(host_uuid_) + "\n",
               true);
}

pid_t Agent_Job_Run::start(const json_spirit::Object &definition)
{
  std::string const conf = conf_dir_ + "/agent.conf";
  write_configuration(conf);
  // Each run reads a definition of its own: another run of the component
  // may start before this one's agent has read it.
  static std::atomic<unsigned> runs(0);
  // The second run started by process 4711 gets "4711-2", hence "job-4711-2.json" and
  // "action_options-4711-2.json".
  std::string const run = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  std::string const def_path = conf_dir_ + "/job-" + run + ".json";
  replace_file(def_path, json_spirit::write_string(json_spirit::Value(definition)));
  std::string const options_path = conf_dir_ + "/action_options-" + run + ".json";
  replace_file(options_path, json_spirit::write_string(json_spirit::Value(action_options_)));
  if (output_path_.empty())
    output_path_ = conf_dir_ + "/agent.out";
  std::string const url = server_url_.empty() ? server_.url() : server_url_;
  // The array holds bare pointers into the strings above, so these must stay alive and unchanged
  // until the fork; the child then has its own copy of them.
  std::vector<const char *> args = {agent_program_.c_str(), "-f", conf.c_str(), "-s", url.c_str(),
                                    "-p", "2", "-n", component_.c_str(), "--run-job", def_path.c_str()};
  if (!action_options_.empty())
  {
    args.push_back("--action-options");
    args.push_back(options_path.c_str());
  }
  args.push_back(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0)
  {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("KESTRUM_INSTALL_ROOT", server_.root().c_str(), 1);
    ::setenv("COMPONENT", component_.c_str(), 1);
    // Opened in the child and truncated, so the file holds this run's output alone. The
    // environment is likewise changed only in the child, leaving the test process as it was.
    int const out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0)
    {
      ::dup2(out, 1);
      // Shares one open file with standard output, so both write at a common offset and don't
      // overwrite each other.
      if (with_log_)
        ::dup2(out, 2);
    }
    ::execv(agent_program_.c_str(), const_cast<char *const *>(args.data()));
    ::_exit(127);
  }
  return pid;
}

// With WNOHANG, waitpid() gives 0 while the agent runs and its pid once it has ended and been
// reaped. A pid of -1 from a failed fork skips the loop and yields -1.
int Agent_Job_Run::wait(pid_t pid, std::string &output, const std::function<void(pid_t)> &while_running)
{
  timed_out_ = false;
  int status = 0;
  if (pid > 0)
  {
    // A millisecond's poll, as the instant recovery benchmark times the
    // whole run; 10 ms where each look also calls while_running.
    auto const deadline = std::chrono::steady_clock::now() + limit_;
    while (::waitpid(pid, &status, WNOHANG) != pid)
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // The killed agent has been reaped with a signal status, so the return below gives -1;
        // timed_out_ tells this apart from a crash.
        timed_out_ = true;
        break;
      }
      if (while_running)
        while_running(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(while_running ? 10 : 1));
    }
  }
  output = read_file(output_path_);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Agent_Job_Run::run(const json_spirit::Object &definition, std::string &output,
                       const std::function<void(pid_t)> &while_running)
{
  return wait(start(definition), output, while_running);
}
