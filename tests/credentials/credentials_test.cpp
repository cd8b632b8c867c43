/*
 * Follows a VMware resource from its stored login to a configured servant: query over JSON-RPC,
 * deciphering of the password, choice of VDDK release, parameter file, SOAP timeouts and the
 * child's environment. The tests share one server process through a global pointer, and also the
 * process-wide RPC channel and connect parameters. A test that sets a fault, reopens the channel
 * or changes a timeout therefore puts the normal state back at its end. Failure cases look at
 * captured log text as well as the returned value, because the log tells which check refused the
 * input.
 */
#include "vmware/common/utils.h"
#include "vmware/common/vmware_connect_params.h"

#include "json_rpc/global_json_rpc_channel.h"
#include "json_spirit/json_spirit_reader.h"
#include "runtime/password_cipher.h"
#include "servant/servant.h"
#include "support/backup_server_environment.h"
#include "support/backup_server_process.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Nothing here assigns it. The environment below receives it and must have filled it before the
  // first test body runs, since tests and fixtures dereference it without a check.
  Backup_Server_Process *server = nullptr;

  ::testing::Environment *const environment =
      ::testing::AddGlobalTestEnvironment(new Backup_Server_Environment<Global_JSON_RPC_Channel>(server));

  // Gives an empty object when the text is not a JSON object, so get_obj() is not called on
  // another kind of value. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  Object parse_object(const std::string &text)
  {
    Value value;
    EXPECT_TRUE(json_spirit::read(text, value)) << text;
    return value.type() == json_spirit::obj_type ? value.get_obj() : Object();
  }

  // Enciphers with the key read_password_key() supplies, so that get_host_info() can decipher the
  // result. The cipher text depends on that key and so cannot be written into the tests as a
  // literal.
  std::string cipher_of(const std::string &plain)
  {
    std::string key, cipher;
    EXPECT_TRUE(read_password_key(key));
    EXPECT_TRUE(encrypt_string(plain, key.data(), key.size(), cipher));
    return cipher;
  }
}

// ---- "vmware.query" over the socket

TEST(Vmware_Query, fills_the_login_with_the_deciphered_password)
{
  // The quote inside the password has to survive JSON escaping on the way in and on the way out.
  ASSERT_EQ(server->add_resource("res-1", "vc1.example", 8443, "administrator@vsphere.local", "S3cr\"et!", true),
            "res-1");
  // The starting values differ from the stored ones, so a field that is not filled shows up. The
  // 42 has no counterpart in the resource and must come through unchanged.
  VMware_Login login("", 0, "", "", false, 42);
  Log_Capture log;
  ASSERT_TRUE(get_host_info("res-1", login)) << log.dump();
  EXPECT_EQ(login.host, "vc1.example");
  EXPECT_EQ(login.port, 8443);
  EXPECT_EQ(login.username, "administrator@vsphere.local");
  EXPECT_EQ(login.password, "S3cr\"et!");
  EXPECT_TRUE(login.ssl);
  EXPECT_EQ(login.retry_timeout, 42u);
  // Only the part before the quote is searched for, so the check holds whether or not a log line
  // would escape the quote.
  EXPECT_FALSE(log.contains("S3cr"));
}

TEST(Vmware_Query, error_answer_is_a_request_failure)
{
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info("no-such-resource", login));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to request 'vmware.query'.")) << log.dump();
  EXPECT_TRUE(log.contains("Resource not found"));
  // An error answer has to end the call before its result is looked at.
  EXPECT_FALSE(log.contains("result is not object"));
}

TEST(Vmware_Query, result_that_is_not_an_object)
{
  // "$id" stands for the id of the current request. The answer thus passes the id check and fails
  // only on its result, which is an array.
  ASSERT_TRUE(server->set_fault("/q4/rpc", 200, R"({"jsonrpc":"2.0","id":"$id","result":[1,2]})"));
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info("res-1", login));
  // Status 0 with an empty body removes the fault, so that later queries get the server's own
  // answers again.
  ASSERT_TRUE(server->set_fault("/q4/rpc", 0, ""));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "result is not object!")) << log.dump();
  EXPECT_FALSE(log.contains("Failed to request"));
}

