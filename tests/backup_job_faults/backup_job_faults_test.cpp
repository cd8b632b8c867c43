// A backup job run by the agent program with the real backup servant, under
// the faults an operator meets: vCenter lost after the disks were copied, a
// commit the server stored whose answer was lost, a commit the server keeps
// refusing. A machine succeeds only with a set in the catalogue that a VM
// restore gives back byte for byte; a machine that fails leaves no set and
// none of its images in the pool.

#include "backup_servant_fixture.h"

#include "vmware/common/utils.h"

#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/vm_restore_definition.h"
#include "support/test_files.h"
#include "support/vcsim_extension_controls.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

namespace
{
  const char COMMIT_PATH[] = "/q4/r/catalog/sets";
}

class Backup_Job_Faults : public Backup_Servant_Test
{
protected:
  void SetUp() override
  {
    Backup_Servant_Test::SetUp();
    if (HasFatalFailure())
      return;
    credentials_ = add_credentials();
    ASSERT_FALSE(credentials_.empty());
    ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source_));
  }

  void TearDown() override
  {
    vcsim_controls::silence_after(sim(), "", 0);
    server_->set_fault(COMMIT_PATH, 0, "");
    for (const std::string &moid : new_machines())
      ws_->delete_vm(moid);
    Backup_Servant_Test::TearDown();
  }

  std::string add_credentials()
  {
    VMware_Login const endpoint = login();
    return server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username, endpoint.password,
                                 endpoint.ssl);
  }

  // A full backup of the fixture's machine by the agent program with the
  // real backup servant; its exit code and what it printed.
  int run_backup_job(std::string &output)
  {
    Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, next_component(), Agent_Job_Run::BACKUP_JOB);
    agent.serve_restores(SERVANT_HOST_PROGRAM);
    agent.servant_service("dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
                          ":_make_VMware_Backup_Servant_Handler() active");
    Object const definition = agent_backup_definition("backup under fire", credentials_, source_.vm_name);
    int const code = agent.run(definition, output);
    if (agent.timed_out())
      ADD_FAILURE() << "the backup job did not end";
    return code;
  }

  // A VM restore of the set to a new machine beside the source; its exit
  // code and what it printed.
  int run_restore_job(const std::string &set_uuid, std::string &output)
  {
    Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, next_component());
    agent.serve_restores(SERVANT_HOST_PROGRAM);
    Object const definition =
      vm_restore_definition(credentials_, resource_uuid_, backup_test::POOL, set_uuid, source_.vm_name);
    int const code = agent.run(definition, output);
    if (agent.timed_out())
      ADD_FAILURE() << "the restore job did not end";
    return code;
  }

  // The machine's sets in the catalogue.
  Array sets() const
  {
    Value const filter(Object{{"instance_uuid", instance_uuid_}, {"resource_uuid", resource_uuid_},
                              {"pool_uuid", backup_test::POOL}, {"cmode", "rb_orm_rows"}});
    Value rows;
    EXPECT_EQ(200, server_->request("POST", "/q4/r/catalog/views/vmware/catalogs", &filter, &rows));
    if (rows.type() != json_spirit::obj_type || rows.get_obj().count("rows") == 0)
      return Array();
    return rows.get_obj().at("rows").get_array();
  }

  // Every file of the job's resource in the pool, partial uploads included.
  std::set<std::string> pool_files() const
  {
    std::set<std::string> files;
    std::string const root =
      server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + backup_test::POOL + "/data/" + resource_uuid_;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file())
        files.insert(it->path().string().substr(root.size()));
    return files;
  }

  // Commit requests the server answered since the last call.
  int commit_requests()
  {
    Value calls;
    EXPECT_EQ(200, server_->request("GET", std::string("/q4/test/calls?prefix=") + COMMIT_PATH + "&after=" +
                                             std::to_string(seen_call_),
                                    nullptr, &calls));
    int commits = 0;
    if (calls.type() != json_spirit::obj_type)
      return commits;
    for (const Value &row : calls.get_obj().at("rows").get_array())
    {
      const Object &call = row.get_obj();
      seen_call_ = std::max<int64_t>(seen_call_, call.at("seq").get_int64());
      if (call.at("method").get_str() == "POST" && call.at("path").get_str() == COMMIT_PATH)
        ++commits;
    }
    return commits;
  }

  // The types of the set's configuration-file pieces.
  static std::multiset<std::string> config_piece_types(const Object &set)
  {
    std::multiset<std::string> types;
    for (const Value &piece : set.at("pieces").get_array())
    {
      const Object &piece_object = piece.get_obj();
      if (piece_object.count("extended_attrs") == 0)
        continue;
      const Object &attrs = piece_object.at("extended_attrs").get_obj();
      if (attrs.count("id") != 0 && attrs.count("type") != 0)
        types.insert(attrs.at("type").get_str());
    }
    return types;
  }

  // The machines of the source's folder named after it with a suffix.
  std::vector<std::string> new_machines()
  {
    std::vector<std::string> moids;
    std::map<std::string, std::string> vms;
    if (!ws_ || !ws_->get_all_vms(source_.folder_moid, vms))
      return moids;
    for (const auto &vm : vms)
      if (vm.first.rfind(source_.vm_name + "_", 0) == 0)
        moids.push_back(vm.second);
    return moids;
  }

  // Every disk of the one new machine equals the source disk of its uuid,
  // read from the datastores' files.
  void expect_restored_disks(const std::string &output)
  {
    std::vector<std::string> const made = new_machines();
    ASSERT_EQ(1u, made.size()) << output;
    std::vector<std::string> expected;
    for (const backup_test::Test_Disk &disk : disks_)
      expected.push_back(read_file(disk.flat));
    expect_disks_of(made.front(), expected, output);
  }

  static std::string next_component()
  {
    static int counter = 0;
    return "fire" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }

  std::string credentials_;
  VM_Info source_;
  int64_t seen_call_ = 0;
};

