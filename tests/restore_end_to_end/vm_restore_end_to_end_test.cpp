// A VM restore job from a real backup: the backup servant backs the machine
// up into the pool, the set is committed as the backup job commits it, and
// the agent program runs a restore job to a new machine through the module's
// job creator, its restore executor and the real restore servant. Every disk
// of the new machine equals the source disk byte for byte: from a full and
// from an incremental, a disk restore and a quick rollback into the machine
// itself, a servant killed while it writes, a disk that is not a whole number
// of KiB, and a machine that a restore overwrites: brought back when the
// agent is killed while it is set aside, untouched while another job of the
// host holds it.

#include "backup_servant_fixture.h"

#include "vmware/common/utils.h"
#include "vmware/job/machine_claim.h"
#include "vmware/job/restore_owner_mark.h"

#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/vm_restore_definition.h"
#include "support/test_files.h"
#include "support/vcsim_extension_controls.h"
#include "support/vddk_stand_in.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using backup_test::Backup_Run;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

class VM_Restore_End_To_End : public Backup_Servant_Test
{
protected:
  // Runs the definition through the agent program; its exit code.
  int run_agent(const Object &definition, std::string &output)
  {
    return wait_agent(start_agent(definition), output);
  }

  // Starts the agent program on the definition; its process id.
  pid_t start_agent(const Object &definition)
  {
    agent_ = std::make_unique<Agent_Job_Run>(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY,
                                             "e2e" + std::to_string(::getpid()));
    // Every run of a test is a job of one agent host.
    agent_->host_uuid(agent_host_);
    agent_->serve_restores(SERVANT_HOST_PROGRAM);
    return agent_->start(definition);
  }

  // The agent's exit code once it ends, and what it printed.
  int wait_agent(pid_t pid, std::string &output)
  {
    int const code = agent_->wait(pid, output);
    if (agent_->timed_out())
      ADD_FAILURE() << "the agent did not end";
    return code;
  }