// An answer to another request (its id is not this request's) is refused.
TEST(Vmware_Query, answer_to_another_request)
{
  ASSERT_TRUE(server->set_fault("/q4/rpc", 200, R"({"jsonrpc":"2.0","id":123456789,"result":{}})"));
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info("res-1", login));
  ASSERT_TRUE(server->set_fault("/q4/rpc", 0, ""));
  EXPECT_TRUE(log.contains("the answer's id is not the request's")) << log.dump();
}

// A result with keys missing or of the wrong kind, through the socket: the
// clear message, without the enciphered password.
TEST(Vmware_Query, result_with_missing_or_wrong_keys)
{
  // One defect for each row: no password, a port given as a string, a port above 65535. The
  // password text need not decipher, as the expected message comes from the key checks.
  const char *results[] = {
    R"({"address":"esx9","port":443,"username":"root","ssl":true})",
    R"({"address":"esx9","port":"443","username":"root","ssl":true,"password":"c2VjcmV0LWNpcGhlcg=="})",
    R"({"address":"esx9","port":70000,"username":"root","ssl":true,"password":"c2VjcmV0LWNpcGhlcg=="})",
  };
  for (const char *result : results)
  {
    std::string const answer = std::string(R"({"jsonrpc":"2.0","id":"$id","result":)") + result + "}";
    ASSERT_TRUE(server->set_fault("/q4/rpc", 200, answer));
    Log_Capture log;
    VMware_Login login;
    EXPECT_FALSE(get_host_info("res-1", login)) << result;
    EXPECT_TRUE(log.contains(LM_ERROR, "Invalid host info '")) << log.dump();
    EXPECT_FALSE(log.contains("c2VjcmV0LWNpcGhlcg==")) << log.dump();
  }
  ASSERT_TRUE(server->set_fault("/q4/rpc", 0, ""));
}

// Answers the server gives with keys missing or of the wrong kind: a clear
// error, no password in the log, and nothing crashes.
TEST(Vmware_Query, malformed_answers_over_the_socket)
{
  // An error with a null id, an answer with neither result nor error, text that is not JSON, and
  // an array in place of an object. These must be reported as a failed request, unlike a matching
  // answer whose result has the wrong type.
  const char *answers[] = {
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Failed to get VMware resource"}})",
    R"({"jsonrpc":"2.0"})",
    R"(not json at all)",
    R"([])",
  };
  for (const char *answer : answers)
  {
    ASSERT_TRUE(server->set_fault("/q4/rpc", 200, answer));
    Log_Capture log;
    VMware_Login login;
    EXPECT_FALSE(get_host_info("res-1", login)) << answer;
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to request 'vmware.query'.")) << answer << "\n" << log.dump();
  }
  ASSERT_TRUE(server->set_fault("/q4/rpc", 500, R"({"error":"boom"})"));
  {
    Log_Capture log;
    VMware_Login login;
    EXPECT_FALSE(get_host_info("res-1", login));
    EXPECT_TRUE(log.contains("HTTP 500")) << log.dump();
  }
  ASSERT_TRUE(server->set_fault("/q4/rpc", 0, ""));
}

// The channel is shared by the process, so it is reopened with the right key at the end; otherwise
// the following queries would be refused as well.
TEST(Vmware_Query, wrong_access_key_is_refused)
{
  ASSERT_TRUE(Global_JSON_RPC_Channel::instance()->open(server->url(), "not-the-key"));
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info("res-1", login));
  EXPECT_TRUE(log.contains("HTTP 401")) << log.dump();
  ASSERT_TRUE(Global_JSON_RPC_Channel::instance()->open(server->url(), server->access_key()));
}

TEST(Vmware_Query, no_server_listening)
{
  // With no listener on the port the connection itself fails, so there is no HTTP status to
  // report, only the general request failure.
  int const port = free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Global_JSON_RPC_Channel::instance()->open("http://127.0.0.1:" + std::to_string(port), "k"));
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info("res-1", login));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to request 'vmware.query'."));
  ASSERT_TRUE(Global_JSON_RPC_Channel::instance()->open(server->url(), server->access_key()));
}