// The simulator answers the removal of the backup snapshot, then nothing
// more: the disks are copied, the machine's configuration files and
// hardware cannot be read.
TEST_F(Backup_Job_Faults, a_vcenter_lost_after_the_disk_copy_fails_the_machine_and_commits_no_set)
{
  ASSERT_TRUE(vcsim_controls::silence_after(sim(), "RemoveSnapshot_Task", 1));
  std::string output;
  EXPECT_EQ(1, run_backup_job(output)) << output;
  ASSERT_TRUE(vcsim_controls::silence_after(sim(), "", 0));
  EXPECT_NE(std::string::npos, output.find("0/1 VMs succeeded")) << output;
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(std::set<std::string>(), pool_files());
  EXPECT_TRUE(product_snapshots().empty());

  // vCenter back: the next run stores a set that carries the machine's
  // configuration and hardware, and a VM restore gives the machine back.
  EXPECT_EQ(0, run_backup_job(output)) << output;
  Array const stored = sets();
  ASSERT_EQ(1u, stored.size()) << output;
  const Object &set = stored.front().get_obj();
  std::multiset<std::string> const types = config_piece_types(set);
  EXPECT_EQ(1u, types.count("config"));
  EXPECT_LE(disks_.size(), types.count("vmdk"));
  EXPECT_FALSE(set.at("controllers").get_array().empty());
  EXPECT_EQ(json_spirit::array_type, set.at("network_adapters").type());
  EXPECT_EQ(json_spirit::array_type, set.at("cd_roms").type());
  EXPECT_EQ(0, run_restore_job(set.at("uuid").get_str(), output)) << output;
  expect_restored_disks(output);
}

// The server stores every commit and answers each with an error, as when
// the answer is lost on its way: the job sends the commit again, then finds
// the set in the catalogue, and reports the machine a success once.
TEST_F(Backup_Job_Faults, a_commit_whose_answer_is_lost_is_retried_and_its_set_restores)
{
  commit_requests();
  ASSERT_TRUE(server_->set_fault(COMMIT_PATH, 503, "{\"error\": {\"message\": \"answer lost\"}}", true));
  std::string output;
  EXPECT_EQ(0, run_backup_job(output)) << output;
  ASSERT_TRUE(server_->set_fault(COMMIT_PATH, 0, ""));
  EXPECT_NE(std::string::npos, output.find("1/1 VMs succeeded; job success")) << output;
  EXPECT_GE(commit_requests(), 2);
  Array const stored = sets();
  ASSERT_EQ(1u, stored.size()) << output;
  const Object &set = stored.front().get_obj();
  // Every piece the set names is in the pool.
  std::set<std::string> const files = pool_files();
  for (const Value &piece : set.at("pieces").get_array())
  {
    std::string const path = piece.get_obj().at("path").get_str();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&path](const std::string &file) { return file == "/" + path; }))
      << path;
  }
  EXPECT_EQ(0, run_restore_job(set.at("uuid").get_str(), output)) << output;
  expect_restored_disks(output);
}

// The server refuses every commit and stores nothing: a clear failure, and
// the run's images and configuration files leave the pool.
TEST_F(Backup_Job_Faults, a_commit_that_keeps_failing_fails_the_machine_and_leaves_no_image)
{
  commit_requests();
  ASSERT_TRUE(server_->set_fault(COMMIT_PATH, 500, "{\"error\": {\"message\": \"catalogue offline\"}}"));
  std::string output;
  EXPECT_EQ(1, run_backup_job(output)) << output;
  ASSERT_TRUE(server_->set_fault(COMMIT_PATH, 0, ""));
  EXPECT_NE(std::string::npos, output.find("catalog to backupd")) << output;
  EXPECT_NE(std::string::npos, output.find("0/1 VMs succeeded")) << output;
  EXPECT_GE(commit_requests(), 2);
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(std::set<std::string>(), pool_files());
}
