#include "vmware/job/vmware_servant_task.h"

#include "vmware/common/utils.h"

#include "servant/servant.h"

#include <ace/Log_Msg.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

const char VMware_Servant_Task::RUN_TAG_VARIABLE[] = "VMWARE_SERVANT_RUN";

VMware_Servant_Task::VMware_Servant_Task(const std::string &method, const std::string &vm_name,
                                         const std::string &vm_uuid, const std::string &instance_uuid,
                                         const std::string &vm_moid, const std::string &vddk_params_path,
                                         const VM_Version &vddk_version, const json_spirit::Object &param,
                                         VMware_Servant_Task_Callback &callback)
  : method_(method),
    vm_name_(vm_name),
    vm_uuid_(vm_uuid),
    instance_uuid_(instance_uuid),
    vm_moid_(vm_moid),
    vddk_params_path_(vddk_params_path),
    vddk_version_(vddk_version),
    param_(param),
    callback_(callback)
{
}

VMware_Servant_Task::~VMware_Servant_Task() = default;

bool VMware_Servant_Task::init(Servant &servant)
{
  if (!init_servant(servant, vm_moid_.c_str(), vddk_version_,
                    vddk_params_path_.empty() ? nullptr : vddk_params_path_.c_str()))
    return false;
  if (!run_tag_.empty() &&
      servant.process_options().setenv(ACE_TEXT(RUN_TAG_VARIABLE), ACE_TEXT("%s"), run_tag_.c_str()) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init vmware servant\n")));
    return false;
  }
  return true;
}

void VMware_Servant_Task::method(std::string &method)
{
  method = method_;
}

void VMware_Servant_Task::param(json_spirit::Object &param)
{
  param = param_;
}

Task_Base::Error VMware_Servant_Task::handle_input(JSON_RPC_Object_var response)
{
  return callback_.handle_input(vm_name_, vm_uuid_, instance_uuid_, vm_moid_, response);
}

namespace
{
  // The parent of a process, from /proc/<pid>/stat (the field after the
  // command's closing parenthesis and the state); 0 when unreadable.
  pid_t parent_of(const std::string &pid)
  {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t const close = stat.rfind(')');
    if (close == std::string::npos)
      return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
  }

  bool has_variable(const std::string &pid, const std::string &entry)
  {
    std::ifstream in("/proc/" + pid + "/environ");
    std::string variable;
    while (std::getline(in, variable, '\0'))
      if (variable == entry)
        return true;
    return false;
  }
}

int VMware_Servant_Task::stop_servants(const std::string &tag)
{
  if (tag.empty())
    return 0;
  std::string const entry = std::string(RUN_TAG_VARIABLE) + "=" + tag;
  pid_t const self = ::getpid();
  int stopped = 0;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr)
    return 0;
  while (dirent *item = ::readdir(proc))
  {
    std::string const pid = item->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (parent_of(pid) != self || !has_variable(pid, entry))
      continue;
    ACE_DEBUG((LM_INFO, ACE_TEXT("Stopping servant process %C of the cancelled job.\n"), pid.c_str()));
    if (::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL) == 0)
      ++stopped;
  }
  ::closedir(proc);
  return stopped;
}
