/*
 * Turns the milestones of a job run into two outputs: fields of the job's shared activity record,
 * which hold the latest values, and lines in its event log, which keep the history. The start call
 * resets the record's counters and the previous outcome. Each closing call first sets the job's
 * state and then goes through finish, which stores the code and message and logs the event. The
 * virtual machine reports go to the log alone.
 */
#include "job/job_event_handler.h"

#include "job/job.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{
  // Byte counts are widened to unsigned long long and times to int64_t, so large values keep their
  // full range; the state goes out as its number.
  json_spirit::Object progress_object(const VM_Job_Progress &vm)
  {
    json_spirit::Object object;
    object["uuid"] = vm.uuid;
    object["name"] = vm.name;
    object["status"] = vm.status;
    object["title"] = vm.title;
    object["total_bytes"] = static_cast<unsigned long long>(vm.total_bytes);
    object["processed_bytes"] = static_cast<unsigned long long>(vm.processed_bytes);
    object["virtual_disk_count"] = vm.virtual_disk_count;
    object["processed_virtual_disk_count"] = vm.processed_virtual_disk_count;
    object["start_time"] = static_cast<int64_t>(vm.start_time);
    object["end_time"] = static_cast<int64_t>(vm.end_time);
    object["state"] = static_cast<int>(vm.state);
    return object;
  }
}

Job_Event_Handler::Job_Event_Handler(Job &job) : job_(job) {}

Job_Event_Handler::~Job_Event_Handler() = default;

std::string Job_Event_Handler::job_act_id() const
{
  return job_.act_id();
}

void Job_Event_Handler::handle_start_job()
{
  // Clears what the last run left, so that a watcher of the record doesn't see an old result or
  // percentage beside the new start time.
  Job_Activity &record = job_.activity();
  record.start_time = ::time(nullptr);
  record.last_run_time = record.start_time;
  record.end_time = 0;
  record.code = 0;
  record.message[0] = '\0';
  record.total_bytes = 0;
  record.processed_bytes = 0;
  record.progress = 0;
  record.speed = 0;
  job_.event_log().append("start_job", json_spirit::Object{{"job_act_id", job_act_id()},
                                                           {"state", static_cast<int64_t>(job_.state())}});
}

// Shared tail of the closing calls. It reads the state back from the job for the event, so the
// caller must set the final state beforehand.
void Job_Event_Handler::finish(const char *event, int code, const std::string &message)
{
  Job_Activity &record = job_.activity();
  record.code = code;
  // Cuts a long message to 1023 characters plus the NUL, which keeps the record's text terminated
  // for other processes that map it.
  std::snprintf(record.message, sizeof record.message, "%s", message.c_str());
  json_spirit::Object fields{{"job_act_id", job_act_id()}, {"code", code}};
  // An event without a message has no "message" key, rather than an empty one.
  if (!message.empty())
    fields["message"] = message;
  fields["state"] = static_cast<int64_t>(job_.state());
  job_.event_log().append(event, std::move(fields));
}

void Job_Event_Handler::handle_success()
{
  job_.state(JOB_STATE_IDLE);
  finish("success", 0, std::string());
}

void Job_Event_Handler::handle_failure(int code, const char *fmt, ...)
{
  std::string message;
  // A null fmt leaves the message empty; otherwise the text is formatted here and cut to 1023
  // characters, so the log gets the shortened text too.
  if (fmt != nullptr)
  {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    message = buffer;
  }
  job_.state(JOB_STATE_IDLE);
  finish("failure", code, message);
}

void Job_Event_Handler::handle_paused()
{
  job_.state(JOB_STATE_PAUSED);
  finish("paused", 0, std::string());
}

void Job_Event_Handler::handle_canceled()
{
  job_.state(JOB_STATE_CANCELED);
  finish("canceled", 0, std::string());
}

void Job_Event_Handler::handle_progress(uint64_t total_bytes, uint64_t processed_bytes, uint64_t speed)
{
  Job_Activity &record = job_.activity();
  record.total_bytes = total_bytes;
  record.processed_bytes = processed_bytes;
  record.speed = speed;
  // Whole percent, rounded down: 1 of 3 bytes gives 33. A total of 0 gives 0 instead of dividing
  // by zero.
  record.progress = total_bytes == 0 ? 0 : static_cast<uint32_t>(processed_bytes * 100 / total_bytes);
  job_.event_log().append("progress",
                          json_spirit::Object{{"total_bytes", static_cast<unsigned long long>(total_bytes)},
                                              {"processed_bytes", static_cast<unsigned long long>(processed_bytes)},
                                              {"speed", static_cast<unsigned long long>(speed)}});
}

void Job_Event_Handler::handle_vm_progress(const std::vector<VM_Job_Progress> &progress)
{
  json_spirit::Array vms;
  for (const VM_Job_Progress &vm : progress)
    vms.push_back(progress_object(vm));
  job_.event_log().append("vm_progress", json_spirit::Object{{"vms", std::move(vms)}});
}

// Differs from the shorter overload by the "state" and "stop" keys. The state logged is the
// caller's argument, not the one in the activity record, and stop changes nothing here besides the
// event.
void Job_Event_Handler::handle_vm_progress(const std::vector<VM_Job_Progress> &progress, Job_State state, bool stop)
{
  json_spirit::Array vms;
  for (const VM_Job_Progress &vm : progress)
    vms.push_back(progress_object(vm));
  job_.event_log().append("vm_progress", json_spirit::Object{{"vms", std::move(vms)},
                                                             {"state", static_cast<int>(state)},
                                                             {"stop", stop}});
}