  std::string add_credentials()
  {
    VMware_Login const endpoint = login();
    return server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username, endpoint.password,
                                 endpoint.ssl);
  }

  // A restore of the set to a new machine beside the source, named after it
  // with a suffix.
  Object new_machine_definition(const std::string &credentials, const std::string &set_uuid,
                                const std::string &vm_name) const
  {
    return vm_restore_definition(credentials, resource_uuid_, backup_test::POOL, set_uuid, vm_name);
  }

  // A restore of the set into the source machine's own disks: a quick
  // rollback (27) or a disk restore (23).
  Object in_place_definition(const std::string &credentials, const std::string &set_uuid,
                             const std::string &vm_name, int subtype) const
  {
    Array disks;
    for (const backup_test::Test_Disk &disk : disks_)
      disks.push_back(
        Object{{"uuid", disk.disk_uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", disk.name}});
    Object definition = new_machine_definition(credentials, set_uuid, vm_name);
    definition["subtype"] = subtype;
    definition["options"].get_obj().erase("duplicate_vm");
    definition["options"].get_obj().erase("original_restore");
    Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
    entry["target_vm_uuid"] = instance_uuid_;
    entry["disks"] = disks;
    return definition;
  }

  // The process id the servant's first slowed write names in the marker
  // file; 0 when none wrote within two minutes.
  static pid_t first_writer(const std::string &marker)
  {
    pid_t writer = 0;
    for (int i = 0; i < 1200 && writer == 0; ++i)
    {
      std::ifstream in(marker);
      if (!(in >> writer))
        writer = 0;
      if (writer == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return writer;
  }

  // The datastore path of the machine's configuration file.
  std::string machine_config(const std::string &moid)
  {
    Array asked{Object{{"moid", moid}, {"type", "VirtualMachine"}}}, found;
    std::string config;
    if (!ws_->get_vms_instance_uuid(asked, found) || found.empty() ||
        !ws_->get_config_path(found[0].get_obj().at("instance_uuid").get_str().c_str(), config))
      return std::string();
    return config;
  }

  // The machines of the folder named after the source with a suffix.
  std::vector<std::string> new_machines(const VM_Info &source)
  {
    std::map<std::string, std::string> vms;
    EXPECT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
    std::vector<std::string> moids;
    for (const auto &vm : vms)
      if (vm.first.rfind(source.vm_name + "_", 0) == 0)
        moids.push_back(vm.second);
    return moids;
  }

  // Claims the machine as another process of the agent host does (the
  // claims of the component the agent runs as, under the server's install
  // root).
  Machine_Claim::Outcome claim_as_agent_host(Machine_Claim &claim, const std::string &what)
  {
    const char *old_root = std::getenv("KESTRUM_INSTALL_ROOT");
    const char *old_component = std::getenv("COMPONENT");
    std::string const saved_root = old_root != nullptr ? old_root : "";
    std::string const saved_component = old_component != nullptr ? old_component : "";
    ::setenv("KESTRUM_INSTALL_ROOT", server_->root().c_str(), 1);
    ::setenv("COMPONENT", ("e2e" + std::to_string(::getpid())).c_str(), 1);
    Machine_Claim::Outcome const outcome = claim.take(instance_uuid_, what);
    if (old_root != nullptr)
      ::setenv("KESTRUM_INSTALL_ROOT", saved_root.c_str(), 1);
    else
      ::unsetenv("KESTRUM_INSTALL_ROOT");
    if (old_component != nullptr)
      ::setenv("COMPONENT", saved_component.c_str(), 1);
    else
      ::unsetenv("COMPONENT");
    return outcome;
  }

  std::unique_ptr<Agent_Job_Run> agent_;
  std::string const agent_host_ = uuid_string();
};

TEST_F(VM_Restore_End_To_End, a_new_machine_from_a_full_backup_has_every_disk_byte_for_byte)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();

  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  // An original-location restore takes the backed-up name; "timestamp" makes
  // the new machine beside the source under that name with a suffix.
  Object const definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
  std::string output;
  EXPECT_EQ(run_agent(definition, output), 0) << output;

  std::vector<std::string> const made = new_machines(source);
  ASSERT_EQ(made.size(), 1u) << output;
  expect_disks_of(made[0], expected, output);
  EXPECT_TRUE(ws_->delete_vm(made[0]));
}

// An original-location restore gives the machine its recorded name, whatever
// the entry's "target_vm_name" says, so that is the name the duplicate policy
// looks for: under "timestamp" the new machine goes beside the source, and a
// machine that only bears the entry's name is left as it was.
TEST_F(VM_Restore_End_To_End, an_original_location_restore_whose_entry_names_another_machine_goes_beside_the_source)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::map<std::string, std::string> before;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, before));
  std::string other;
  for (const auto &vm : before)
    if (vm.first != source.vm_name && vm.first.rfind(source.vm_name + "_", 0) != 0)
      other = vm.first;
  ASSERT_FALSE(other.empty()) << "the folder holds another machine";

  // The entry names another machine of the folder, or a name no machine has.
  for (const std::string &entry_name : {other, source.vm_name + "-elsewhere"})
  {
    SCOPED_TRACE(entry_name);
    std::string output;
    EXPECT_EQ(run_agent(new_machine_definition(credentials, full.catalog().at("uuid").get_str(), entry_name), output),
              0)
      << output;
    std::vector<std::string> const made = new_machines(source);
    ASSERT_EQ(made.size(), 1u) << output;
    expect_disks_of(made[0], expected, output);
    std::map<std::string, std::string> after;
    ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, after));
    ASSERT_EQ(after.count(other), 1u);
    EXPECT_EQ(after.at(other), before.at(other)) << "the machine bearing the entry's name stays";
    EXPECT_EQ(after.at(source.vm_name), before.at(source.vm_name)) << "the source stays";
    for (const auto &vm : after)
      EXPECT_NE(vm.first.rfind(other + "_", 0), 0u) << vm.first << " is named after the entry, not the record";
    EXPECT_TRUE(ws_->delete_vm(made[0]));
  }
}

