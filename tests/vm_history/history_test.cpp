/*
 * Runs the VMware helper functions against known input and compares results, output arguments and
 * log text. The history and port tests work in memory. The protected-flag tests go over HTTP to a
 * backup server process shared by the whole binary, where a test either registers resources or
 * plants a canned answer for the resources path. Log_Capture objects are scoped so that each check
 * sees the lines of its own calls. Changes to shared state, such as the canned answer or PATH, are
 * undone at the end of the test that made them.
 */
#include "vmware/common/utils.h"

#include "http/upstream_json_restful_client.h"
#include "json_spirit/json_spirit_writer.h"
#include "support/backup_server_environment.h"
#include "support/backup_server_process.h"
#include "support/free_port.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Starts out null and is filled in through the global environment below, so it may be
  // dereferenced inside test bodies but not during static initialisation.
  Backup_Server_Process *server = nullptr;

  ::testing::Environment *const environment =
      ::testing::AddGlobalTestEnvironment(new Backup_Server_Environment<Upstream_JSON_RESTful_Client>(server));
}

// ---- histories

TEST(VM_History_Map, same_key_twice_keeps_both_in_order)
{
  VM_History_Map hist;
  // The later key goes in first and twice. The dump must sort by key and keep insertion order
  // among equal keys, which gives a, first, second.
  VM_History *first = add_vm_hist(hist, "uuid-b");
  first->name = "first";
  VM_History *second = add_vm_hist(hist, "uuid-b");
  second->name = "second";
  add_vm_hist(hist, "uuid-a")->name = "a";
  EXPECT_EQ(hist.size(), 3u);
  // With a duplicate key the lookup returns the entry that was added first.
  EXPECT_EQ(get_vm_hist(hist, "uuid-b"), first);
  EXPECT_EQ(get_vm_hist(hist, "uuid-x"), nullptr);
  EXPECT_EQ(first->name, "first");  // still valid after later inserts

  json_spirit::Array const dumped = dump_vm_history(hist);
  ASSERT_EQ(dumped.size(), 3u);
  EXPECT_EQ(dumped[0].get_obj().at("name").get_str(), "a");
  EXPECT_EQ(dumped[1].get_obj().at("name").get_str(), "first");
  EXPECT_EQ(dumped[2].get_obj().at("name").get_str(), "second");
}

TEST(VM_History_Map, job_result_text)
{
  VM_History_Map hist;
  VM_History *h = add_vm_hist(hist, "k");
  h->host = "esx1";
  h->name = "vm1";
  h->uuid = "4200";
  // 2 to the power 40 is 1099511627776, too big for 32 bits, so a narrowed size would show in the
  // text.
  h->size = 1ull << 40;
  h->set_size = 10;
  h->storaged_size = 5;
  h->succeed = true;
  h->start_time = 1700000000;
  // 3661 seconds after the start, that is 1 h 1 min 1 s: 22:13:20 becomes 23:14:21. The expected
  // text is the UTC reading of both times.
  h->end_time = 1700003661;
  h->transport_modes = "nbd";
  // A record left as created: its times and transport modes print as "-", while host, name and
  // uuid print as empty strings.
  add_vm_hist(hist, "l");
  // Members come out in name order, not in the order they were set, so the whole text can be
  // compared at once.
  EXPECT_EQ(json_spirit::write_string(Value(dump_vm_history(hist))),
            R"([{"end_time":"2023-11-14 23:14:21","host":"esx1","name":"vm1","retry":false,"set_size":10,)"
            R"("size":1099511627776,"start_time":"2023-11-14 22:13:20","storaged_size":5,"succeed":true,)"
            R"("transport_modes":"nbd","uuid":"4200"},)"
            R"({"end_time":"-","host":"","name":"","retry":false,"set_size":0,"size":0,"start_time":"-",)"
            R"("storaged_size":0,"succeed":false,"transport_modes":"-","uuid":""}])");
}

// ---- resource flags from the backup server

