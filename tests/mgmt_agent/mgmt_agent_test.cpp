// Management requests as the product sends them: from a client through the
// backup server to the agent program, which serves them with the module's
// handlers bound by its service configuration; and the command-line client.

#include "json_rpc/json_rpc_forward.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/password_cipher.h"
#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/json_text.h"
#include "support/servant_root.h"
#include "support/vcsim_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // The agent is started under this id and requests address it by the same string: as the
  // channel_id in endpoint(), as the client's -a argument and in the path of the raw request.
  const char HOST_UUID[] = "mgmt-agent-host";

  // One server, one registered vCenter and one agent are shared by the tests of this suite, so a
  // test must leave them running and must not change the resource that vcenter_ names.
  class Mgmt_Agent_Test : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      // The order matters: the agent is built from the running server and from a configuration
      // file below the server's root, so the server has to be up first.
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      Vcsim_Process &vcenter = Vcsim_Process::shared_vcenter();
      ASSERT_TRUE(vcenter.running()) << vcenter.last_error();
      // The agent verifies the vCenter's certificate against the pinned thumbprint.
      pin_simulator_certificate(*server_, vcenter);
      // The returned id is what tests pass as "uuid" to have the agent work on this vCenter. An
      // empty id means the resource could not be added.
      vcenter_ = server_->add_resource("mgmt-vcenter", vcenter.host(), vcenter.port(), vcenter.username(),
                                       vcenter.password(), true);
      ASSERT_FALSE(vcenter_.empty());

      std::string const library = VMWARE_MODULE_LIBRARY;
      std::string const conf = server_->root() + "/mgmt_svc.conf";
      // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
      // the file before the agent reads it. The name after "dynamic" is the method a request must
      // give, and the function after the colon is the factory in the module library that makes its
      // handler.
      std::ofstream(conf) << "# management services of the agent\n"
                          << "dynamic vmware.list JSON_RPC_Handler * " << library
                          << ":_make_JSON_RPC_VMware_List_Handler() active \"--send 60 --recv 300\"\n"
                          << "dynamic vmware.login JSON_RPC_Handler * " << library
                          << ":_make_JSON_RPC_VMware_Login_Handler() active \"\"\n"
                          << "dynamic vmware.url JSON_RPC_Handler * " << library
                          << ":_make_JSON_RPC_VMware_Moid_Url_Handler() active \"\"\n"
                          << "dynamic vmware.extension JSON_RPC_Handler * " << library
                          << ":_make_JSON_RPC_VMware_Extension_Handler() active \"\"\n";
      agent_ = new Agent_Process(*server_, HOST_UUID, conf, "mgmt");
      ASSERT_TRUE(agent_->start()) << agent_->last_error();
    }

    static void TearDownTestSuite()
    {
      // The agent was built on a reference to the server, so it goes first. If the setup stopped
      // early the pointers may still be null, which delete accepts.
      delete agent_;
      agent_ = nullptr;
      delete server_;
      server_ = nullptr;
    }

    // An empty access key selects the server's own, so a test need only name a key when it wants a
    // different one.
    static JSON_RPC_Forward_Endpoint endpoint(const std::string &access_key = std::string())
    {
      JSON_RPC_Forward_Endpoint to;
      to.host = "127.0.0.1";
      to.port = static_cast<uint16_t>(server_->port());
      to.access_key = access_key.empty() ? server_->access_key() : access_key;
      to.channel_id = HOST_UUID;
      return to;
    }

    struct Run
    {
      // Stays -1 when the client could not be started or did not exit normally, so it cannot be
      // mistaken for one of the client's exit codes.
      int exit_code = -1;
      std::string out;
    };

    // The command-line client, its standard error joined to its output.
    static Run client(const std::string &arguments, const std::string &access_key)
    {
      // A shell parses this line. The key is therefore put in single quotes, and callers bring
      // their JSON in single quotes of their own. The redirection at the end sends error lines
      // into the pipe too, which the test of the refused request relies on.
      std::string const command = "KESTRUM_ACCESS_KEY='" + access_key + "' " + MGMT_CLIENT + " -s " + server_->url() +
                                  " -a " + HOST_UUID + " " + arguments + " 2>&1";
      Run run;
      FILE *pipe = ::popen(command.c_str(), "r");
      if (pipe == nullptr)
        return run;
      char buffer[4096];
      // Reads until the client closes its output, before pclose waits for it; a client with much
      // to print would otherwise block on a full pipe. Appending by count keeps a partly filled
      // buffer correct.
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
      int const status = ::pclose(pipe);
      // pclose returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512,
      // and WEXITSTATUS turns it back into 2. That macro has a meaning only when WIFEXITED holds,
      // so an end by signal gives -1.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return run;
    }

    // Static because GoogleTest makes a new fixture object for each test, while these have to last
    // for the whole suite.
    static Backup_Server_Process *server_;
    static Agent_Process *agent_;
    static std::string vcenter_;
  };

  Backup_Server_Process *Mgmt_Agent_Test::server_ = nullptr;
  Agent_Process *Mgmt_Agent_Test::agent_ = nullptr;
  std::string Mgmt_Agent_Test::vcenter_;
}