TEST_F(VM_Restore_End_To_End, a_new_machine_from_an_incremental_has_every_disk_as_at_the_incremental)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  change_blocks(700);
  // Data at the full that is a hole at the incremental.
  backup_test::punch_hole(disks_[0].flat, 2 << 20, 2 * 65536);
  Backup_Run const incremental = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(incremental.succeeded()) << json_spirit::write_string(Value(incremental.result));
  commit_whole(incremental);
  std::vector<std::string> const expected = disk_bytes();
  // The source moves on: the restore gives the incremental's bytes.
  change_blocks(720);

  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::string output;
  EXPECT_EQ(run_agent(new_machine_definition(credentials, incremental.catalog().at("uuid").get_str(), source.vm_name),
                      output),
            0)
    << output;
  std::vector<std::string> const made = new_machines(source);
  ASSERT_EQ(made.size(), 1u) << output;
  expect_disks_of(made[0], expected, output);
  EXPECT_TRUE(ws_->delete_vm(made[0]));
}

TEST_F(VM_Restore_End_To_End, a_disk_restore_and_a_quick_rollback_give_the_existing_machine_the_backup_again)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  struct Case
  {
    const char *name;
    int subtype;
  };
  // The rollback first: a disk restore turns change tracking off and on
  // again, which ends the change ids that a rollback asks from.
  for (const Case &c : {Case{"quick rollback", 27}, Case{"disk restore", 23}})
  {
    SCOPED_TRACE(c.name);
    change_blocks(static_cast<unsigned>(800 + c.subtype));
    ASSERT_NE(disk_bytes(), expected);
    Object const definition =
      in_place_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name, c.subtype);
    std::string output;
    EXPECT_EQ(run_agent(definition, output), 0) << output;
    std::vector<std::string> const after = disk_bytes();
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(after[i] == expected[i]) << disks_[i].name;
    EXPECT_TRUE(new_machines(source).empty());
    EXPECT_TRUE(product_snapshots().empty());
  }
}

TEST_F(VM_Restore_End_To_End, a_servant_killed_while_it_writes_leaves_no_new_machine_and_the_original_intact)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  change_blocks(900);
  std::vector<std::string> const original = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  // The servant's writes are slowed and its first one names the process.
  std::string const marker = server_->root() + "/writer.pid";
  fs::remove(marker);
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 200", "kestrum.writeMarker = " + marker}));
  pid_t const agent =
    start_agent(new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name));
  pid_t const writer = first_writer(marker);
  std::string output;
  if (writer > 0)
  {
    // The new machine exists while its disks are written.
    EXPECT_EQ(new_machines(source).size(), 1u);
    EXPECT_EQ(::kill(writer, SIGKILL), 0);
  }
  int const code = wait_agent(agent, output);
  stand_in_->set_knobs({});
  ASSERT_GT(writer, 0) << "the servant never wrote: " << output;
  EXPECT_NE(code, 0) << output;

  EXPECT_TRUE(new_machines(source).empty()) << output;
  VM_Info after;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), after));
  EXPECT_EQ(after.vm_name, source.vm_name);
  EXPECT_EQ(disk_bytes(), original);
  for (const std::string &moid : new_machines(source))
    ws_->delete_vm(moid);
}

