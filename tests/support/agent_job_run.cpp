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

#include <filesystem>
#include <fstream>
#include <thread>

Agent_Job_Run::Agent_Job_Run(const Backup_Server_Process &server, std::string agent_program,
                             std::string module_library, std::string component)
  : server_(server), agent_program_(std::move(agent_program)), module_library_(std::move(module_library)),
    component_(std::move(component))
{
}

void Agent_Job_Run::serve_restores(const std::string &servant_host_program)
{
  servant_host_program_ = servant_host_program;
}

std::string Agent_Job_Run::conf_dir() const
{
  return server_.root() + "/etc/opt/quorvan/kestrum3/" + component_;
}

pid_t Agent_Job_Run::start(const json_spirit::Object &definition)
{
  std::string const etc = conf_dir();
  std::filesystem::create_directories(etc);
  if (!servant_host_program_.empty())
  {
    std::filesystem::create_directories(etc + "/servant/vmware");
    std::ofstream(etc + "/servant/vmware/svc.conf") << "dynamic vmware.restore JSON_RPC_Handler * " << module_library_
                                                    << ":_make_VMware_Restore_Servant_Handler() \"\"\n";
    std::string const bin = server_.root() + "/opt/quorvan/kestrum3/bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    std::filesystem::create_symlink(servant_host_program_, bin + "/starter", ec);
  }
  std::string const conf = etc + "/agent.conf";
  std::ofstream(conf) << "dynamic VMware_Job_Creator Job_Creator * " << module_library_
                      << ":_make_VMware_Job_Creator() active\n"
                         "dynamic VMware_Restore_Options_Parser_Creator Object_Creator_T<YAJL_Handler> * "
                      << module_library_
                      << ":_make_VMware_Restore_Options_Parser_Creator() active\n"
                         "dynamic VMware_Restore_Source_Parser_Creator Object_Creator_T<YAJL_Handler> * "
                      << module_library_ << ":_make_VMware_Restore_Source_Parser_Creator() active\n";
  std::ofstream(etc + "/host.conf") << "uuid=" << uuid_string() << "\naccess_key=" << server_.access_key() << "\n";
  std::string const def_path = etc + "/job.json";
  std::ofstream(def_path) << json_spirit::write_string(json_spirit::Value(definition));
  if (output_path_.empty())
    output_path_ = etc + "/agent.out";
  std::string const url = server_.url();
  pid_t const pid = ::fork();
  if (pid == 0)
  {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("COMPONENT", component_.c_str(), 1);
    int const out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0)
    {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(agent_program_.c_str(), agent_program_.c_str(), "-f", conf.c_str(), "-s", url.c_str(), "-p", "2", "-n",
            component_.c_str(), "--run-job", def_path.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int Agent_Job_Run::wait(pid_t pid, std::string &output)
{
  timed_out_ = false;
  int status = 0;
  if (pid > 0)
  {
    // A short poll: the instant recovery benchmark times the whole run.
    auto const deadline = std::chrono::steady_clock::now() + limit_;
    while (::waitpid(pid, &status, WNOHANG) != pid)
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        timed_out_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  output = read_file(output_path_);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Agent_Job_Run::run(const json_spirit::Object &definition, std::string &output)
{
  return wait(start(definition), output);
}