TEST_F(Mgmt_Agent_Test, inventory_through_server_and_agent)
{
  Value result;
  JSON_RPC_Forward_Error error;
  ASSERT_TRUE(json_rpc_forward_to(endpoint(), "vmware.list",
                                  Object{{"uuid", vcenter_}, {"subtype", "inventory"}, {"type", ""}, {"moid", ""},
                                         {"view", "hosts"}},
                                  result, json_spirit::array_type, &error))
    << error.message;
  ASSERT_FALSE(result.get_array().empty());
  // Empty type and moid ask for the top of the tree, where this inventory has a datacenter.
  EXPECT_EQ(Value("Datacenter"), result.get_array()[0].get_obj().at("type"));

  // The handler's own error answers come back as they were sent.
  EXPECT_FALSE(json_rpc_forward_to(endpoint(), "vmware.list", Object{{"uuid", vcenter_}, {"subtype", "Inventory"}},
                                   result, -1, &error));
  // The code JSON-RPC reserves for invalid params, set by the handler and carried unchanged
  // through agent and server.
  EXPECT_EQ(-32602, error.code);
  EXPECT_EQ("Invalid params", error.message);

  // Several at once, each on a worker thread of its own.
  std::vector<std::thread> callers;
  // Ints rather than bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring results would race. Separate ints may be written at the same time.
  std::vector<int> ok(6, 0);
  for (size_t i = 0; i < ok.size(); ++i)
    callers.emplace_back([&, i] {
      // Each thread has its own rows, and its call passes no error object. The slot ok[i] is all
      // it writes outside itself; i is captured by value because the loop goes on changing it.
      Value rows;
      ok[i] = json_rpc_forward_to(endpoint(), "vmware.list",
                                  Object{{"uuid", vcenter_}, {"subtype", "vm"}, {"type", ""}, {"moid", ""}}, rows,
                                  json_spirit::array_type) &&
              !rows.get_array().empty();
    });
  // Joining makes the results visible to this thread. It must also come before the vector goes,
  // since destroying a joinable thread ends the program.
  for (std::thread &caller : callers)
    caller.join();
  EXPECT_EQ(std::vector<int>(6, 1), ok);
}

TEST_F(Mgmt_Agent_Test, a_request_that_cannot_be_read_gets_its_error_at_once)
{
  // Params nested deeper than JSON is written: the caller is told so, and
  // nothing is sent.
  Value deep = Object{{"leaf", 1}};
  // Leaves 150 arrays around one object. The params object that holds them makes 152 levels in
  // all.
  for (int i = 0; i < 150; ++i)
    deep = Array{deep};
  Value result;
  JSON_RPC_Forward_Error error;
  EXPECT_FALSE(json_rpc_forward_to(endpoint(), "vmware.list", Object{{"uuid", vcenter_}, {"deep", deep}}, result, -1,
                                   &error, 20));
  // JSON-RPC's code for an invalid request, here given on the caller's side.
  EXPECT_EQ(-32600, error.code) << error.message;
  EXPECT_NE(std::string::npos, error.message.find("no JSON form")) << error.message;

  // Params that are neither object nor array pass the server, which
  // forwards any request with a method and an id; the agent cannot read
  // them and answers at once rather than leave the caller waiting.
  Value const odd = Object{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "vmware.list"}, {"params", "not an object"}};
  Value answer;
  auto const sent = std::chrono::steady_clock::now();
  // The HTTP status is 200 although the request failed: the failure travels in the JSON-RPC body.
  ASSERT_EQ(200, server_->request("POST", std::string("/q4/channels/") + HOST_UUID + "/rpc?timeout=20", &odd, &answer));
  // The bound lies below the 20 seconds in the request's path, so an answer that came only when
  // that time ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15));
  ASSERT_EQ(json_spirit::obj_type, answer.type());
  // The id has to come back even on an error, since a caller matches answers to requests by it.
  EXPECT_EQ(Value(7), answer.get_obj().at("id"));
  EXPECT_EQ(Value(-32600), answer.get_obj().at("error").get_obj().at("code"));

  // The agent goes on serving.
  ASSERT_TRUE(json_rpc_forward_to(endpoint(), "vmware.list",
                                  Object{{"uuid", vcenter_}, {"subtype", "vm"}, {"type", ""}, {"moid", ""}}, result,
                                  json_spirit::array_type, &error))
    << error.message;
}