TEST_F(VM_Restore_End_To_End, a_servant_killed_while_it_restores_disks_in_place_leaves_the_machine_as_it_was)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  change_blocks(950);
  std::vector<std::string> const original = disk_bytes();
  std::vector<VM_Disk_Info> before;
  ASSERT_TRUE(ws_->get_disk_info(instance_uuid_.c_str(), 0, before));
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  Object const definition =
    in_place_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name, 23);
  // The backup left change tracking on; the restore switches it off while
  // it writes.
  ASSERT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str()));

  std::string const marker = server_->root() + "/writer.pid";
  fs::remove(marker);
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 200", "kestrum.writeMarker = " + marker}));
  pid_t const agent = start_agent(definition);
  pid_t const writer = first_writer(marker);
  std::string output;
  if (writer > 0)
  {
    // A few slowed writes land before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(::kill(writer, SIGKILL), 0);
  }
  int const code = wait_agent(agent, output);
  stand_in_->set_knobs({});
  ASSERT_GT(writer, 0) << "the servant never wrote: " << output;
  EXPECT_NE(code, 0) << output;

  std::vector<VM_Disk_Info> after;
  ASSERT_TRUE(ws_->get_disk_info(instance_uuid_.c_str(), 0, after));
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].disk_name, before[i].disk_name) << "the machine runs on its own disk files again";
  EXPECT_EQ(disk_bytes(), original);
  EXPECT_TRUE(product_snapshots().empty()) << output;
  // Else every later backup of the machine would be a full one.
  EXPECT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str())) << "change tracking is on again\n" << output;
}

namespace
{
  // A disk of the machine for one test only: removed with its files at the
  // end, so that the fixture finds its own two disks again.
  struct Extra_Disk
  {
    WebService_Util &ws;
    std::string vm_moid;
    int key = 0;
    ~Extra_Disk()
    {
      if (key != 0)
        ws.remove_disk(vm_moid, key, 0, true);
    }
  };
}

TEST_F(VM_Restore_End_To_End, a_disk_not_a_whole_number_of_kib_restores_to_its_last_sector)
{
  uint64_t const odd_size = (5 << 20) + 512;
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  ASSERT_FALSE(current.empty());
  const VM_Disk_Info &model = current[0];
  std::string const name = model.disk_name.substr(0, model.disk_name.rfind('/') + 1) + "bk_odd.vmdk";
  Extra_Disk extra{*ws_, vm_moid_};
  ASSERT_TRUE(ws_->add_disk(vm_uuid_.c_str(), model.datastore_moid.c_str(), name.c_str(),
                            "6000C291-0000-0000-0000-00000000000c", model.disk_ctrl_key, 3, odd_size,
                            DISK_THIN_PROVISION));
  current.clear();
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  backup_test::Test_Disk odd;
  for (const VM_Disk_Info &info : current)
    if (info.disk_name == name)
    {
      extra.key = odd.key = info.disk_key;
      odd.name = info.disk_name;
      odd.disk_uuid = info.disk_uuid;
      odd.size = info.disk_size;
    }
  ASSERT_NE(odd.key, 0);
  ASSERT_EQ(odd.size, odd_size) << "the disk keeps its last sector";
  odd.flat = flat_path_of(sim().datastore_dir(get_datastore_name(name)) + "/" + get_disk_path(name));
  ASSERT_EQ(fs::file_size(odd.flat), odd_size);
  backup_test::write_pattern(odd.flat, 0x1234, 5000, 31);
  backup_test::write_pattern(odd.flat, (5 << 20) - 700, 1000, 32);
  backup_test::write_pattern(odd.flat, odd_size - 512, 512, 33);
  disks_.push_back(odd);

  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::string const set_uuid = full.catalog().at("uuid").get_str();

  std::string output;
  EXPECT_EQ(run_agent(new_machine_definition(credentials, set_uuid, source.vm_name), output), 0) << output;
  std::vector<std::string> const made = new_machines(source);
  ASSERT_EQ(made.size(), 1u) << output;
  expect_disks_of(made[0], expected, output);
  EXPECT_TRUE(ws_->delete_vm(made[0]));

  // In place, over other data in the last sector.
  backup_test::write_pattern(odd.flat, odd_size - 512, 512, 34);
  change_blocks(990);
  ASSERT_NE(disk_bytes(), expected);
  EXPECT_EQ(run_agent(in_place_definition(credentials, set_uuid, source.vm_name, 23), output), 0) << output;
  std::vector<std::string> const after = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(after[i] == expected[i]) << disks_[i].name;
  EXPECT_TRUE(product_snapshots().empty()) << output;
}

