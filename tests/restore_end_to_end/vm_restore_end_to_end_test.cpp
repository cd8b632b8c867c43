// A VM restore job from a real backup: the backup servant backs the machine
// up into the pool, the set is committed as the backup job commits it, and
// the agent program runs a restore job to a new machine through the module's
// job creator, its restore executor and the real restore servant. Every disk
// of the new machine equals the source disk byte for byte: from a full and
// from an incremental, a disk restore and a quick rollback into the machine
// itself, and a servant killed while it writes.

#include "backup_servant_fixture.h"

#include "backup_set/common/vmware_backup_set.h"
#include "vmware/common/utils.h"

#include "catalog/restful_catalog_operator.h"
#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "support/vddk_stand_in.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using backup_test::Backup_Run;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

namespace
{
  std::string read_file(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
}

class VM_Restore_End_To_End : public Backup_Servant_Test
{
protected:
  // Commits the record with everything a VM restore reads of it, as the
  // backup job commits it.
  void commit_whole(const Backup_Run &run)
  {
    const Object &record = run.catalog();
    ASSERT_FALSE(record.empty());
    VMware_Backup_Set set;
    set.uuid = record.at("uuid").get_str();
    set.parent_uuid = record.at("parent_uuid").get_str();
    set.backup_type = record.at("backup_type").get_str();
    set.start_time = record.at("start_time").get_int64();
    set.resource_uuid = resource_uuid_;
    set.source_uuid = resource_uuid_;
    set.instance_uuid = instance_uuid_;
    set.vm_instance_uuid = instance_uuid_;
    set.vm_uuid = vm_uuid_;
    set.incarnation = record.at("incarnation").get_str();
    set.minor_resource_id = record.at("minor_resource_id").get_str();
    set.merge_backup_id = record.at("merge_backup_id").get_str();
    set.vm_name = record.at("vm_name").get_str();
    set.esxi_name = record.at("esxi_name").get_str();
    set.esxi_moid = record.at("esxi_moid").get_str();
    set.esxi_uuid = record.at("esxi_uuid").get_str();
    set.resource_pool_moid = record.at("resource_pool_moid").get_str();
    set.resource_pool_name = record.at("resource_pool_name").get_str();
    set.firmware = record.at("firmware").get_str();
    set.version = record.at("version").get_str();
    set.hardware_version = set.version;
    set.guestos_id = record.at("guestos_id").get_str();
    set.memory_size = static_cast<uint32_t>(record.at("memory_size").get_int64());
    set.cpu_num = static_cast<uint32_t>(record.at("cpu_num").get_int64());
    set.cpu_cores_per_socket = static_cast<uint32_t>(record.at("cpu_cores_per_socket").get_int64());
    set.datastore = record.at("datastore").get_str();
    set.folder_moid = record.at("folder_moid").get_str();
    set.is_template = record.at("is_template").get_bool();
    for (const char *key : {"controllers", "network_adapters", "cd_roms", "tags", "custom_fields"})
      if (record.count(key) != 0)
      {
        Value &field = std::string(key) == "controllers"        ? set.controllers
                       : std::string(key) == "network_adapters" ? set.network_adapters
                       : std::string(key) == "cd_roms"          ? set.cd_roms
                       : std::string(key) == "tags"             ? set.tags
                                                                : set.custom_fields;
        field = record.at(key);
      }
    set.extended_attrs["version"] = Value(0);
    for (const Value &piece : record.at("pieces").get_array())
      set.add_piece(Backup_Piece(piece.get_obj().at("path").get_str(), piece.get_obj().at("size").get_uint64(),
                                 piece.get_obj().at("extended_attrs").get_obj()));
    Backup_Set_Storage storage;
    storage.pool_uuid = backup_test::POOL;
    storage.storage_size = static_cast<uint64_t>(record.at("act_set_storage_size").get_int64());
    storage.extended_attrs["impl_version"] = Value(1);
    storage.state = {"online"};
    set.add_storage(storage);
    RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(server_->port()), false,
                                     server_->access_key(), -1, -1);
    ASSERT_TRUE(catalog.commit(set, true)) << catalog.error();
  }

  // Runs the definition through the agent program; its exit code.
  int run_agent(const Object &definition, std::string &output)
  {
    return wait_agent(start_agent(definition), output);
  }

