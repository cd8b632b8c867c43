// WebService_Util: waiting for a vSphere task to end.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/vmware_connect_params.h"

#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"

#include "vim25_enums.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <typeinfo>

namespace
{
// How long the server may hold one WaitForUpdatesEx when nothing changes. The
// server waits for us instead of answering an empty set at once, so a long
// task costs a request every few seconds rather than a tight loop. It stays
// well below the SOAP receive time-out.
const int TASK_WAIT_SECONDS = 5;

bool same_object(const ns1__ManagedObjectReference *a, const ns1__ManagedObjectReference *b)
{
  return a != nullptr && b != nullptr && a->type == b->type && a->__item == b->__item;
}

bool is_info_state(const std::string &name)
{
  return name == "info.state";
}

// The vSphere name of the fault's type ("DuplicateName"): the binding's
// class is named after it.
std::string fault_type_name(const ns1__MethodFault &fault)
{
  int status = 0;
  char *demangled = abi::__cxa_demangle(typeid(fault).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(fault).name();
  std::free(demangled);
  static const std::string prefix = "ns1__";
  if (name.compare(0, prefix.size(), prefix) == 0)
    name.erase(0, prefix.size());
  return name;
}

// What the fault says of itself when the server gave no localized message:
// its messages, or the name a DuplicateName refuses.
std::string fault_own_text(const ns1__MethodFault &fault)
{
  std::string text;
  for (const ns1__LocalizableMessage *message : fault.faultMessage)
  {
    if (message == nullptr)
      continue;
    std::string const part = message->message != nullptr && !message->message->empty() ? *message->message
                                                                                       : message->key;
    if (!part.empty())
      text += (text.empty() ? "" : "; ") + part;
  }
  if (text.empty())
    if (const ns1__DuplicateName *duplicate = dynamic_cast<const ns1__DuplicateName *>(&fault))
      text = "the name '" + duplicate->name + "' already exists";
  return text;
}

// One line: the server's localized message, else the fault's type and its
// own text. A reader of the job's log sees the reason where it sees the
// failure.
std::string task_failure_reason(const ns1__LocalizedMethodFault *error)
{
  if (error == nullptr)
    return "no reason given";
  std::string reason;
  if (error->localizedMessage != nullptr)
    reason = *error->localizedMessage;
  if (reason.empty() && error->fault != nullptr)
  {
    reason = fault_type_name(*error->fault);
    std::string const own = fault_own_text(*error->fault);
    if (!own.empty())
      reason += ": " + own;
  }
  for (char &c : reason)
    if (c == '\n' || c == '\r')
      c = ' ';
  return reason.empty() ? std::string("no reason given") : reason;
}
}

bool WebService_Util::wait_for_task(ns1__ManagedObjectReference *task_moref, const Outcome_Check &outcome_done)
{
  ZOLM_RETURN_VAL_IF_NULL(task_moref, false);
  ZOLM_RETURN_VAL_IF_NULL(service_content_, false);

  ns1__ObjectSpec object_spec;
  object_spec.obj = task_moref;
  bool skip = false;
  object_spec.skip = &skip;
  ns1__PropertySpec property_spec;
  property_spec.type = task_moref->type;
  bool all = false;
  property_spec.all = &all;
  property_spec.pathSet.push_back("info.state");
  ns1__PropertyFilterSpec filter_spec;
  filter_spec.propSet.push_back(&property_spec);
  filter_spec.objectSet.push_back(&object_spec);

  // A filter belongs to the session that made it. When a call inside the wait
  // renews the session, the new collector does not know the filter and would
  // answer nothing for ever: the filter is made again in the new session.
  ns1__ManagedObjectReference *filter = nullptr;
  unsigned filter_session = 0;
  // The filter lives on the server until it is destroyed or its session
  // ends: destroy it on every way out, unless its session is gone already.
  auto destroy_filter = make_deleter([this, &filter, &filter_session] {
    if (filter == nullptr || !inited_ || filter_session != session_generation_)
      return;
    ns1__DestroyPropertyFilterRequestType req;
    req._USCOREthis = filter;
    _ns1__DestroyPropertyFilterResponse res;
    if (vim_->DestroyPropertyFilter(&req, res) != SOAP_OK)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call DestroyPropertyFilter\n")));
  });

  int const limit = VMware_Connect_Params::instance()->task_wait_timeout();
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  std::string version;
  Task_Outcome outcome = TASK_FAILED;
  for (;;)
  {
    if (filter == nullptr || filter_session != session_generation_)
    {
      if (filter != nullptr)
        ACE_ERROR((LM_WARNING, ACE_TEXT("The session was renewed while waiting for task %C, watching it again\n"),
                   task_moref->__item.c_str()));
      filter = nullptr;
      ns1__CreateFilterRequestType filter_req;
      filter_req._USCOREthis = service_content_->propertyCollector;
      filter_req.spec = &filter_spec;
      filter_req.partialUpdates = true;
      _ns1__CreateFilterResponse filter_res;
      if (!create_filter(&filter_req, filter_res))
        return false;
      filter = filter_res.returnval;
      filter_session = session_generation_;
      // A new filter first reports the task's state as it is now.
      version.clear();
    }

    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to wait for task %C: it has not ended within %d seconds\n"),
                 task_moref->__item.c_str(), limit));
      return false;
    }
    auto const left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
    int max_wait = static_cast<int>(std::max<long long>(1, std::min<long long>(TASK_WAIT_SECONDS, left)));
    ns1__WaitOptions options;
    options.maxWaitSeconds = &max_wait;
    ns1__WaitForUpdatesExRequestType wait_req;
    wait_req._USCOREthis = service_content_->propertyCollector;
    wait_req.version = &version;
    wait_req.options = &options;
    _ns1__WaitForUpdatesExResponse wait_res;
    unsigned const asked_in = session_generation_;
    auto const asked = std::chrono::steady_clock::now();
    if (!wait_for_updates_ex(&wait_req, wait_res))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to wait for task %C\n"), task_moref->__item.c_str()));
      return false;
    }
    // Renewed inside the call: the answer came from a collector that does
    // not know the filter.
    if (session_generation_ != asked_in)
      continue;
    if (wait_res.returnval == nullptr)
    {
      // Nothing changed while the server held the request. A server that
      // answers at once instead of waiting must not turn this into a tight
      // loop against it.
      if (std::chrono::steady_clock::now() - asked < std::chrono::seconds(1))
        ACE_OS::sleep(1);
      continue;
    }
    version = wait_res.returnval->version;
    if (check_filter_set(task_moref, wait_res.returnval->filterSet, outcome))
      break;
    ACE_OS::sleep(1);
  }
  switch (outcome)
  {
  case TASK_SUCCEEDED:
    return true;
  case TASK_GONE:
    return task_gone(task_moref, outcome_done);
  default:
    log_task_failure(task_moref);
    return false;
  }
}