TEST_F(VM_Restore_End_To_End, an_overwrite_leaves_the_restored_machine_its_disks_when_the_old_one_goes)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::vector<VM_Disk_Info> source_disks;
  ASSERT_TRUE(ws_->get_disk_info(instance_uuid_.c_str(), 0, source_disks));
  std::string const target = source.vm_name + "_overwritten";

  // A restore to a machine of another name, beside the source, each disk
  // made on the source's datastore with a name the host chooses.
  Array disks;
  for (const VM_Disk_Info &disk : source_disks)
    disks.push_back(Object{{"uuid", disk.disk_uuid},
                           {"rdm", false},
                           {"create", true},
                           {"source_disk_name", disk.disk_name},
                           {"disk_name", "[" + get_datastore_name(disk.disk_name) + "]"},
                           {"datastore_moid", disk.datastore_moid},
                           {"controller_key", disk.disk_ctrl_key},
                           {"unit_number", disk.disk_unit_number},
                           {"provisioning", 1},
                           {"retain_uuid", true}});
  Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), target);
  definition["options"].get_obj()["original_restore"] = false;
  Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
  entry["host_moid"] = source.host_moid;
  entry["resource_pool_moid"] = source.resource_pool_moid;
  entry["datastore_name"] = source.datastore;
  entry["vm_folder_moid"] = source.folder_moid;
  entry["disks"] = disks;

  // The machine to be overwritten, restored first under the target name.
  std::string output;
  EXPECT_EQ(run_agent(definition, output), 0) << output;
  std::map<std::string, std::string> vms;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  ASSERT_EQ(vms.count(target), 1u) << output;
  std::string const old_moid = vms.at(target);

  definition["uid"] = uuid_string();
  definition["options"].get_obj()["duplicate_vm"] = "overwrite";
  EXPECT_EQ(run_agent(definition, output), 0) << output;
  vms.clear();
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  ASSERT_EQ(vms.count(target), 1u) << output;
  std::string const new_moid = vms.at(target);
  EXPECT_NE(new_moid, old_moid) << "the old machine is replaced";
  // Read from the datastore files: they outlive the old machine's removal.
  expect_disks_of(new_moid, expected, output);
  for (const auto &vm : vms)
    if (vm.first.rfind(target, 0) == 0)
      ws_->delete_vm(vm.second);
}

// A machine vSphere refuses to make (here a name the folder has: the policy
// "beside" makes the new machine beside the existing one under its name)
// fails the restore, and the terminal's summary says why on its last line,
// in vCenter's words.
TEST_F(VM_Restore_End_To_End, a_refused_new_machine_shows_vsphere_s_reason_on_the_summary_line)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
  definition["options"].get_obj()["duplicate_vm"] = "beside";
  std::string output;
  EXPECT_NE(run_agent(definition, output), 0) << output;

  std::string summary;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("VMs succeeded; job") != std::string::npos)
      summary = line;
  EXPECT_NE(summary.find("0/1 VMs succeeded; job failure, error: "), std::string::npos) << output;
  EXPECT_NE(summary.find("The name '" + source.vm_name + "' already exists."), std::string::npos) << output;
  std::map<std::string, std::string> vms;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  EXPECT_EQ(vms.count(source.vm_name), 1u);
  EXPECT_TRUE(new_machines(source).empty()) << output;
}

namespace
{
  // A point of a restore to a new machine where a process of the run is
  // killed.
  struct Kill_Point
  {
    const char *name;
    // The vSphere task held at the point ("" when the servant's slowed
    // writes mark it).
    const char *held_task;
    // The agent itself, or its servant.
    bool agent;
  };