TEST(Vmware_Query, several_threads_at_once)
{
  ASSERT_EQ(server->add_resource("res-mt", "vc-mt", 443, "u", "p", true), "res-mt");
  std::vector<std::thread> threads;
  // Threads only count successes, and the total is checked on the main thread: 8 threads with 5
  // queries each give 40. Each query has its own login, so the channel is what they share.
  std::atomic<int> good(0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&good] {
      for (int j = 0; j < 5; ++j)
      {
        VMware_Login login;
        if (get_host_info("res-mt", login) && login.password == "p")
          ++good;
      }
    });
  // Joining comes before the count is read and before the vector goes away, since destroying a
  // joinable std::thread terminates the program.
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(good.load(), 40);
}

// ---- the answer's object form

TEST(Host_Info_Object, all_keys_read)
{
  VMware_Login login;
  Object answer = parse_object(R"({"address":"esx1","port":443,"username":"root","ssl":false})");
  answer["password"] = Value(cipher_of("pw"));
  ASSERT_TRUE(get_host_info(answer, login));
  EXPECT_EQ(login.host, "esx1");
  EXPECT_EQ(login.port, 443);
  EXPECT_EQ(login.username, "root");
  EXPECT_EQ(login.password, "pw");
  EXPECT_FALSE(login.ssl);
}

TEST(Host_Info_Object, missing_or_mistyped_keys_and_ranges)
{
  std::string const cipher = cipher_of("pw");
  Object const good = parse_object(R"({"address":"esx1","port":443,"username":"root","ssl":false})");
  // A null value means "remove this key"; another value replaces the good one. For the port, 65536
  // is the first number past the range, 0 is just below it, and 443.0 is a real number, not an
  // integer.
  std::vector<std::pair<std::string, Value>> const changes = {
    {"address", Value()},     {"address", Value(5)},       {"username", Value()},   {"username", Value(true)},
    {"port", Value()},        {"port", Value("443")},      {"port", Value(70000)},  {"port", Value(65536)},
    {"port", Value(0)},       {"port", Value(-443)},       {"port", Value(443.0)},  {"ssl", Value()},
    {"ssl", Value("true")},   {"password", Value()},       {"password", Value(7)},
  };
  for (const auto &change : changes)
  {
    // Starting from a fresh copy leaves exactly one defect in each answer.
    Object answer = good;
    answer["password"] = Value(cipher);
    if (change.second.is_null())
      answer.erase(change.first);
    else
      answer[change.first] = change.second;
    Log_Capture log;
    VMware_Login login;
    EXPECT_FALSE(get_host_info(answer, login)) << change.first;
    EXPECT_TRUE(log.contains(LM_ERROR, "Invalid host info '")) << change.first << "\n" << log.dump();
    // The enciphered password is never logged with the answer.
    EXPECT_FALSE(log.contains(cipher)) << log.dump();
    EXPECT_EQ(login.password, "");
  }
}

// An empty password is a case of its own, with its own message. The other fields are already
// stored by then, so a false return does not mean that the login is untouched.
TEST(Host_Info_Object, empty_password_after_the_other_keys)
{
  Object const answer = parse_object(R"({"address":"esx1","port":443,"username":"root","ssl":true,"password":""})");
  Log_Capture log;
  VMware_Login login;
  EXPECT_FALSE(get_host_info(answer, login));
  EXPECT_TRUE(log.contains(LM_ERROR, "Invalid host info, missing password")) << log.dump();
  EXPECT_EQ(login.host, "esx1");
  EXPECT_EQ(login.port, 443);
  EXPECT_EQ(login.username, "root");
  EXPECT_TRUE(login.ssl);
}

