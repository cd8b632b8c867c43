/*
 * Calls single servants and checks what the caller learns: the answer, the close of the channel,
 * the child's environment and its log lines. call() makes a servant on the heap, configures it and
 * starts the request on the reactor of the fixture; the servant's overrides then copy what they
 * see into a Servant_Events that the test waits on. After a successful call the servant belongs to
 * itself, so tests look only at those events. The last test starts the servant host by hand, in
 * order to drop its channel and log pipe as a dead caller would.
 */
#include "json_rpc/json_rpc_request.h"
#include "models/servant/servant.h"
#include "servant_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>

// Needed to hand this process's environment on to posix_spawn.
extern char **environ;

namespace
{
  // What one servant saw, kept outside it: the servant deletes itself.
  struct Servant_Events
  {
    std::mutex mutex;
    std::condition_variable cv;
    int inputs = 0;
    int closes = 0;
    JSON_RPC_Object::Type type = JSON_RPC_Object::TYPE_NONE;
    json_spirit::Value result;
    int error_code = 0;
    // The log the servant forwards into, and how many lines it held when
    // the answer was handed on.
    const Captured_Log *log = nullptr;
    size_t lines_at_input = 0;

    // Waits for the close and not for the answer, because a servant that crashes never gives one.
    // The close comes last, so once this returns true the other fields are final and can be read
    // without the lock. A close that came before the wait is seen at once.
    bool wait_closed()
    {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(60), [this] { return closes > 0; });
    }
  };

  class Observed_Servant : public Servant
  {
  public:
    Observed_Servant(ACE_Log_Msg_Callback_var log, int flags) : Servant(std::move(log), flags) {}
    // Must be set before the call, as the handlers use it unchecked, and must live until the close
    // has been reported.
    Servant_Events *events = nullptr;

  protected:
    int handle_input_i(JSON_RPC_Object_var response) override
    {
      std::lock_guard<std::mutex> lock(events->mutex);
      ++events->inputs;
      // Taken at the moment of the answer, so a test can tell lines logged before it from lines
      // that came later.
      if (events->log != nullptr)
        events->lines_at_input = events->log->size();
      events->type = response->type();
      const JSON_RPC_Response &answer = static_cast<const JSON_RPC_Response &>(*response);
      events->result = answer.result();
      events->error_code = answer.error_code();
      return 0;
    }
    int handle_close_i() override
    {
      std::lock_guard<std::mutex> lock(events->mutex);
      ++events->closes;
      // Notified under the lock. The waiting test may destroy the events as soon as it wakes, and
      // it cannot get past the wait until the lock is released.
      events->cv.notify_all();
      return 0;
    }
  };

  class Servant_Calls : public ::testing::Test
  {
  protected:
    // Makes a servant on the heap, as the worker does, and calls it.
    bool call(Servant_Events &events, const std::string &starter, json_spirit::Object params,
              std::map<std::string, std::string> env = {}, ACE_Log_Msg_Callback_var log = nullptr,
              const std::string &method = "test.servant")
    {
      // The holder owns the servant until it is clear who ends it. If the reset or the call fails,
      // the holder lets go and the servant is closed here.
      ACE_Event_Handler_var holder = make_servant<Observed_Servant>(log, 0);
      Observed_Servant *servant = dynamic_cast<Observed_Servant *>(holder.handler());
      servant->events = &events;
      if (!servant->reset(starter.c_str(), dir_.conf().c_str(), nullptr, nullptr, "vm-42"))
      {
        holder.release();
        servant->close();
        return false;
      }
      for (const auto &variable : env)
        servant->process_options().setenv(variable.first.c_str(), "%s", variable.second.c_str());
      JSON_RPC_Object_var request(new JSON_RPC_Request(method, json_spirit::Value(std::move(params)),
                                                       json_spirit::Value()));
      // Once the call has succeeded the servant may already have finished and deleted itself on
      // the reactor's thread. After this line it is touched only when the call failed.
      bool const called = servant->call(request, loop_.get());
      holder.release();
      if (!called)
        servant->close();
      return called;
    }

    static json_spirit::Object mode(const char *name)
    {
      json_spirit::Object params;
      params["mode"] = name;
      return params;
    }

    // waitpid answers -1 with ECHILD only when the process is no longer a child of ours, that is,
    // when someone has waited for it. A running child gives 0, and a dead one not yet waited for
    // gives its own pid.
    static bool reaped(int pid)
    {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
    }

    Log_Capture log_;
    Servant_Dir dir_;
    // Declared last and so destroyed first: the reactor's thread has ended before the directory
    // and the log capture go.
    Event_Loop loop_;
  };
}