  std::vector<pid_t> children_of(pid_t parent)
  {
    std::vector<pid_t> children;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc"))
    {
      std::string const name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
        continue;
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      std::string state;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent)
        children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
  }

  bool running(pid_t pid)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    return std::getline(in, stat) && stat.find(") Z") == std::string::npos;
  }
}

// A restore to a new machine killed while vSphere makes the machine, while a
// disk is written, or while the restored machine is powered on: neither then
// nor after the next restore is a machine the killed run made left in the
// folder, nor its files on the datastore, and the next restore succeeds with
// a machine of its own, byte for byte, that no later restore may take away.
TEST_F(VM_Restore_End_To_End, a_restore_killed_on_the_new_machine_s_road_leaves_no_machine_after_the_next_run)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
  definition["options"].get_obj()["start_vm"] = true;
  std::string const marker = server_->root() + "/writer.pid";

  // Machines a restore must leave alone: one whose mark names another agent
  // host, one whose run still lives on this host (this process), and the
  // source, which bears none.
  std::map<std::string, std::string> folder;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, folder));
  std::vector<std::string> others;
  for (const auto &vm : folder)
    if (vm.second != vm_moid_ && others.size() < 2)
      others.push_back(vm.second);
  ASSERT_EQ(others.size(), 2u);
  ASSERT_TRUE(ws_->add_vm_extra_config(others[0], Restore_Owner_Mark::KEY,
                                       Restore_Owner_Mark::of_this_process(uuid_string())));
  ASSERT_TRUE(ws_->add_vm_extra_config(others[1], Restore_Owner_Mark::KEY,
                                       Restore_Owner_Mark::of_this_process(agent_host_)));

  const Kill_Point points[] = {
    {"agent killed while the machine is made", "CreateVM_Task", true},
    {"agent killed while a disk is written", "", true},
    {"agent killed while the machine is powered on", "PowerOnVM_Task", true},
    {"servant killed while the machine is powered on", "PowerOnVM_Task", false},
  };
  for (const Kill_Point &point : points)
  {
    SCOPED_TRACE(point.name);
    ASSERT_TRUE(new_machines(source).empty());
    definition["uid"] = uuid_string();
    fs::remove(marker);
    ASSERT_TRUE(sim().reset_call_counts());
    if (*point.held_task != '\0')
      ASSERT_TRUE(vcsim_controls::hold_tasks(sim(), point.held_task, 1, 3000));
    else
      ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 200", "kestrum.writeMarker = " + marker}));

    pid_t const agent = start_agent(definition);
    bool reached = false;
    for (int i = 0; i < 600 && !reached; ++i)
    {
      reached = *point.held_task != '\0' ? sim().call_count(point.held_task) > 0 : fs::exists(marker);
      if (!reached)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<pid_t> const servants = children_of(agent);
    if (reached)
    {
      if (point.agent)
        EXPECT_EQ(::kill(agent, SIGKILL), 0);
      else
        for (pid_t servant : servants)
          EXPECT_EQ(::kill(servant, SIGKILL), 0);
    }
    std::string output;
    wait_agent(agent, output);
    stand_in_->set_knobs({});
    ASSERT_TRUE(reached) << "the run never reached the point: " << output;
    // A servant of a killed agent goes on alone for a while: the next run
    // starts once it ended, as it would on a host some time later.
    for (int i = 0; i < 1200 && std::any_of(servants.begin(), servants.end(), running); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));

    definition["uid"] = uuid_string();
    std::string rerun;
    EXPECT_EQ(run_agent(definition, rerun), 0) << output << rerun;
    std::vector<std::string> const made = new_machines(source);
    ASSERT_EQ(made.size(), 1u) << "only the next run's machine is left\n" << output << rerun;
    // The datastore holds the folder of that machine only.
    std::string const config = machine_config(made[0]);
    ASSERT_FALSE(config.empty());
    fs::path const datastore = sim().datastore_dir(get_datastore_name(config));
    std::string const own_dir = fs::path(get_disk_path(config)).parent_path().string();
    for (const fs::directory_entry &entry : fs::directory_iterator(datastore))
    {
      std::string const name = entry.path().filename().string();
      if (name.rfind(source.vm_name + "_", 0) == 0)
        EXPECT_EQ(name, own_dir) << "a folder of another machine is left on the datastore";
    }
    expect_disks_of(made[0], expected, rerun);
    std::map<std::string, std::string> marks;
    ASSERT_TRUE(ws_->get_vms_extra_config(made, "kestrum3.restore.owner", marks));
    EXPECT_TRUE(marks.empty()) << "a restored machine is the user's";
    for (const std::string &moid : made)
      ws_->delete_vm(moid);
    for (const std::string &moid : others)
      EXPECT_NE(ws_->get_vm_state(moid), VM_STATE_UNKNOWN) << moid << " was taken away";
    VM_Info after;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), after));
  }
  for (const std::string &moid : others)
    ws_->add_vm_extra_config(moid, Restore_Owner_Mark::KEY, std::string());
}