bool WebService_Util::task_gone(ns1__ManagedObjectReference *task_moref, const Outcome_Check &outcome_done)
{
  // A task vSphere no longer keeps may have done its work or not: only what
  // it was for can tell.
  if (!outcome_done)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to learn the outcome of task %C: it is gone and what it did cannot be checked\n"),
               task_moref->__item.c_str()));
    return false;
  }
  if (!outcome_done())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Task %C is gone and what it was for is not done\n"), task_moref->__item.c_str()));
    return false;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("Task %C is gone, but what it was for is done\n"), task_moref->__item.c_str()));
  return true;
}

void WebService_Util::log_task_failure(ns1__ManagedObjectReference *task_moref)
{
  ns1__DynamicProperty info;
  if (!get_dynamic_property(task_moref, "info", info))
    return;
  ns1__TaskInfo *task_info = dynamic_cast<ns1__TaskInfo *>(info.val);
  std::string name;
  const ns1__LocalizedMethodFault *error = nullptr;
  if (task_info != nullptr)
  {
    if (task_info->name != nullptr)
      name = *task_info->name;
    error = task_info->error;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Task name is: %C\nError message: %C\n"), name.c_str(),
             task_failure_reason(error).c_str()));
}

bool WebService_Util::check_filter_set(ns1__ManagedObjectReference *task_moref,
                                       std::vector<ns1__PropertyFilterUpdate *> &filter_set,
                                       Task_Outcome &outcome)
{
  ZOLM_RETURN_VAL_IF_NULL(task_moref, false);
  for (ns1__PropertyFilterUpdate *update : filter_set)
  {
    if (update == nullptr)
      continue;
    for (ns1__MissingObject *missing : update->missingSet)
    {
      if (missing != nullptr && same_object(missing->obj, task_moref))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Task is missing\n")));
        outcome = TASK_GONE;
        return true;
      }
    }
    if (check_object_set(task_moref, update->objectSet, outcome))
      return true;
  }
  return false;
}

bool WebService_Util::check_object_set(ns1__ManagedObjectReference *task_moref,
                                       std::vector<ns1__ObjectUpdate *> &object_set,
                                       Task_Outcome &outcome)
{
  ZOLM_RETURN_VAL_IF_NULL(task_moref, false);
  for (ns1__ObjectUpdate *update : object_set)
  {
    if (update == nullptr || !same_object(update->obj, task_moref))
      continue;
    // The task left the filter's view: vSphere dropped it.
    if (update->kind == ns1__ObjectUpdateKind__leave)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Task is missing\n")));
      outcome = TASK_GONE;
      return true;
    }
    for (ns1__MissingProperty *missing : update->missingSet)
    {
      if (missing != nullptr && is_info_state(missing->path))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Task state is missing\n")));
        outcome = TASK_GONE;
        return true;
      }
    }
    for (ns1__PropertyChange *change : update->changeSet)
    {
      if (change == nullptr || !is_info_state(change->name))
        continue;
      // A change without a value (the property was unset) settles nothing.
      ns1__TaskInfoState_ *state = dynamic_cast<ns1__TaskInfoState_ *>(change->val);
      if (state == nullptr)
        continue;
      if (state->__item == ns1__TaskInfoState__success)
      {
        outcome = TASK_SUCCEEDED;
        return true;
      }
      if (state->__item == ns1__TaskInfoState__error)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Task is failed\n")));
        outcome = TASK_FAILED;
        return true;
      }
    }
  }
  return false;
}