TEST_F(Servant_Calls, an_answer_reaches_the_reactor_thread_then_the_channel_closes_once)
{
  Servant_Events events;
  json_spirit::Object params = mode("answer");
  params["vm_moid"] = "vm-42";
  ASSERT_TRUE(call(events, "starter", params));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(1, events.inputs);
  EXPECT_EQ(1, events.closes);
  ASSERT_EQ(JSON_RPC_Object::TYPE_RESPONSE, events.type);
  const json_spirit::Object &result = events.result.get_obj();
  // The service echoes all its parameters, so the comparison covers the whole way there and back.
  EXPECT_EQ(json_spirit::Value(params), result.at("echo"));
  // The configured arguments reached the service's init.
  EXPECT_EQ(json_spirit::Value(json_spirit::Array{"--greeting", "hello"}), result.at("init_args"));
  // The servant's own pid, taken from its answer. By the time the close is reported the child must
  // have been waited for.
  EXPECT_TRUE(reaped(result.at("pid").get_int())) << "the servant process is reaped";
}

TEST_F(Servant_Calls, the_child_gets_the_environment_set_in_the_process_options)
{
  ::setenv("SERVANT_TEST_INHERITED", "from the caller", 1);
  ::setenv("SERVANT_TEST_REPLACED", "old", 1);
  Servant_Events events;
  json_spirit::Object params = mode("env");
  // One variable set only in the options, one only inherited, and one in both, where the value
  // from the options must win.
  params["names"] = json_spirit::Array{"VDDK_VERSION", "SERVANT_TEST_INHERITED", "SERVANT_TEST_REPLACED"};
  ASSERT_TRUE(call(events, "starter", params, {{"VDDK_VERSION", "6.7"}, {"SERVANT_TEST_REPLACED", "new"}}));
  ASSERT_TRUE(events.wait_closed());
  ASSERT_EQ(1, events.inputs);
  const json_spirit::Object &env = events.result.get_obj().at("env").get_obj();
  EXPECT_EQ("6.7", env.at("VDDK_VERSION").get_str());
  EXPECT_EQ("from the caller", env.at("SERVANT_TEST_INHERITED").get_str());
  EXPECT_EQ("new", env.at("SERVANT_TEST_REPLACED").get_str());
}