TEST(Host_Info_Object, password_that_does_not_decipher)
{
  // Enciphered correctly but under a different key; 18 is the length of that key.
  std::string other_cipher;
  ASSERT_TRUE(encrypt_string("pw", "another-key-123456", 18, other_cipher));
  std::string altered = cipher_of("pw");
  // Picks a letter that differs from the present one, so the text is sure to change: 'A' becomes
  // 'B', anything else becomes 'A'.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  for (const std::string &cipher : {std::string("plain text"), other_cipher, altered, std::string("AAAA")})
  {
    Object answer = parse_object(R"({"address":"esx1","port":443,"username":"root","ssl":true})");
    answer["password"] = Value(cipher);
    Log_Capture log;
    VMware_Login login;
    EXPECT_FALSE(get_host_info(answer, login)) << cipher;
    // The message can name esx1 because the host was read before the password was deciphered.
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to decipher the password of host esx1.")) << log.dump();
    EXPECT_EQ(login.password, "");
  }
}

// ---- VDDK release and parameter file

TEST(Vddk, release_for_a_vsphere_version)
{
  // Version 5.5 is raised to release 6.0; the other listed versions map to themselves.
  struct Case
  {
    VM_Version in;
    unsigned major, minor;
  } const cases[] = {{VM_Version(5, 5), 6, 0}, {VM_Version(6, 0), 6, 0}, {VM_Version(6, 5), 6, 5},
                     {VM_Version(6, 7), 6, 7}, {VM_Version(7, 0), 7, 0}, {VM_Version(8, 0), 8, 0}};
  for (const Case &c : cases)
  {
    VM_Version const v = get_vddk_version(c.in);
    EXPECT_EQ(v.major_, c.major) << c.in.to_string();
    EXPECT_EQ(v.minor_, c.minor) << c.in.to_string();
  }
  // The build is kept when the version stays the same (6.7) and dropped when another release takes
  // its place (5.5 to 6.0), as it would not belong to that release.
  VM_Version with_build(6, 7);
  with_build.build_ = "123";
  EXPECT_EQ(get_vddk_version(with_build).build_, "123");
  VM_Version old(5, 5);
  old.build_ = "9";
  EXPECT_EQ(get_vddk_version(old).build_, "");
}

TEST(Vddk, parameter_file_replaces_the_old_one)
{
  std::string const path = server->root() + "/vddk_params_test";
  // The old content is longer than the new, so writing without truncation would leave a tail of
  // 'x'. The temporary stream closes at the end of the statement, which puts the text on disk
  // before the call.
  std::ofstream(path) << "old content that is much longer than what follows\n"
                      << std::string(1000, 'x') << "\n";
  ASSERT_TRUE(prepare_vddk_params(path.c_str(), 3, 4));
  // The arguments 3 and 4 become the transport and the NFC log level, in that order; the timeouts
  // do not come from the caller.
  EXPECT_EQ(read_file(path),
            "vixDiskLib.nfc.AcceptTimeoutMs=180000\n"
            "vixDiskLib.nfc.RequestTimeoutMs=180000\n"
            "vixDiskLib.nfc.ReadTimeoutMs=60000\n"
            "vixDiskLib.nfc.WriteTimeoutMs=600000\n"
            "vixDiskLib.transport.LogLevel=3\n"
            "vixDiskLib.nfc.LogLevel=4\n");
  // The mode is checked on a new path because a creation mode has no effect on a file that already
  // exists.
  std::string const fresh = server->root() + "/vddk_params_new";
  ASSERT_TRUE(prepare_vddk_params(fresh.c_str(), 0, 0));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Vddk, parameter_file_failures)
{
  Log_Capture log;
  EXPECT_FALSE(prepare_vddk_params(nullptr, 0, 0));
  EXPECT_FALSE(prepare_vddk_params("", 0, 0));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "path is NULL or \"\""));
  std::string const missing_dir = server->root() + "/no/such/dir/params";
  EXPECT_FALSE(prepare_vddk_params(missing_dir.c_str(), 0, 0));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open " + missing_dir + " to write."));
  // A full disk is noticed, not taken for a written file.
  EXPECT_FALSE(prepare_vddk_params("/dev/full", 0, 0));
  // On Linux /dev/full opens normally and then fails writes with ENOSPC, so this case gets past
  // the open check that stopped the missing directory.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write /dev/full")) << log.dump();
}

// ---- the servant handlers' connection options

