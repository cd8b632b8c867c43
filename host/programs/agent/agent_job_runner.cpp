#include "agent_job_runner.h"

#include "agent_progress_view.h"

#include "job/job.h"
#include "job/job_event_log.h"
#include "job_def/job_definition_loader.h"
#include "json_spirit/json_spirit_reader.h"

#include <ace/Log_Msg.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
  // The parser creators of a definition type, by the ends of their names.
  const char *options_suffix(Job_Definition_Type type)
  {
    return type == JOB_DEFINITION_TYPE_RESTORE ? "Restore_Options_Parser_Creator" : "Backup_Options_Parser_Creator";
  }

  const char *source_suffix(Job_Definition_Type type)
  {
    return type == JOB_DEFINITION_TYPE_RESTORE ? "Restore_Source_Parser_Creator" : "Backup_Source_Parser_Creator";
  }

  // The definition's type, read before its documents are parsed: it decides
  // which parsers read them.
  Job_Definition_Type peek_type(const std::string &path)
  {
    Job_Definition_Loader loader;
    Job_Definition_var const plain = loader.load_file(path);
    return plain.get() != nullptr ? plain->type : JOB_DEFINITION_TYPE_NONE;
  }

  bool read_action_options(const std::string &path, Action_Options &options)
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    json_spirit::Value value;
    if (!in || !json_spirit::read(text.str(), value) || value.type() != json_spirit::obj_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read action options %C: not a JSON object.\n"), path.c_str()));
      return false;
    }
    options = value.get_obj();
    return true;
  }

  // A signal of the stop set, sent to the thread waiting for them to wake it.
  int wake_signal(const sigset_t &stop_signals)
  {
    for (int signal = 1; signal < NSIG; ++signal)
      if (sigismember(&stop_signals, signal) == 1)
        return signal;
    return SIGTERM;
  }

  // The closing event of the last run: "success", "failure", "canceled" or
  // "paused"; empty when there is none.
  std::string outcome_of(const std::string &event_log_path)
  {
    std::string outcome;
    for (const json_spirit::Object &event : Job_Event_Log::read(event_log_path))
    {
      auto name = event.find("event");
      if (name == event.end() || name->second.type() != json_spirit::str_type)
        continue;
      std::string const text = name->second.get_str();
      if (text == "start_job")
        outcome.clear();
      else if (text == "success" || text == "failure" || text == "canceled" || text == "paused")
        outcome = text;
    }
    return outcome;
  }
}

Agent_Job_Runner::Result Agent_Job_Runner::run(const std::string &definition_path,
                                               const std::string &action_options_path, const sigset_t &stop_signals)
{
  Action_Options action_options;
  if (!action_options_path.empty() && !read_action_options(action_options_path, action_options))
    return JOB_BAD_DEFINITION;
  Job_Definition_Type const type = peek_type(definition_path);
  if (type == JOB_DEFINITION_TYPE_NONE)
    return JOB_BAD_DEFINITION;
  Job_Definition_Loader loader;
  loader.options_creator(factories_.parser_creator(options_suffix(type)));
  loader.source_creator(factories_.parser_creator(source_suffix(type)));
  Job_Definition_var const def = loader.load_file(definition_path);
  if (def.get() == nullptr)
    return JOB_BAD_DEFINITION;
  Job_Creator *creator = factories_.job_creator();
  Job_var const job = creator != nullptr ? creator->create(def) : Job_var();
  if (job.get() == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create a job for definition %C.\n"), def->uid.c_str()));
    return JOB_NOT_MADE;
  }
  std::string const event_log = job->event_log().path();
  Agent_Progress_View view(stdout, ::isatty(STDOUT_FILENO) != 0);
  // Only this run's events are shown.
  view.skip(event_log);
  unsigned long const runs = job->completed_runs();
  if (job->start(action_options_path.empty() ? nullptr : &action_options) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start job %C.\n"), def->uid.c_str()));
    return JOB_FAILED;
  }

  // The agent ends as soon as the job does (a mount job lasts a fraction
  // of a second): the job's end is waited for, not polled; the progress is
  // drawn at the view's own pace. A stop signal cancels the job; the thread
  // that takes stop signals is woken at the end by one sent to it alone.
  std::chrono::milliseconds const view_poll(500);
  std::atomic<bool> done(false);
  std::thread stopper([&] {
    while (!done)
    {
      int const signal = sigwaitinfo(&stop_signals, nullptr);
      if (signal > 0 && !done)
      {
        ACE_DEBUG((LM_INFO, ACE_TEXT("Cancelling job %C.\n"), def->uid.c_str()));
        job->stop();
      }
    }
  });

  while (!job->wait_for_runs(runs + 1, view_poll))
    view.update(event_log);
  view.update(event_log);
  done = true;
  ::pthread_kill(stopper.native_handle(), wake_signal(stop_signals));
  stopper.join();
  std::string const outcome = outcome_of(event_log);
  view.finish(job->result(), outcome.empty() ? "ended" : outcome, event_log);
  return outcome == "success" ? JOB_SUCCEEDED : JOB_FAILED;
}
