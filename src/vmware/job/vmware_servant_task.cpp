/*
 * Runs one servant call for one machine. The machine has to be claimed first: while claim_machine
 * returns false the task waits and asks again, and init starts no servant without the claim. The
 * servant's answer goes straight to the callback, which decides the result of the task. The run
 * tag ties init to stop_servants: the one puts it into the servant's environment, the other finds
 * the servants of a cancelled run by reading it back from /proc.
 */
#include "vmware/job/vmware_servant_task.h"

#include "vmware/common/utils.h"

#include "job/job_def_subtype.h"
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
  // Without the claim another job of the host could be writing the machine.
  if (!claim_.held())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start the servant of VM %C, the VM is not claimed for %C\n"),
               vm_moid_.c_str(), doing().c_str()));
    return false;
  }
  callback_.starting(vm_moid_, instance_uuid_);
  if (!init_servant(servant, vm_moid_.c_str(), vddk_version_,
                    vddk_params_path_.empty() ? nullptr : vddk_params_path_.c_str()))
    return false;
  // The tag has to be in the process options before the servant starts, since /proc shows the
  // environment a process was started with.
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

bool VMware_Servant_Task::claim_machine()
{
  std::string const what = doing();
  Machine_Claim::Outcome const outcome = claim_.take(uuid(), what);
  if (outcome == Machine_Claim::BUSY)
  {
    wait_for(claim_.holder());
    return false;
  }
  if (outcome == Machine_Claim::TAKEN && waited_)
    ACE_DEBUG((LM_INFO, ACE_TEXT("VM %C is free again, starting the %C\n"),
               (vm_name_.empty() ? vm_moid_ : vm_name_).c_str(), what.c_str()));
  // Cleared so that the same task, queued again after a failure, logs a new wait once more.
  waited_ = false;
  return true;
}

void VMware_Servant_Task::wait_for(const std::string &holder)
{
  if (waited_)
    return;
  waited_ = true;
  ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C (%C) is in use by %C on this agent host, the %C waits until it ends\n"),
             (vm_name_.empty() ? vm_moid_ : vm_name_).c_str(), uuid().c_str(),
             holder.empty() ? "another job" : holder.c_str(), doing().c_str()));
}

std::string VMware_Servant_Task::doing() const
{
  std::string job;
  // Used only when it is a string; otherwise the text names just the kind, "backup job" instead of
  // "backup job 1234".
  json_spirit::Object::const_iterator const def_id = param_.find("def_id");
  if (def_id != param_.end() && def_id->second.type() == json_spirit::str_type)
    job = def_id->second.get_str();
  std::string kind = "backup";
  if (method_ == "vmware.restore")
  {
    json_spirit::Object::const_iterator const type = param_.find("restore_type");
    int const subtype =
      type != param_.end() && type->second.type() == json_spirit::int_type ? type->second.get_int() : 0;
    kind = subtype == JOB_DEFINITION_SUBTYPE_DISK          ? "disk restore"
           : subtype == JOB_DEFINITION_SUBTYPE_VM_ROLLBACK ? "quick rollback"
                                                           : "VM restore";
  }
  return job.empty() ? kind + " job" : kind + " job " + job;
}

namespace
{
  // The parent of a process, from /proc/<pid>/stat (the field after the
  // command's closing parenthesis and the state); 0 when unreadable.
  pid_t parent_of(const std::string &pid)
  {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses itself, so the last one counts: "12 (a) b)
    // S 7 7" leaves " S 7 7", which gives state S and parent 7.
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
    // The entries are separated by NUL bytes and compared whole, so tag "run1" does not match a
    // servant tagged "run12". An unreadable file gives no entries and thus no match.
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
    // The parent check keeps to children of this process and spares reading the environment of the
    // others; the tag then tells the runs of this process apart.
    if (parent_of(pid) != self || !has_variable(pid, entry))
      continue;
    ACE_DEBUG((LM_INFO, ACE_TEXT("Stopping servant process %C of the cancelled job.\n"), pid.c_str()));
    // Counts the signals that were accepted. Nothing here waits for the process to end.
    if (::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL) == 0)
      ++stopped;
  }
  ::closedir(proc);
  return stopped;
}