namespace
{
  // Builds a main-like argument array, but without a program name: {"--send", "30"} gives a count
  // of 2 and "--send" at index 0. The strings are taken by value because the array needs writable
  // characters, and they must not change once their addresses are stored. The closing null is not
  // counted.
  bool soap_params(std::vector<std::string> args)
  {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return prepare_soap_params(static_cast<int>(args.size()), argv.data());
  }

  // The parameters are a process-wide singleton. Tests call this first to get the known values
  // they compare with, and last so that their changes do not leak.
  void reset_params()
  {
    VMware_Connect_Params *p = VMware_Connect_Params::instance();
    p->send_timeout(60);
    p->recv_timeout(300);
    p->connect_timeout(60);
    p->socket_timeout(60);
  }
}

TEST(Soap_Params, set_only_what_is_given)
{
  reset_params();
  Log_Capture log;
  EXPECT_TRUE(soap_params({"--send", "30", "--socket", "90"}));
  VMware_Connect_Params *p = VMware_Connect_Params::instance();
  EXPECT_EQ(p->send_timeout(), 30);
  EXPECT_EQ(p->socket_timeout(), 90);
  EXPECT_EQ(p->recv_timeout(), 300);
  EXPECT_EQ(p->connect_timeout(), 60);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Web Services SOAP send timeout: 30s"));
  EXPECT_TRUE(log.contains(LM_DEBUG, "VMware socket timeout: 90s"));
  // Covers the "--name=value" form, and also that a second call in the same process parses its
  // arguments from the start.
  EXPECT_TRUE(soap_params({"--recv=120", "--connect=5"}));
  EXPECT_EQ(p->recv_timeout(), 120);
  EXPECT_EQ(p->connect_timeout(), 5);
  reset_params();
}

TEST(Soap_Params, unknown_and_invalid_values)
{
  reset_params();
  Log_Capture log;
  // An unknown option is logged but neither stops the parsing nor makes the call fail: the "--send
  // 30" after it still takes effect.
  EXPECT_TRUE(soap_params({"-x", "--send", "30"}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Unkown VMware connect param -")) << log.dump();
  EXPECT_EQ(VMware_Connect_Params::instance()->send_timeout(), 30);
  // Values that would wrap, or mean "wait for ever", keep the earlier value.
  for (const char *bad : {"abc", "0", "-5", "99999999999", "30s", ""})
  {
    // The earlier value is 30, not the 60 from reset_params(), so falling back to that 60 would be
    // noticed.
    EXPECT_TRUE(soap_params({"--send", bad}));
    EXPECT_EQ(VMware_Connect_Params::instance()->send_timeout(), 30) << bad;
  }
  EXPECT_TRUE(log.contains(LM_ERROR, "Invalid VMware connect param --send 99999999999")) << log.dump();
  reset_params();
}

// ---- the servant's environment

namespace
{
  std::map<std::string, std::string> child_environment(Servant &servant)
  {
    std::map<std::string, std::string> env;
    // Accepts a null array as well as one ended by a null entry.
    for (ACE_TCHAR *const *entry = servant.process_options().env_argv(); entry != nullptr && *entry != nullptr; ++entry)
    {
      std::string const assignment(*entry);
      // Splits at the first '=', so a value may itself contain one. For "VDDK_VERSION=6.7" the
      // position is 12, giving the name before it and "6.7" after it.
      size_t const eq = assignment.find('=');
      env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
    return env;
  }

  // The servant host program the starter name resolves to.
  void install_starter()
  {
    std::string const bin = server->root() + "/opt/quorvan/kestrum3/bin";
    std::string const mk = "mkdir -p '" + bin + "'";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    std::ofstream(bin + "/starter") << "#!/bin/sh\nexit 0\n";
    // A file made by ofstream has no execute permission, so it is added here.
    ASSERT_EQ(chmod((bin + "/starter").c_str(), 0755), 0);
  }

  // The tests change LD_LIBRARY_PATH for the whole process, so the fixture saves it and puts it
  // back. The flag keeps "unset" apart from "set but empty", which the string alone could not
  // tell.
  class Init_Servant : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Done before each test because one of them deletes the starter.
      install_starter();
      const char *old = std::getenv("LD_LIBRARY_PATH");
      had_ = old != nullptr;
      // The value is copied, as the pointer from getenv() may not stay valid after a later
      // setenv().
      if (had_)
        old_ = old;
    }
    void TearDown() override
    {
      if (had_)
        setenv("LD_LIBRARY_PATH", old_.c_str(), 1);
      else
        unsetenv("LD_LIBRARY_PATH");
    }
    bool had_ = false;
    std::string old_;
  };
}

TEST_F(Init_Servant, sets_the_three_variables)
{
  setenv("LD_LIBRARY_PATH", "/usr/lib/a:/usr/lib/b", 1);
  Servant servant(ACE_Log_Msg_Callback_var(), 0);
  ASSERT_TRUE(init_servant(servant, "vm-42", VM_Version(6, 7), "/var/params/job-1"));
  std::map<std::string, std::string> env = child_environment(servant);
  // The VDDK directory goes in front, since the loader searches from left to right and must find
  // its libraries before inherited ones.
  EXPECT_EQ(env["LD_LIBRARY_PATH"], server->root() + "/opt/quorvan/kestrum3/vddk/6.7/lib64:/usr/lib/a:/usr/lib/b");
  EXPECT_EQ(env["VDDK_VERSION"], "6.7");
  EXPECT_EQ(env["VDDK_CONNECT_PARAMS"], "/var/params/job-1");
  EXPECT_EQ(servant.name(), "vm-42");
}

TEST_F(Init_Servant, without_a_parameter_file_and_without_vddk)
{
  setenv("LD_LIBRARY_PATH", "/usr/lib/a", 1);
  Servant servant(ACE_Log_Msg_Callback_var(), 0);
  ASSERT_TRUE(init_servant(servant, "vm-1", VDDK_FREE, nullptr));
  std::map<std::string, std::string> env = child_environment(servant);
  // The size is read before any lookup, because operator[] would insert a missing name. A null
  // parameter path leaves its variable out altogether instead of setting it to an empty value.
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env["VDDK_VERSION"], "0.0");
  EXPECT_EQ(env.count("VDDK_CONNECT_PARAMS"), 0u);
}

