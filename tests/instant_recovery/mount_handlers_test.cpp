/*
 * Sends requests to the JSON-RPC mount and drop handlers through a link and checks the replies and
 * the log. Both handlers first get malformed parameters, as a call and as a notification; the drop
 * handler then gets an object without a record id and one with an unknown id. That last request is
 * answered before its task ends, so the test waits for the task manager before reading the log.
 */
#include "instant_recovery_fixture.h"

#include "support/json_rpc_handler_link.h"
#include "support/log_capture.h"

#include "task_manager/task_manager.h"

#include <gtest/gtest.h>

extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Mount_Handler(ACE_Service_Object_Exterminator *);
extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Drop_Handler(ACE_Service_Object_Exterminator *);

using json_spirit::Object;
using json_spirit::Value;
using namespace ir_test;

TEST(Mount_Handlers, requests_are_handed_to_the_task_manager_and_answered_once)
{
  placement(); // the servers, and the task types registered
  struct Case
  {
    Handler_Factory factory;
    const char *invalid;
    const char *failed;
  } const cases[] = {
    {_make_JSON_RPC_VMware_Mount_Handler, "Invalid params to mount VMware.\n", "Failed to mount VMware.\n"},
    {_make_JSON_RPC_VMware_Drop_Handler, "Invalid params to unmount VMware.\n", "Failed to unmount VMware.\n"},
  };
  for (const Case &c : cases)
  {
    Handler_Link link(c.factory);
    Log_Capture log;
    // The parameters are an array holding a number, not an object, hence -32602, the JSON-RPC code
    // for invalid params.
    Answer answer = link.call(Value(json_spirit::Array{Value(1)}));
    EXPECT_EQ(answer.replies, 1);
    EXPECT_EQ(answer.code, -32602);
    EXPECT_EQ(answer.message, c.invalid);
    // A notification gets no answer, whatever it holds.
    answer = link.send_line("{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"params\": [3]}", false);
    EXPECT_EQ(answer.replies, 0);
    EXPECT_TRUE(log.contains(c.invalid));
  }

  // The unmount needs the record and the user before it is submitted.
  Handler_Link drop(_make_JSON_RPC_VMware_Drop_Handler);
  {
    Log_Capture log;
    // An object passes the parameter check, but catalog_id is absent, so the answer is -32603
    // (internal error) instead of -32602.
    Answer const answer = drop.call(Value(Object{{"uid", "u"}}));
    EXPECT_EQ(answer.code, -32603);
    EXPECT_EQ(answer.message, "Failed to unmount VMware.\n");
    EXPECT_TRUE(log.contains("Lack of catalog_id/uid in instant recovery task"));
  }
  // Accepted: answered true at once; the task then fails on the unknown record.
  Log_Capture log;
  Answer const accepted = drop.call(Value(Object{{"catalog_id", 999999}, {"uid", "u"}}));
  EXPECT_EQ(accepted.replies, 1);
  EXPECT_FALSE(accepted.is_error) << accepted.describe();
  EXPECT_TRUE(accepted.result.type() == json_spirit::bool_type && accepted.result.get_bool());
  // The failure is logged by the task, not by the reply, so the log can be relied on only after
  // this wait.
  Task_Manager_Singleton::instance()->wait_all();
  EXPECT_TRUE(log.contains("Failed to get instant recovery catalog."));
}
