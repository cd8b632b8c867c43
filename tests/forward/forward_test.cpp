// JSON-RPC forwarding from this process through the backup server stand-in
// to the agent program and back: answers, error answers, an agent that is
// absent or gone, a wrong access key, requests crossing in parallel, an
// agent that ended with its polls open followed by one of the same host.

#include "utils/agent/backupd_info.h"

#include "json_rpc/json_rpc_forward.h"
#include "json_spirit/json_spirit_writer.h"
#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/servant_requests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char HOST_UUID[] = "agent-host-1";

  // One server and one agent program serve the whole suite, since starting them is left to the
  // suite's set-up. Tests that need an agent of their own start it on another channel of the same
  // server, so that they can stop it without harm to the shared one. The z_ test is the exception:
  // a test placed after it must not count on agent_.
  class Forward_Test : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      // The order matters: write_conf needs the server's root and the agent is given the server. A
      // failed ASSERT leaves this function early, with the later pointers still null.
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      // The quoted "-t 1" reaches the servant as its initial arguments; the first test reads them
      // back as two strings.
      conf_ = write_conf("svc.conf", std::string("# agent services of the tests\n"
                                                                  "dynamic test.echo JSON_RPC_Handler * ") +
                                                          TEST_SERVANT_SERVICE +
                                                          ":_make_Test_Servant_Handler() active \"-t 1\"\n");
      agent_ = new Agent_Process(*server_, HOST_UUID, conf_);
      ASSERT_TRUE(agent_->start()) << agent_->last_error();
    }

    static void TearDownTestSuite()
    {
      // The agent goes before the server it was given. After a set-up that stopped half way a
      // pointer may be null, which delete accepts.
      delete agent_;
      agent_ = nullptr;
      delete server_;
      server_ = nullptr;
    }

    static std::string write_conf(const std::string &name, const std::string &text)
    {
      std::string const path = server_->root() + "/" + name;
      // The unnamed stream is closed at the end of this statement, so the text is in the file
      // before a program is told its path.
      std::ofstream(path) << text;
      return path;
    }

    // Where a servant of this host sends its requests.
    static Backupd_Info endpoint(const std::string &channel = HOST_UUID)
    {
      // The channel picks the agent that gets the request; without an argument it is that of the
      // suite's agent.
      return backupd_endpoint(*server_, channel);
    }

    // The pid of the agent that served the request, -1 when none did.
    static int served_by(const std::string &channel, unsigned int timeout_seconds)
    {
      Value result;
      JSON_RPC_Forward_Error error;
      // Called from plain threads as well as from the test body, so a failure is recorded with
      // ADD_FAILURE and reported as -1: ASSERT macros cannot be used in a function that returns a
      // value.
      if (!json_rpc_forward(endpoint(channel), "test.echo", json("{\"mode\": \"answer\"}"), result,
                            json_spirit::obj_type, &error, timeout_seconds))
      {
        ADD_FAILURE() << error.code << " " << error.message;
        return -1;
      }
      return result.get_obj().at("pid").get_int();
    }

    static Backup_Server_Process *server_;
    static Agent_Process *agent_;
    static std::string conf_;
  };

  Backup_Server_Process *Forward_Test::server_ = nullptr;
  Agent_Process *Forward_Test::agent_ = nullptr;
  std::string Forward_Test::conf_;
}

TEST_F(Forward_Test, the_agent_answers_through_the_server)
{
  Value result;
  JSON_RPC_Forward_Error error;
  ASSERT_TRUE(json_rpc_forward(endpoint(), "test.echo", json("{\"mode\": \"answer\", \"x\": 7}"), result,
                               json_spirit::obj_type, &error))
      << error.message;
  const Object &answer = result.get_obj();
  EXPECT_EQ(answer.at("echo").get_obj().at("x").get_int(), 7);
  // A pid equal to the agent's shows that the servant ran in the other process and not in this
  // one.
  EXPECT_EQ(answer.at("pid").get_int(), agent_->pid()) << "served by the agent program";
  EXPECT_EQ(json_spirit::write_string(answer.at("init_args")), "[\"-t\",\"1\"]");
}