TEST_F(Mgmt_Agent_Test, credential_test_and_urls_through_server_and_agent)
{
  Vcsim_Process &vcenter = Vcsim_Process::shared_vcenter();
  std::string key, cipher;
  // A request that names an endpoint directly carries its password as cipher text, so the test
  // encrypts it with the key read here.
  ASSERT_TRUE(read_password_key(key));
  ASSERT_TRUE(encrypt_string(vcenter.password(), key.data(), key.size(), cipher));
  Object const login{{"address", vcenter.host()}, {"port", vcenter.port()}, {"username", vcenter.username()},
                     {"password", cipher}, {"ssl", true}};
  Value result;
  JSON_RPC_Forward_Error error;
  ASSERT_TRUE(json_rpc_forward_to(endpoint(), "vmware.login", login, result, json_spirit::str_type, &error))
    << error.message;
  EXPECT_EQ(Value("vmware_vcenter"), result);

  // The same endpoint members serve both methods; the URL request only adds its items.
  Object with_items = login;
  with_items["items"] = Array{Object{{"type", "Datastore"}, {"moid", "datastore-1"}}};
  ASSERT_TRUE(json_rpc_forward_to(endpoint(), "vmware.url", with_items, result, json_spirit::array_type, &error))
    << error.message;
  EXPECT_EQ(Value("vmware://Datastore/datastore-1"), result.get_array().at(0).get_obj().at("url"));
}

TEST_F(Mgmt_Agent_Test, the_client_prints_the_answer_as_indented_json)
{
  // No -m option is given, yet an inventory comes back: the client uses vmware.list unless told
  // otherwise.
  Run const tree = client("'{\"uuid\": \"" + vcenter_ + "\", \"subtype\": \"inventory\", \"type\": \"\", \"moid\": \"\", "
                                                        "\"view\": \"hosts\"}'",
                          server_->access_key());
  ASSERT_EQ(0, tree.exit_code) << tree.out;
  Value printed;
  ASSERT_TRUE(json_spirit::read(tree.out, printed)) << tree.out;
  ASSERT_EQ(json_spirit::array_type, printed.type()) << tree.out;
  // A line break followed by four spaces shows that the array was printed over several indented
  // lines.
  EXPECT_NE(std::string::npos, tree.out.find("\n    ")) << "indented: " << tree.out;

  Run const search = client("-m vmware.list '{\"uuid\": \"" + vcenter_ +
                              "\", \"subtype\": \"search\", \"type\": \"\", \"search_type\": \"HostSystem\", "
                              "\"name\": \"H0\"}'",
                            server_->access_key());
  ASSERT_EQ(0, search.exit_code) << search.out;
  ASSERT_TRUE(json_spirit::read(search.out, printed)) << search.out;
  EXPECT_FALSE(printed.get_array().empty()) << search.out;

  Run const refused = client("'{\"uuid\": \"" + vcenter_ + "\", \"subtype\": \"Search\"}'", server_->access_key());
  EXPECT_EQ(1, refused.exit_code);
  EXPECT_EQ("error -32602: Invalid params\n", refused.out);

  // Without the access key the server forwards nothing.
  Run const stranger = client("'{\"uuid\": \"" + vcenter_ + "\", \"subtype\": \"host\"}'", "not-the-key");
  EXPECT_EQ(1, stranger.exit_code) << stranger.out;
  // Whatever the wording of the refusal, no host row may appear in the output.
  EXPECT_EQ(std::string::npos, stranger.out.find("HostSystem")) << stranger.out;

  // Exit code 2 stands for a command line the client cannot use, here missing or broken JSON; a
  // request that was refused gave 1.
  Run const usage = client("", server_->access_key());
  EXPECT_EQ(2, usage.exit_code) << usage.out;
  Run const bad_json = client("'{\"uuid\": '", server_->access_key());
  EXPECT_EQ(2, bad_json.exit_code) << bad_json.out;
}