TEST_F(Servant_Calls, the_childs_log_lines_reach_the_log_callback)
{
  auto captured = std::make_shared<Captured_Log>();
  Servant_Events events;
  json_spirit::Object params = mode("log");
  params["message"] = "copying disk 2000 of vm-42";
  ASSERT_TRUE(call(events, "starter", params, {}, captured));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(1, events.inputs);
  // The log pipe may close a moment after the channel.
  for (int i = 0; i < 6000 && !captured->contains("copying disk 2000 of vm-42"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The lines come through the log pipe, not the channel, hence the polling above after the close
  // was already seen.
  EXPECT_TRUE(captured->contains("copying disk 2000 of vm-42"));
}

TEST_F(Servant_Calls, every_line_a_servant_writes_is_logged_with_its_priority_before_its_answer_is_handed_on)
{
  // Far more than a pipe holds, the reason as the last line before the
  // answer, and a line after the answer: the answer races them all.
  int const chatter = 3000;
  std::string const reason = "Failed to open disk 2000 of vm-42: the host refused the connection";
  // Repeated because answer and log lines travel separately; a wrong order might not show in a
  // single run.
  for (int run = 0; run < 5; ++run)
  {
    SCOPED_TRACE(run);
    auto captured = std::make_shared<Captured_Log>();
    Servant_Events events;
    // Set before the call, so that the servant can note the number of lines when its answer
    // arrives.
    events.log = captured.get();
    json_spirit::Object params = mode("chatter");
    params["lines"] = chatter;
    params["message"] = reason;
    ASSERT_TRUE(call(events, "starter", params, {}, captured));
    ASSERT_TRUE(events.wait_closed());
    ASSERT_EQ(1, events.inputs);
    // 3000 lines of chatter, the reason and the line after the answer make 3002. All of them must
    // be in the log before the answer is handed on.
    EXPECT_EQ(static_cast<size_t>(chatter) + 2, events.lines_at_input);
    std::vector<Captured_Log::Line> const lines = captured->lines();
    // The same number after the close: nothing was logged twice or added late.
    ASSERT_EQ(static_cast<size_t>(chatter) + 2, lines.size());
    for (int i = 0; i < chatter; ++i)
    {
      // ASSERT and not EXPECT: one lost line shifts all that follow, and one message is enough.
      ASSERT_EQ("chatter " + std::to_string(i) + "\n", lines[i].text);
      ASSERT_EQ(LM_INFO, lines[i].priority);
    }
    EXPECT_EQ(reason + "\n", lines[chatter].text);
    EXPECT_EQ(LM_ERROR, lines[chatter].priority) << "a servant's error is an error in its job's log";
    // Index 3001, the line written after the answer. It too keeps its place in the order.
    EXPECT_EQ("unloaded after chatter\n", lines[chatter + 1].text);
    for (const Captured_Log::Line &line : lines)
      ASSERT_EQ("vm-42", line.source) << "each line names its servant";
  }
}

TEST_F(Servant_Calls, a_crash_closes_the_channel_without_an_answer_and_is_logged)
{
  Servant_Events events;
  ASSERT_TRUE(call(events, "starter", mode("crash")));
  ASSERT_TRUE(events.wait_closed());
  // A crash is seen only through the close and the log. Nothing is handed to the input handler,
  // not even an error.
  EXPECT_EQ(0, events.inputs);
  EXPECT_EQ(1, events.closes);
  EXPECT_TRUE(log_.contains(LM_ERROR, "Servant vm-42 (pid")) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_ERROR, "closed its channel without answering."));
  // Signal 11 is the segmentation fault. The log tells of the lost channel and, separately, of how
  // the process ended.
  EXPECT_TRUE(log_.contains(LM_ERROR, "was killed by signal 11 without answering."));
}

// Run alone, in a build with AddressSanitizer, by the test entry
// "servant_leak_report_fails": the servant's leak must fail the test although
// the servant answered and the caller saw nothing wrong.
TEST_F(Servant_Calls, DISABLED_a_servant_that_leaks_answers)
{
  Servant_Events events;
  ASSERT_TRUE(call(events, "starter", mode("leak")));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(1, events.inputs);
}

TEST_F(Servant_Calls, an_error_answer_is_delivered_as_such)
{
  Servant_Events events;
  // The call itself succeeds: an error answer is still an answer and goes through the input
  // handler.
  ASSERT_TRUE(call(events, "starter", mode("error")));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(1, events.inputs);
  EXPECT_EQ(JSON_RPC_Object::TYPE_RESPONSE_ERROR, events.type);
  EXPECT_EQ(-1, events.error_code);
}

TEST_F(Servant_Calls, an_unknown_method_is_answered_by_the_servant_host)
{
  Servant_Events events;
  ASSERT_TRUE(call(events, "starter", mode("answer"), {}, nullptr, "vmware.unknown"));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(JSON_RPC_Object::TYPE_RESPONSE_ERROR, events.type);
  // The JSON-RPC code for a method that was not found. It arrives like an error from the service,
  // so the caller needs no special path for it.
  EXPECT_EQ(-32601, events.error_code);
}