TEST_F(Forward_Test, an_error_answer_reaches_the_caller)
{
  // The first case is an error that the bound servant is asked to give; the second names a method
  // for which the configuration has no line. Code and message must both arrive unchanged.
  struct Case
  {
    const char *method;
    const char *params;
    int code;
    const char *message;
  } const cases[] = {
    {"test.echo", "{\"mode\": \"error\"}", -1, "Failed to initialize members"},
    {"test.unbound", "{}", -32601, "Method not found"},
  };
  for (const Case &c : cases)
  {
    Value result;
    JSON_RPC_Forward_Error error;
    Log_Capture log;
    EXPECT_FALSE(json_rpc_forward(endpoint(), c.method, json(c.params), result, json_spirit::obj_type, &error))
        << c.method;
    EXPECT_EQ(error.code, c.code) << c.method;
    EXPECT_EQ(error.message, c.message) << c.method;
  }
}

TEST_F(Forward_Test, a_channel_no_agent_keeps_is_refused_at_once)
{
  Value result;
  JSON_RPC_Forward_Error error;
  Log_Capture log;
  EXPECT_FALSE(json_rpc_forward(endpoint("agent-host-2"), "test.echo", json("{}"), result, json_spirit::obj_type,
                                &error));
  // No test starts an agent for agent-host-2. The error names the channel, so a caller can tell a
  // missing agent from a method that failed.
  EXPECT_EQ(error.code, -32000);
  EXPECT_EQ(error.message, "No agent keeps channel agent-host-2");
}

TEST_F(Forward_Test, a_wrong_access_key_is_refused)
{
  Backupd_Info info = endpoint();
  info.access_key = "not-the-key";
  Value result;
  JSON_RPC_Forward_Error error;
  Log_Capture log;
  EXPECT_FALSE(json_rpc_forward(info, "test.echo", json("{}"), result, json_spirit::obj_type, &error));
  // The refusal comes as an HTTP status, not as a JSON-RPC error object, so the code stays 0 and
  // the 401 is found in the message text.
  EXPECT_EQ(error.code, 0);
  EXPECT_NE(error.message.find("401"), std::string::npos) << error.message;
  // A request without a key must be refused like one with a wrong key.
  info.access_key.clear();
  EXPECT_FALSE(json_rpc_forward(info, "test.echo", json("{}"), result, json_spirit::obj_type, &error));
  EXPECT_NE(error.message.find("401"), std::string::npos) << error.message;
}