// An empty entry in the search path means the current directory: the child
// must never get one, whatever this process inherited.
TEST_F(Init_Servant, no_empty_search_path_entry)
{
  std::string const lib = server->root() + "/opt/quorvan/kestrum3/vddk/7.0/lib64";
  // The last row splits into "", "", "/usr/lib/a", "", "/usr/lib/b" and ""; only the two real
  // directories are kept. When nothing is left, the VDDK directory must stand alone, without a
  // trailing colon.
  struct Case
  {
    const char *inherited;  // null: unset
    std::string expected;
  } const cases[] = {
    {nullptr, lib},
    {"", lib},
    {":", lib},
    {"::/usr/lib/a::/usr/lib/b:", lib + ":/usr/lib/a:/usr/lib/b"},
  };
  for (const Case &c : cases)
  {
    if (c.inherited == nullptr)
      unsetenv("LD_LIBRARY_PATH");
    else
      setenv("LD_LIBRARY_PATH", c.inherited, 1);
    Servant servant(ACE_Log_Msg_Callback_var(), 0);
    ASSERT_TRUE(init_servant(servant, "vm-2", VM_Version(7, 0), nullptr));
    EXPECT_EQ(child_environment(servant)["LD_LIBRARY_PATH"], c.expected) << (c.inherited ? c.inherited : "unset");
  }
}

TEST_F(Init_Servant, missing_starter_fails)
{
  std::string const starter = server->root() + "/opt/quorvan/kestrum3/bin/starter";
  // The fixture has just installed the starter, so removing it makes its absence the one thing
  // that differs from the passing cases.
  ASSERT_EQ(unlink(starter.c_str()), 0);
  Log_Capture log;
  Servant servant(ACE_Log_Msg_Callback_var(), 0);
  EXPECT_FALSE(init_servant(servant, "vm-3", VM_Version(6, 5), nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init vmware servant")) << log.dump();
}