TEST(Protected_Flag, read_from_the_resources_path)
{
  ASSERT_EQ(server->add_resource("res-p", "vc", 443, "u", "p", true, {"managed", "protected"}), "res-p");
  ASSERT_EQ(server->add_resource("res-n", "vc", 443, "u", "p", true, {"managed"}), "res-n");
  // A uuid with characters that must be encoded in a query still finds itself.
  ASSERT_EQ(server->add_resource("res &=+/x", "vc", 443, "u", "p", true, {"protected"}), "res &=+/x");
  bool flag = false;
  // The return value tells whether the answer was understood; the flag tells whether "protected"
  // was in it.
  EXPECT_TRUE(get_vm_protected_flags("res-p", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(get_vm_protected_flags("res-n", flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(get_vm_protected_flags("res &=+/x", flag));
  EXPECT_TRUE(flag);
  // Set to true first, so that the false below proves the call wrote it. An unknown uuid counts as
  // a success without rows.
  flag = true;
  EXPECT_TRUE(get_vm_protected_flags("unknown", flag));  // {"rows": []}
  EXPECT_FALSE(flag);
}

TEST(Protected_Flag, empty_uuid)
{
  Log_Capture log;
  bool flag = true;
  EXPECT_FALSE(get_vm_protected_flags("", flag));
  // An empty uuid is refused before the flag is touched, unlike the failures in the next test,
  // which reset it to false.
  EXPECT_TRUE(flag);
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "resource_uuid is empty"));
}

TEST(Protected_Flag, answers_of_other_shapes)
{
  // One matching row is enough, and a row without a flags member is tolerated. A member of the
  // wrong type spoils the whole answer: [1, "protected"] fails although the wanted flag follows
  // the number.
  struct Case
  {
    const char *body;
    bool result;
    bool flag;
  } const cases[] = {
    {R"({"rows": []})", true, false},
    {R"({"rows": [{"flags": []}, {"flags": ["protected"]}, {"no_flags": 1}]})", true, true},
    {R"({"total": 0})", false, false},
    {R"({"rows": {}})", false, false},
    {R"({"rows": [1]})", false, false},
    {R"({"rows": [{"flags": "protected"}]})", false, false},
    {R"({"rows": [{"flags": [1, "protected"]}]})", false, false},
    {R"([])", false, false},
  };
  for (const Case &c : cases)
  {
    // Status 200 sends the body on to the parser, so these rows test its shape and not the
    // transport.
    ASSERT_TRUE(server->set_fault("/q4/r/v2/resources", 200, c.body));
    Log_Capture log;
    bool flag = true;
    EXPECT_EQ(get_vm_protected_flags("res-p", flag), c.result) << c.body;
    EXPECT_EQ(flag, c.flag) << c.body;
    if (!c.result)
      EXPECT_TRUE(log.contains(LM_ERROR, "Unrecognized resource info: ")) << c.body << "\n" << log.dump();
  }
  // An HTTP error is reported with a different message from a body that cannot be understood.
  ASSERT_TRUE(server->set_fault("/q4/r/v2/resources", 500, R"({"error":"down"})"));
  {
    Log_Capture log;
    bool flag = true;
    EXPECT_FALSE(get_vm_protected_flags("res-p", flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get resource state from backupd.")) << log.dump();
  }
  // Status 0 with an empty body takes the canned answer away; the server is shared, so it must not
  // outlive this test.
  ASSERT_TRUE(server->set_fault("/q4/r/v2/resources", 0, ""));
}

// ---- logging helpers

TEST(Log_Helpers, vm_info_lines)
{
  Log_Capture log;
  log_vm_info(VM_Info());
  ASSERT_EQ(log.lines().size(), 1u);
  std::string const text = log.lines()[0].text;
  EXPECT_EQ(text.find("VM info:\nBIOS UUID:     \nInstance UUID: \n"), 0u) << text;
  EXPECT_NE(text.find("Power state:   unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Host version:  0.0\n"), std::string::npos) << text;
  // The last line is 19 characters long with its newline, so this proves that nothing follows it.
  EXPECT_EQ(text.substr(text.size() - 19), "Host version:  0.0\n");
}

TEST(Log_Helpers, object_members)
{
  Object obj;
  obj["s"] = Value("text");
  obj["b"] = Value(true);
  obj["i"] = Value(-5);
  // The largest unsigned 64-bit value; printed as signed it would read -1.
  obj["u"] = Value(18446744073709551615ull);
  obj["o"] = Value(Object());
  // A secure string is logged by name with an empty value, which keeps its text out of the log.
  // Nested objects and reals are left blank in the same way.
  obj["p"] = Value(json_spirit::Secure_String(std::string("hunter2")));
  obj["r"] = Value(1.5);
  Log_Capture log;
  log_object("Params:", obj);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "Params:\nb: 1\ni: -5\no: \np: \nr: \ns: text\nu: 18446744073709551615\n");
}

TEST(Log_Helpers, nfs_client_warning)
{
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string const old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  std::string const dir = server->root() + "/fakebin";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  {
    // PATH now names just the empty directory, so a mount.nfs installed on the host cannot be
    // found. The mkdir above needed the old PATH and had to run earlier.
    setenv("PATH", dir.c_str(), 1);
    Log_Capture log;
    check_nfs_client();
    EXPECT_TRUE(log.contains(LM_WARNING, "Cannot find mount.nfs command.")) << log.dump();
  }
  std::ofstream(dir + "/mount.nfs") << "#!/bin/sh\n";
  // A file created by ofstream has no execute permission, so it is added here to make the file
  // pass as a command.
  chmod((dir + "/mount.nfs").c_str(), 0755);
  {
    // Two empty entries come before the directory; the search has to get past them to the third.
    setenv("PATH", ("::" + dir).c_str(), 1);
    Log_Capture log;
    check_nfs_client();
    EXPECT_FALSE(log.contains("mount.nfs")) << log.dump();
  }
  setenv("PATH", old_path.c_str(), 1);
}

// ---- ports

TEST(Parse_Port, numbers_from_1_to_65535)
{
  // Rows that fail expect 7, the value set before the call, so a refused text must leave the
  // output alone. Cut down to 16 bits, 65536 would become 0 and 70000 would become 4464, hence the
  // range check must come before the narrowing.
  struct Case
  {
    const char *text;
    bool ok;
    uint16_t port;
  } const cases[] = {
    {"443", true, 443}, {"65535", true, 65535}, {"1", true, 1}, {"+80", true, 80},
    {"0", false, 7},    {"70000", false, 7},    {"65536", false, 7}, {"-1", false, 7},
    {"80x", false, 7},  {"x80", false, 7},      {" 80", false, 7},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    uint16_t port = 7;
    EXPECT_EQ(parse_port(c.text, port), c.ok) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    // The debug line must appear for refused texts and be absent for accepted ones.
    EXPECT_EQ(log.contains(LM_DEBUG, std::string("PORT is invalid converted by ") + c.text), !c.ok) << c.text;
  }
  Log_Capture log;
  uint16_t port = 7;
  // Null and empty texts are caller errors with a message of their own at a higher level.
  EXPECT_FALSE(parse_port(nullptr, port));
  EXPECT_FALSE(parse_port("", port));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "orig is NULL or \"\""));
}
