/*
 * Gives the servant tests their surroundings: a directory with a service configuration and starter
 * scripts, a reactor running in its own thread, a log sink and a task that judges answers. A task
 * passes the directory's configuration to its servant in init(), supplies the method and
 * parameters, and turns the answer into an error code in handle_input(). The directory has to
 * outlive the servants that read it. Log lines and counters are written on other threads than the
 * test's, so they are locked or atomic.
 */
#ifndef TESTS_SERVANT_SERVANT_FIXTURE_H
#define TESTS_SERVANT_SERVANT_FIXTURE_H

#include "ace_ext/log_source_callback.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/extract.h"
#include "json_spirit/json_spirit_value.h"
#include "models/task/servant_task.h"
#include "servant/reactor_event_loop.h"
#include "servant/servant.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A directory of the build tree for one test: the servant's "svc.conf"
// naming the test service, and starter scripts that misbehave on the wire.
class Servant_Dir
{
public:
  Servant_Dir()
  {
    // Process id and counter together keep directories apart, both among tests of one process and
    // among test processes running side by side.
    static std::atomic<int> counter(0);
    path_ = std::string(TEST_BINARY_DIR) + "/tmp/servant_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    // Process ids come round again, so a directory left by an earlier process of the same number
    // is cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    // The quoted arguments at the end of the entry reach the service's init as "--greeting" and
    // "hello".
    write("svc.conf", "# test services\n"
                      "dynamic test.servant JSON_RPC_Handler * " TEST_SERVANT_SERVICE
                      ":_make_Test_Servant_Handler() \"--greeting hello\"\n");
  }
  ~Servant_Dir() { std::filesystem::remove_all(path_); }

  const std::string &path() const { return path_; }
  std::string conf() const { return path_ + "/svc.conf"; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // Replaces an existing file. The temporary stream is closed before the call returns, so a
  // process started next reads the whole text.
  void write(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }

  // A starter that reads the request and answers with the shell text given
  // ($id holds the request's id).
  std::string script(const std::string &name, const std::string &answer) const
  {
    // The sed expression takes the digits after "id": a request with "id":17 leaves 17 in $id. An
    // id that is not a number leaves it empty.
    write(name, "#!/bin/sh\n"
                "read line\n"
                "id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n" +
                    answer + "\n");
    ::chmod(file(name).c_str(), 0755);
    return file(name);
  }

private:
  std::string path_;
};

// A reactor event loop of the test's own, as a servant task worker has.
class Event_Loop
{
public:
  // The reactor's start receives tid_, which is therefore declared before reactor_; the destructor
  // joins that thread.
  Event_Loop() : reactor_(make_reactor_event_loop(get_preferred_reactor_type(), tid_, "ServantMgr")) {}
  ~Event_Loop()
  {
    if (!reactor_)
      return;
    // The loop is told to end before the join, which would otherwise wait for good. The reactor
    // itself is freed after this body, when its thread is gone.
    reactor_->end_reactor_event_loop();
    ACE_Thread_Manager::instance()->join(tid_);
  }
  ACE_Reactor *get() const { return reactor_.get(); }

private:
  ACE_thread_t tid_;
  std::unique_ptr<ACE_Reactor> reactor_;
};

// Log lines a servant forwards, with their priority and source.
class Captured_Log : public Log_Source_Callback
{
public:
  struct Line
  {
    ACE_Log_Priority priority;
    std::string text;
    std::string source;
  };

  void log(ACE_Log_Record &record) override { log(record, std::string()); }
  void log(ACE_Log_Record &record, const std::string &source) override
  {
    // Lines arrive while the test's thread polls contains(), so every access to the list takes the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{static_cast<ACE_Log_Priority>(record.type()), record.msg_data(), source});
  }
  bool contains(const std::string &text) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line &line : lines_)
      if (line.text.find(text) != std::string::npos)
        return true;
    return false;
  }
  size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Returns a copy, so the caller can walk through it without the lock while more lines come in.
  std::vector<Line> lines() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// The servant test task: one call of method with params to the servant of
// conf, judged as a job judges its servants' answers.
class Test_Servant_Task : public Servant_Task<Test_Servant_Task>
{
public:
  // What a test varies. The defaults call the test service through the ordinary starter; conf has
  // no usable default and must be set.
  struct Setup
  {
    std::string starter = "starter";
    std::string conf;
    std::string method = "test.servant";
    json_spirit::Object params;
    std::map<std::string, std::string> env;
    // The judgement throws, as a careless task might.
    bool throw_on_answer = false;
  };

  Test_Servant_Task(std::string name, std::string owner, Setup setup) : setup_(std::move(setup))
  {
    this->name(std::move(name));
    this->owner(std::move(owner));
  }

  bool init(Servant &servant) override
  {
    // Counted before the reset, so a run whose starter is missing counts as well. With retries the
    // count is the number of runs.
    ++inits_;
    if (!servant.reset(setup_.starter.c_str(), setup_.conf.c_str(), nullptr, nullptr, name().c_str()))
      return false;
    for (const auto &variable : setup_.env)
      servant.process_options().setenv(variable.first.c_str(), "%s", variable.second.c_str());
    return true;
  }

  void method(std::string &method) override { method = setup_.method; }
  void param(json_spirit::Object &param) override { param = setup_.params; }

  Task_Base::Error handle_input(JSON_RPC_Object_var response) override
  {
    // Counted before anything can throw, so a throwing judgement still shows as one answer.
    ++answers_;
    if (setup_.throw_on_answer)
      throw std::runtime_error("answer judged by a throwing task");
    const JSON_RPC_Response &answer = static_cast<const JSON_RPC_Response &>(*response);
    if (answer.type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Servant %C answered error %d: %C\n"), name().c_str(), answer.error_code(),
                 answer.error_message().c_str()));
      return CODE_FAILED;
    }
    // An answer without "succeeded", or one that is no object, throws and ends as CODE_FAILED.
    // {"succeeded":false,"retry":true} gives CODE_FAILED_RETRY, and with "retry" false it is
    // CODE_FAILED.
    try
    {
      const json_spirit::Object &result = answer.result().get_obj();
      bool succeeded = false;
      json_spirit::extract_or_throw(result)("succeeded", succeeded);
      if (!succeeded)
      {
        bool retry = false;
        json_spirit::extract_or_throw(result)("retry", retry);
        return retry ? CODE_FAILED_RETRY : CODE_FAILED;
      }
      result_ = result;
      return CODE_SUCCESS;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read answer of task %C: %C\n"), name().c_str(), e.what()));
      return CODE_FAILED;
    }
  }

  int inits() const { return inits_; }
  int answers() const { return answers_; }
  const json_spirit::Object &result() const { return result_; }

private:
  Setup setup_;
  std::atomic<int> inits_{0};
  std::atomic<int> answers_{0};
  // Filled only by a successful answer and not locked: read it after the run has ended.
  json_spirit::Object result_;
};

#endif