// An "overwrite" of a machine that another job of the agent host is backing
// up or restoring leaves it alone and says why: unregistered under that job,
// the machine would vanish from under it.
TEST_F(VM_Restore_End_To_End, an_overwrite_of_a_machine_another_job_of_the_host_holds_leaves_it_untouched)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
  definition["options"].get_obj()["duplicate_vm"] = "overwrite";

  Machine_Claim claim;
  ASSERT_EQ(claim_as_agent_host(claim, "backup job other-job"), Machine_Claim::TAKEN);
  std::string output;
  EXPECT_NE(run_agent(definition, output), 0) << output;
  claim.release();

  EXPECT_NE(output.find("VM " + source.vm_name + " (" + instance_uuid_ + ") is in use by backup job other-job"),
            std::string::npos)
    << output;
  std::map<std::string, std::string> vms;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  ASSERT_EQ(vms.count(source.vm_name), 1u) << output;
  EXPECT_EQ(vms.at(source.vm_name), vm_moid_) << "the machine is the one it was";
  EXPECT_TRUE(new_machines(source).empty()) << output;
  std::vector<std::string> const after = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(after[i] == expected[i]) << disks_[i].name;
}

// An agent killed while the machine an "overwrite" replaces is out of the
// inventory: the next restore of the host registers it again, with its name,
// in its folder, pool and host, its files as they were. (Last of the file:
// the machine comes back under another managed-object id.)
TEST_F(VM_Restore_End_To_End, an_agent_killed_while_the_replaced_machine_is_aside_gets_it_back_on_the_next_run)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);
  std::vector<std::string> const expected = disk_bytes();
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  std::string const config = machine_config(vm_moid_);
  ASSERT_FALSE(config.empty());
  std::vector<VM_Disk_Info> source_disks;
  ASSERT_TRUE(ws_->get_disk_info(instance_uuid_.c_str(), 0, source_disks));
  std::string const set_uuid = full.catalog().at("uuid").get_str();
  Object definition = new_machine_definition(credentials, set_uuid, source.vm_name);
  definition["options"].get_obj()["duplicate_vm"] = "overwrite";

  // Killed while its successor is made: the original is unregistered then.
  ASSERT_TRUE(sim().reset_call_counts());
  ASSERT_TRUE(vcsim_controls::hold_tasks(sim(), "CreateVM_Task", 1, 3000));
  pid_t const agent = start_agent(definition);
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i)
  {
    reached = sim().call_count("CreateVM_Task") > 0;
    if (!reached)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (reached)
    EXPECT_EQ(::kill(agent, SIGKILL), 0);
  std::string output;
  wait_agent(agent, output);
  ASSERT_TRUE(reached) << "the run never made the new machine: " << output;
  EXPECT_EQ(ws_->get_vm_state(vm_moid_), VM_STATE_UNKNOWN) << "the original is aside\n" << output;
  // The held machine is made after all, under the original's name: the
  // next run meets it as vSphere would some time later.
  std::map<std::string, std::string> vms;
  for (int i = 0; i < 200 && vms.count(source.vm_name) == 0; ++i)
  {
    vms.clear();
    ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
    if (vms.count(source.vm_name) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Beside the killed run's record, one that is not a record at all and one
  // of a machine of another server: both stay as they are.
  fs::path const records =
    server_->root() + "/var/opt/quorvan/kestrum3/e2e" + std::to_string(::getpid()) + "/vmware/aside";
  ASSERT_TRUE(fs::exists(records / instance_uuid_)) << output;
  std::string const unreadable = "{\"name\": \"" + source.vm_name + "\", \"vmx_path\": ";
  Object const other_server{{"server", "elsewhere.example:443"},
                            {"instance_uuid", "5000aaaa-0000-0000-0000-0000000000aa"},
                            {"vmx_path", config},
                            {"name", source.vm_name + "_elsewhere"},
                            {"folder_moid", source.folder_moid},
                            {"resource_pool_moid", source.resource_pool_moid},
                            {"host_moid", source.host_moid}};
  std::string const elsewhere = json_spirit::write_string(Value(other_server));
  std::ofstream(records / "unreadable") << unreadable;
  std::ofstream(records / "elsewhere") << elsewhere;

  // The next restore of the host, to a machine beside the original.
  definition = new_machine_definition(credentials, set_uuid, source.vm_name);
  std::string rerun;
  EXPECT_EQ(run_agent(definition, rerun), 0) << output << rerun;
  vms.clear();
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  ASSERT_EQ(vms.count(source.vm_name), 1u) << "the original is registered again\n" << output << rerun;
  std::string const back = vms.at(source.vm_name);
  EXPECT_EQ(machine_config(back), config) << "from its own files";
  Array asked{Object{{"moid", back}, {"type", "VirtualMachine"}}}, found;
  ASSERT_TRUE(ws_->get_vms_instance_uuid(asked, found));
  ASSERT_EQ(found.size(), 1u);
  std::string const back_uuid = found[0].get_obj().at("instance_uuid").get_str();
  VM_Info place;
  ASSERT_TRUE(ws_->get_vm_info(back_uuid.c_str(), place));
  EXPECT_EQ(place.folder_moid, source.folder_moid);
  EXPECT_EQ(place.resource_pool_moid, source.resource_pool_moid);
  EXPECT_EQ(place.host_moid, source.host_moid);
  std::vector<VM_Disk_Info> back_disks;
  ASSERT_TRUE(ws_->get_disk_info(back_uuid.c_str(), 0, back_disks));
  ASSERT_EQ(back_disks.size(), source_disks.size());
  for (size_t i = 0; i < source_disks.size(); ++i)
    EXPECT_EQ(back_disks[i].disk_name, source_disks[i].disk_name);
  // Read from the datastore files themselves.
  std::vector<std::string> const after = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(after[i] == expected[i]) << disks_[i].name;
  EXPECT_NE(rerun.find("registering it again"), std::string::npos) << rerun;
  EXPECT_FALSE(fs::exists(records / instance_uuid_)) << "the record goes with the machine's return";
  EXPECT_EQ(read_file((records / "unreadable").string()), unreadable);
  EXPECT_EQ(read_file((records / "elsewhere").string()), elsewhere);
  EXPECT_EQ(vms.count(source.vm_name + "_elsewhere"), 0u);
  fs::remove(records / "unreadable");
  fs::remove(records / "elsewhere");
  for (const std::string &moid : new_machines(source))
    ws_->delete_vm(moid);
}