TEST_F(Servant_Calls, answers_that_are_no_answers_fail_with_a_clear_line)
{
  // What a starter script prints in place of a proper answer, and the log line that has to name
  // the fault. $id is the request's id as the script read it, so "another id" turns an id of 5
  // into "x5".
  struct Wire_Case
  {
    const char *title;
    const char *answer;
    const char *logged;
  };
  const Wire_Case cases[] = {
      {"not JSON", "echo 'this is not json'", "Failed to read answer of servant vm-42: not valid JSON"},
      {"no result", "printf '{\"jsonrpc\":\"2.0\",\"id\":%s}\\n' \"$id\"",
       "Failed to read answer of servant vm-42: the answer must hold exactly one of"},
      {"another id", "printf '{\"jsonrpc\":\"2.0\",\"id\":\"x%s\",\"result\":{}}\\n' \"$id\"",
       "Failed to read answer of servant vm-42: its id is not the request's."},
      {"no version", "printf '{\"id\":%s,\"result\":{}}\\n' \"$id\"",
       "Failed to read answer of servant vm-42: \"jsonrpc\" is not \"2.0\"."},
      {"a request", "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"method\":\"x\"}\\n' \"$id\"",
       "Failed to read answer of servant vm-42: not an answer."},
      {"nothing", "exit 0", "closed its channel without answering."},
  };
  int n = 0;
  for (const Wire_Case &c : cases)
  {
    SCOPED_TRACE(c.title);
    // Several cases expect lines that begin alike, so each starts with an empty log and cannot
    // pass on an earlier one's line.
    log_.clear();
    Servant_Events events;
    ASSERT_TRUE(call(events, dir_.script("starter_" + std::to_string(n++), c.answer), mode("answer")));
    ASSERT_TRUE(events.wait_closed());
    // A rejected answer is kept from the input handler, yet the channel closes exactly once, as
    // after a good one.
    EXPECT_EQ(0, events.inputs);
    EXPECT_EQ(1, events.closes);
    EXPECT_TRUE(log_.contains(LM_ERROR, c.logged)) << log_.dump();
  }
}

TEST_F(Servant_Calls, a_starter_that_is_not_there_fails_the_reset)
{
  Servant_Events events;
  // No wait is needed: the reset fails before a process exists, and call() has closed the servant
  // by the time it returns.
  EXPECT_FALSE(call(events, "no_such_starter", mode("answer")));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to find servant starter"));
  // A bare starter name is looked for in the product's bin directory, and the log gives the full
  // path that was tried.
  EXPECT_TRUE(log_.contains("/opt/quorvan/kestrum3/bin/no_such_starter"));
  EXPECT_EQ(0, events.inputs);
}

TEST_F(Servant_Calls, a_notification_cannot_be_called)
{
  // Done by hand instead of through call(), which builds an ordinary request and has no way to
  // mark it as a notification.
  ACE_Event_Handler_var holder = make_servant<Observed_Servant>(nullptr, 0);
  Observed_Servant *servant = dynamic_cast<Observed_Servant *>(holder.handler());
  Servant_Events events;
  servant->events = &events;
  ASSERT_TRUE(servant->reset("starter", dir_.conf().c_str(), nullptr, nullptr, "vm-42"));
  JSON_RPC_Request *notification = new JSON_RPC_Request("test.servant", json_spirit::Object(), json_spirit::Value());
  notification->notify(true);
  // A notification has no answer, so a servant would wait for one in vain; it is refused at the
  // call.
  EXPECT_FALSE(servant->call(JSON_RPC_Object_var(notification), loop_.get()));
  EXPECT_TRUE(log_.contains(LM_ERROR, "not a JSON-RPC request"));
  holder.release();
  servant->close();
  // Read right after close(), without waiting: a servant that was never started reports its close
  // before close() returns.
  EXPECT_EQ(1, events.closes);
}

namespace
{
  // The servant host started on a channel and a log pipe of this test's
  // own, as the agent starts it, so that the test can go away as a killed
  // caller does: both its ends closed.
  struct Orphaned_Servant
  {
    pid_t pid = 0;
    // -1 means not open. A test that closes an end early sets it back to -1, so the destructor
    // does not close the number again, which might by then belong to another file.
    int channel = -1;
    int log = -1;