  // Starts the agent program on the definition; its process id.
  pid_t start_agent(const Object &definition)
  {
    std::string const component = "e2e" + std::to_string(::getpid());
    std::string const root = server_->root();
    std::string const etc = root + "/etc/opt/quorvan/kestrum3/" + component;
    fs::create_directories(etc + "/servant/vmware");
    std::ofstream(etc + "/servant/vmware/svc.conf") << "dynamic vmware.restore JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
                                                      ":_make_VMware_Restore_Servant_Handler() \"\"\n";
    std::ofstream(etc + "/agent.conf")
      << "dynamic VMware_Job_Creator Job_Creator * " VMWARE_PROTECT_LIBRARY ":_make_VMware_Job_Creator() active\n"
         "dynamic VMware_Restore_Options_Parser_Creator Object_Creator_T<YAJL_Handler> * " VMWARE_PROTECT_LIBRARY
         ":_make_VMware_Restore_Options_Parser_Creator() active\n"
         "dynamic VMware_Restore_Source_Parser_Creator Object_Creator_T<YAJL_Handler> * " VMWARE_PROTECT_LIBRARY
         ":_make_VMware_Restore_Source_Parser_Creator() active\n";
    std::ofstream(etc + "/host.conf") << "uuid=" << uuid_string() << "\naccess_key=" << server_->access_key() << "\n";
    std::string const bin = root + "/opt/quorvan/kestrum3/bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_symlink(SERVANT_HOST_PROGRAM, bin + "/starter", ec);
    std::string const def_path = etc + "/job.json", out_path = etc + "/agent.out";
    std::ofstream(def_path) << json_spirit::write_string(Value(definition));
    pid_t const pid = ::fork();
    if (pid == 0)
    {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("COMPONENT", component.c_str(), 1);
      FILE *out = std::fopen(out_path.c_str(), "w");
      if (out != nullptr)
      {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      std::string const conf = etc + "/agent.conf", url = server_->url();
      execl(AGENT_PROGRAM, AGENT_PROGRAM, "-f", conf.c_str(), "-s", url.c_str(), "-p", "2", "-n", component.c_str(),
            "--run-job", def_path.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    agent_output_ = out_path;
    return pid;
  }

  // The agent's exit code once it ends, and what it printed.
  int wait_agent(pid_t pid, std::string &output)
  {
    std::string const out_path = agent_output_;
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (::waitpid(pid, &status, WNOHANG) != pid)
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the agent did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    output = read_file(out_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> disk_bytes() const
  {
    std::vector<std::string> bytes;
    for (const backup_test::Test_Disk &disk : disks_)
      bytes.push_back(read_file(disk.flat));
    return bytes;
  }

  // Data over data, data where the machine had a hole, and a hole over data.
  void change_blocks(unsigned seed)
  {
    for (size_t i = 0; i < disks_.size(); ++i)
    {
      backup_test::write_pattern(disks_[i].flat, 0x1234 + 100, 3000, seed + static_cast<unsigned>(i));
      backup_test::write_pattern(disks_[i].flat, 10 * 65536 + 777, 9000, seed + 10 + static_cast<unsigned>(i));
      backup_test::punch_hole(disks_[i].flat, 3 * 65536, 65536);
    }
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
    return Object{{"uid", uuid_string()},
                  {"type", 2},
                  {"subtype", 24},
                  {"name", "vm restore"},
                  {"host_id", credentials},
                  {"target", Object{{"uuid", credentials}, {"name", "restore target"}}},
                  {"options", Object{{"vddk", "8.0"},
                                     {"transport_mode", "nbd"},
                                     {"channels", 1},
                                     {"original_restore", true},
                                     {"duplicate_vm", "timestamp"},
                                     {"restore_nics", false}}},
                  {"source", Object{{"id", resource_uuid_},
                                    {"name", "simulated vCenter"},
                                    {"pool_uuid", backup_test::POOL},
                                    {"entries", Array{Object{{"catalog_uuid", set_uuid},
                                                             {"target_vm_name", vm_name}}}}}}};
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

  // Every disk of the new machine equals the expected bytes of the source
  // disk with its uuid.
  void expect_disks_of(const std::string &new_moid, const std::vector<std::string> &expected,
                       const std::string &output)
  {
    Array asked{Object{{"moid", new_moid}, {"type", "VirtualMachine"}}}, found;
    ASSERT_TRUE(ws_->get_vms_instance_uuid(asked, found));
    std::string const new_instance = found.at(0).get_obj().at("instance_uuid").get_str();
    std::vector<VM_Disk_Info> restored;
    ASSERT_TRUE(ws_->get_disk_info(new_instance.c_str(), 0, restored));
    ASSERT_EQ(restored.size(), disks_.size()) << output;
    for (size_t i = 0; i < disks_.size(); ++i)
    {
      const backup_test::Test_Disk &disk = disks_[i];
      SCOPED_TRACE(disk.name);
      const VM_Disk_Info *match = nullptr;
      for (const VM_Disk_Info &candidate : restored)
        if (candidate.disk_uuid == disk.disk_uuid)
          match = &candidate;
      ASSERT_NE(match, nullptr) << "the new disk keeps the backed-up disk's uuid";
      EXPECT_EQ(match->disk_size, disk.size);
      std::string const descriptor =
        sim().datastore_dir(get_datastore_name(match->disk_name)) + "/" + get_disk_path(match->disk_name);
      std::string const bytes = read_file(flat_path_of(descriptor));
      ASSERT_EQ(bytes.size(), expected[i].size());
      EXPECT_TRUE(bytes == expected[i]) << "restored disk differs from the source at the backup";
    }
  }

  std::string agent_output_;
};

TEST_F(VM_Restore_End_To_End, a_new_machine_from_a_full_backup_has_every_disk_byte_for_byte)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit_whole(full);

  VMware_Login const endpoint = login();
  std::string const credentials = server_->add_resource(uuid_string(), endpoint.host, endpoint.port,
                                                        endpoint.username, endpoint.password, endpoint.ssl);
  ASSERT_FALSE(credentials.empty());
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  // An original-location restore takes the backed-up name; "timestamp" makes
  // the new machine beside the source under that name with a suffix.
  Object definition{{"uid", uuid_string()},
                    {"type", 2},
                    {"subtype", 24},
                    {"name", "vm restore"},
                    {"host_id", credentials},
                    {"target", Object{{"uuid", credentials}, {"name", "restore target"}}},
                    {"options", Object{{"vddk", "8.0"},
                                       {"transport_mode", "nbd"},
                                       {"channels", 1},
                                       {"original_restore", true},
                                       {"duplicate_vm", "timestamp"},
                                       {"restore_nics", false}}},
                    {"source", Object{{"id", resource_uuid_},
                                      {"name", "simulated vCenter"},
                                      {"pool_uuid", backup_test::POOL},
                                      {"entries", Array{Object{{"catalog_uuid", full.catalog().at("uuid").get_str()},
                                                               {"target_vm_name", source.vm_name}}}}}}};
  std::string output;
  EXPECT_EQ(run_agent(definition, output), 0) << output;

  std::map<std::string, std::string> vms;
  ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
  std::string new_moid;
  for (const auto &vm : vms)
    if (vm.first.rfind(source.vm_name + "_", 0) == 0)
      new_moid = vm.second;
  ASSERT_FALSE(new_moid.empty()) << output;
  Array asked{Object{{"moid", new_moid}, {"type", "VirtualMachine"}}}, found;
  ASSERT_TRUE(ws_->get_vms_instance_uuid(asked, found));
  std::string const new_instance = found.at(0).get_obj().at("instance_uuid").get_str();
  std::vector<VM_Disk_Info> restored;
  ASSERT_TRUE(ws_->get_disk_info(new_instance.c_str(), 0, restored));
  ASSERT_EQ(restored.size(), disks_.size()) << output;
  for (const backup_test::Test_Disk &disk : disks_)
  {
    SCOPED_TRACE(disk.name);
    const VM_Disk_Info *match = nullptr;
    for (const VM_Disk_Info &candidate : restored)
      if (candidate.disk_uuid == disk.disk_uuid)
        match = &candidate;
    ASSERT_NE(match, nullptr) << "the new disk keeps the backed-up disk's uuid";
    EXPECT_EQ(match->disk_size, disk.size);
    std::string const descriptor =
      sim().datastore_dir(get_datastore_name(match->disk_name)) + "/" + get_disk_path(match->disk_name);
    std::string const bytes = read_file(flat_path_of(descriptor));
    std::string const expected = read_file(disk.flat);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected) << "restored disk differs from the source";
  }
  EXPECT_TRUE(ws_->delete_vm(new_moid));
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

  Array disks;
  for (const backup_test::Test_Disk &disk : disks_)
    disks.push_back(Object{{"uuid", disk.disk_uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", disk.name}});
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
    Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
    definition["subtype"] = c.subtype;
    definition["options"].get_obj().erase("duplicate_vm");
    definition["options"].get_obj().erase("original_restore");
    Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
    entry["target_vm_uuid"] = instance_uuid_;
    entry["disks"] = disks;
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
  pid_t writer = 0;
  for (int i = 0; i < 1200 && writer == 0; ++i)
  {
    std::ifstream in(marker);
    if (!(in >> writer))
      writer = 0;
    if (writer == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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

  Array disks;
  for (const backup_test::Test_Disk &disk : disks_)
    disks.push_back(Object{{"uuid", disk.disk_uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", disk.name}});
  Object definition = new_machine_definition(credentials, full.catalog().at("uuid").get_str(), source.vm_name);
  definition["subtype"] = 23;
  definition["options"].get_obj().erase("duplicate_vm");
  definition["options"].get_obj().erase("original_restore");
  Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
  entry["target_vm_uuid"] = instance_uuid_;
  entry["disks"] = disks;

  std::string const marker = server_->root() + "/writer.pid";
  fs::remove(marker);
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 200", "kestrum.writeMarker = " + marker}));
  pid_t const agent = start_agent(definition);
  pid_t writer = 0;
  for (int i = 0; i < 1200 && writer == 0; ++i)
  {
    std::ifstream in(marker);
    if (!(in >> writer))
      writer = 0;
    if (writer == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
}
