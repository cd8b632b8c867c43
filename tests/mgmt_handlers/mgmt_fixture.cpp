/*
 * Gives the management tests one backup server shared by the whole executable and turns a
 * simulator into what requests need. A global test environment is registered during static
 * initialisation and handed the server pointer, which the accessors here dereference, so they may
 * be called only once that environment has set the server up. The inventory is read through a
 * separate login to the simulator, not through the backup server.
 */
#include "mgmt_fixture.h"

#include "support/backup_server_environment.h"
#include "support/vcsim_login.h"

#include "json_rpc/global_json_rpc_channel.h"
#include "runtime/password_cipher.h"

#include <atomic>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  Backup_Server_Process *server_process = nullptr;

  ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(
    new Backup_Server_Environment<Global_JSON_RPC_Channel>(server_process));

  // Returns an empty string both when the call fails and when there are no rows, without failing
  // the test, and leaves name untouched then. A simulator without clusters thus simply gets an
  // empty cluster.
  std::string first_moid(WebService_Util &ws, const std::string &type, std::string *name = nullptr)
  {
    Array rows;
    if (!ws.get_name_from_container(nullptr, type, rows, nullptr) || rows.empty())
      return std::string();
    if (name != nullptr)
      *name = mgmt_test::member(rows[0], "name").get_str();
    return mgmt_test::member(rows[0], "moid").get_str();
  }
}

namespace mgmt_test
{
  Backup_Server_Process &server()
  {
    return *server_process;
  }

  std::string resource_for(const Vcsim_Process &sim, const std::string &password)
  {
    static std::atomic<int> counter(0);
    vcsim_test::trust(sim);
    // The process id separates concurrent test processes and the atomic counter separates calls:
    // process 4021 makes res-4021-1, then res-4021-2.
    std::string const uuid = "res-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    return server_process->add_resource(uuid, sim.host(), sim.port(), sim.username(),
                                        password.empty() ? sim.password() : password, sim.ssl());
  }

  std::string cipher_of(const std::string &plain)
  {
    std::string key, cipher;
    // EXPECT, because ASSERT cannot return from a non-void function; after a failure the code
    // still runs on.
    EXPECT_TRUE(read_password_key(key));
    EXPECT_TRUE(encrypt_string(plain, key.data(), key.size(), cipher));
    return cipher;
  }

  Facts facts_of(const Vcsim_Process &sim)
  {
    Facts facts;
    auto ws = vcsim_test::login(sim);
    facts.datacenter = first_moid(*ws, "Datacenter");
    facts.cluster = first_moid(*ws, "ClusterComputeResource");
    facts.datastore = first_moid(*ws, "Datastore", &facts.datastore_name);
    facts.network = first_moid(*ws, "Network");

    Array hosts, parents;
    EXPECT_TRUE(ws->get_hosts(hosts, nullptr));
    Array references;
    for (const Value &host : hosts)
      references.push_back(Object{{"type", "HostSystem"}, {"moid", member(host, "moid")}});
    EXPECT_TRUE(ws->get_managed_objects_parent_type_and_moid(references, parents));
    for (const Value &parent : parents)
    {
      const std::string &moid = member(parent, "moid").get_str();
      // Any other parent type counts as a cluster. The first host of each kind wins, and its field
      // stays empty if there is none.
      if (member(parent, "parent_type").get_str() == "ComputeResource")
      {
        if (facts.standalone_host.empty())
          facts.standalone_host = moid;
      }
      else if (facts.clustered_host.empty())
        facts.clustered_host = moid;
    }

    Array vms;
    EXPECT_TRUE(ws->get_vms("", "", vms, nullptr));
    for (const Value &vm : vms)
    {
      // Rows without a string instance_uuid are passed over; the break keeps all four values from
      // one machine.
      if (member(vm, "instance_uuid").type() != json_spirit::str_type)
        continue;
      facts.vm_uuid = member(vm, "uuid").get_str();
      facts.vm_instance_uuid = member(vm, "instance_uuid").get_str();
      facts.vm_moid = member(vm, "moid").get_str();
      facts.vm_name = member(vm, "name").get_str();
      break;
    }
    VM_Info info;
    // Needs the vm_uuid found by the loop above.
    EXPECT_TRUE(ws->get_vm_info(facts.vm_uuid.c_str(), info));
    facts.vm_folder = info.folder_moid;
    facts.vm_pool = info.resource_pool_moid;
    return facts;
  }

  Value list_params(const std::string &resource, const std::string &subtype, const Object &extra)
  {
    Object params = extra;
    // Set after the copy, so these two replace members of the same name in extra.
    params["uuid"] = resource;
    params["subtype"] = subtype;
    return params;
  }
}