TEST_F(Forward_Test, parallel_requests_each_get_their_own_answer)
{
  // Each thread writes its own element, so no lock is needed, and the joins come before the reads.
  // A request that fails leaves its -1, which matches no index.
  std::vector<int> seen(8, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([i, &seen] {
      Value result;
      Object params;
      params["mode"] = Value("answer");
      params["n"] = Value(i);
      if (json_rpc_forward(endpoint(), "test.echo", Value(params), result, json_spirit::obj_type))
        seen[i] = result.get_obj().at("echo").get_obj().at("n").get_int();
    });
  for (std::thread &caller : callers)
    caller.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(seen[i], i);
}

TEST_F(Forward_Test, an_agent_that_cannot_load_its_services_does_not_start)
{
  // The line is well formed but its library does not exist, so loading the service is what fails.
  // The exit code 5 sets this apart from the refused key, which ends with 4.
  std::string const conf =
    write_conf("broken.conf", "dynamic test.echo JSON_RPC_Handler * /no/such/library.so:_make_X() active\n");
  Agent_Process broken(*server_, "agent-host-3", conf, "broken");
  Log_Capture log;
  EXPECT_FALSE(broken.start());
  EXPECT_EQ(broken.exit_code(), 5);
}

TEST_F(Forward_Test, an_agent_with_a_wrong_access_key_does_not_start)
{
  // The configuration is empty, so no service can fail to load and the key is left as the reason
  // for the exit.
  Agent_Process stranger(*server_, "agent-host-4", write_conf("stranger.conf", ""), "stranger");
  stranger.access_key("not-the-key");
  Log_Capture log;
  EXPECT_FALSE(stranger.start());
  EXPECT_EQ(stranger.exit_code(), 4);
  Value result;
  JSON_RPC_Forward_Error error;
  // The refused agent must not have claimed its channel: a request there gets the same code as one
  // for a channel without an agent.
  EXPECT_FALSE(json_rpc_forward(endpoint("agent-host-4"), "test.echo", json("{}"), result, -1, &error));
  EXPECT_EQ(error.code, -32000);
}

TEST_F(Forward_Test, requests_go_to_the_live_agent_not_to_the_polls_of_one_that_ended)
{
  // Both agents below use this channel, one after the other, so the server may still hold polls of
  // the first when the second starts.
  const char channel[] = "agent-host-5";
  Agent_Process ended(*server_, channel, conf_, "ended");
  // Its polls stay open at the server long after it ends.
  ended.poll_seconds(60);
  ASSERT_TRUE(ended.start()) << ended.last_error();
  // Shows that the first agent did serve the channel; without this the test could pass with polls
  // that were never opened.
  EXPECT_EQ(served_by(channel, 10), ended.pid());
  // Every worker back in a poll before the agent ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(ended.stop(), 0);
  Agent_Process live(*server_, channel, conf_, "live");
  ASSERT_TRUE(live.start()) << live.last_error();
  // A request given to a poll of the ended agent would wait out this
  // time-out and come back as -32001; each must be answered by the live one.
  constexpr unsigned int long_timeout = 120;
  // The vector keeps its size until the joins, so the references held by the threads stay valid.
  // The 0 put in beforehand is no agent's pid, and -1 marks a request that failed.
  std::vector<int> pids(8, 0);
  std::vector<std::thread> callers;
  for (int &pid : pids)
    callers.emplace_back([&pid, channel] { pid = served_by(channel, long_timeout); });
  for (std::thread &caller : callers)
    caller.join();
  for (int pid : pids)
    EXPECT_EQ(pid, live.pid());
}

// Last, since it stops the suite's agent.
TEST_F(Forward_Test, z_an_agent_gone_is_a_clear_error)
{
  // From here on the suite's agent is gone, while the server still runs and takes the request.
  EXPECT_EQ(agent_->stop(), 0);
  Value result;
  JSON_RPC_Forward_Error error;
  Log_Capture log;
  EXPECT_FALSE(json_rpc_forward(endpoint(), "test.echo", json("{\"mode\": \"answer\"}"), result, json_spirit::obj_type,
                                &error));
  // -32000 is what a channel without an agent gets in the tests above; -32002 is accepted as well.
  // A time-out, -32001, would fail here.
  EXPECT_TRUE(error.code == -32000 || error.code == -32002) << error.code << " " << error.message;
}

// A stop signal lets a task the agent runs for a request (an unmount, say)
// end before the agent exits: it is not cut off half way.
TEST_F(Forward_Test, a_stopped_agent_lets_its_running_tasks_end_before_it_exits)
{
  // A separate configuration and channel, so that stopping this agent does not depend on the
  // suite's agent, which the test before has ended.
  std::string const conf = write_conf("svc_tasks.conf", std::string("dynamic test.echo JSON_RPC_Handler * ") +
                                                          TEST_SERVANT_SERVICE +
                                                          ":_make_Test_Servant_Handler() active \"\"\n");
  Agent_Process agent(*server_, "agent-host-tasks", conf);
  ASSERT_TRUE(agent.start()) << agent.last_error();
  // The task's mark of completion. One left by an earlier run would make the checks below
  // meaningless, so it is removed first.
  std::string const done = server_->root() + "/slow_task.done";
  ::unlink(done.c_str());
  Value result;
  JSON_RPC_Forward_Error error;
  // The answer comes back while the task still runs. The next three checks have to fit in its 1500
  // ms, so a slow step added between here and stop() would break the test.
  ASSERT_TRUE(json_rpc_forward(endpoint("agent-host-tasks"), "test.echo",
                               json("{\"mode\": \"task\", \"ms\": 1500, \"done_file\": \"" + done + "\"}"), result,
                               json_spirit::obj_type, &error))
      << error.message;
  ASSERT_TRUE(result.get_obj().at("succeeded").get_bool());
  EXPECT_NE(0, ::access(done.c_str(), F_OK)) << "the task is still running";
  EXPECT_EQ(0, agent.stop()) << "the agent exits normally";
  // The file was absent before stop() and is there after it, so the task ended while the agent was
  // shutting down.
  EXPECT_EQ(0, ::access(done.c_str(), F_OK)) << "the task ran to its end before the agent exited";
}