    bool start(const std::string &conf, const json_spirit::Object &params)
    {
      int pair[2], pipe_ends[2];
      // Both pairs are close-on-exec. Otherwise the child would inherit the test's ends too, hold
      // its own channel open and never see its caller go. The copies made on 0, 1 and 2 lose the
      // flag and stay open in the child.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
      if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // One socket end serves as the child's input and output, as it carries both request and
      // answer; the log pipe takes its error output.
      posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
      // Local copies, because argv wants writable strings. They need to live only until
      // posix_spawn returns.
      std::string program = SERVANT_HOST_PROGRAM, flag = "-f", conf_path = conf;
      char *argv[] = {&program[0], &flag[0], &conf_path[0], nullptr};
      bool const started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
      // The child's ends are closed here right after the spawn, whether it worked or not. With the
      // pipe's writing end still open in this process, read_log() would never reach the end of the
      // log.
      posix_spawn_file_actions_destroy(&actions);
      ::close(pair[1]);
      ::close(pipe_ends[1]);
      channel = pair[0];
      log = pipe_ends[0];
      JSON_RPC_Request const request("test.servant", json_spirit::Value(params), json_spirit::Value(1));
      std::string const line = request.to_string() + "\n";
      // A request is one line ended by a newline. A failed spawn skips the write, and a partial
      // write counts as failure.
      return started && ::write(channel, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The child's wait status, -1 when it did not end within a minute.
    int wait_end()
    {
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      int status = 0;
      while (std::chrono::steady_clock::now() < deadline)
      {
        // 0 while the child runs, its pid once it has ended.
        if (::waitpid(pid, &status, WNOHANG) == pid)
          return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child was killed and waited for just before, so a hanging servant does not outlive the
      // test. A real wait status is never -1.
      return -1;
    }

    // Reads until the pipe's last writer is gone, so it is meant for after wait_end(). With the
    // log already closed it returns an empty text.
    std::string read_log()
    {
      std::string text;
      char buffer[4096];
      for (ssize_t n; log >= 0 && (n = ::read(log, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
      return text;
    }

    ~Orphaned_Servant()
    {
      if (channel >= 0)
        ::close(channel);
      if (log >= 0)
        ::close(log);
    }
  };

  bool wait_for_file(const std::string &path)
  {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked at once more, so a file that appeared during the last nap still counts.
    return ::access(path.c_str(), F_OK) == 0;
  }
}

// A caller that dies closes its ends of the channel and of the log pipe: the
// service learns that its caller is gone, and its log lines after that fail
// without ending it.
TEST(Servant_Host, a_servant_whose_caller_closed_its_channel_sees_it_gone_and_outlives_its_log_pipe)
{
  Servant_Dir dir;
  struct Case
  {
    const char *what;
    bool log_closed;
  } const cases[] = {{"channel closed", false}, {"channel and log pipe closed", true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A marker for each case, "gone_0" and "gone_1": both share the directory, and the first one's
    // file would otherwise satisfy the second.
    std::string const gone_file = dir.file(std::string("gone_") + (c.log_closed ? "1" : "0"));
    json_spirit::Object params{{"mode", "orphan"}, {"gone_file", gone_file}, {"lines", 200}};
    Orphaned_Servant servant;
    ASSERT_TRUE(servant.start(dir.conf(), params));
    // The channel is closed only when the service is known to be running; closed earlier, it would
    // test the start of the host and not a caller lost in mid-work.
    ASSERT_TRUE(wait_for_file(gone_file + ".started"));
    ::close(servant.channel);
    servant.channel = -1;
    if (c.log_closed)
    {
      ::close(servant.log);
      servant.log = -1;
    }
    int const status = servant.wait_end();
    ASSERT_NE(-1, status) << "the servant never saw its caller go";
    // A write to a pipe nobody reads raises SIGPIPE, which by default ends the process. With the
    // log pipe closed, a normal exit shows that the servant got past that.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, access(gone_file.c_str(), F_OK));
    if (!c.log_closed)
    {
      std::string const log = servant.read_log();
      EXPECT_NE(std::string::npos, log.find("is gone (its channel closed)")) << log;
      // The 200 lines are numbered from 0, so 199 is the last: the service went through its whole
      // clean-up after noticing the loss.
      EXPECT_NE(std::string::npos, log.find("cleaning up after the caller 199")) << log;
    }
  }
}
