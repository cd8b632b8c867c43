// Mount jobs run by the agent program over a merge backup that the real
// backup servant wrote: the set's storage snapshot is mounted on the storage
// server, exported over NFS to the simulator's host and a new machine is made
// on it and powered on. Its disks read the backup's bytes; a failure after a
// mount step leaves nothing behind on the server, its NFS service or the
// simulator.

#include "backup_servant_fixture.h"

#include "backup_set/common/vmware_backup_set.h"
#include "vmware/common/utils.h"
#include "vmware/job/job_creator.h"

#include "catalog/restful_catalog_operator.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/cgi_response.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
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

  const Value &member(const Value &object, const std::string &key)
  {
    static const Value none;
    if (object.type() != json_spirit::obj_type)
      return none;
    Object::const_iterator it = object.get_obj().find(key);
    return it == object.get_obj().end() ? none : it->second;
  }

  // A control of the simulator's extensions, over its control port.
  bool vcsim_control(const Vcsim_Process &sim, const std::string &path, const std::string &query)
  {
    HTTP_Session_var session = HTTP_Session_Factory::create(
      "127.0.0.1", static_cast<uint16_t>(sim.control_port()), false, nullptr, 1, nullptr, false, 10, 30, 30, 0);
    if (!session)
      return false;
    JSON_RESTful_Client client(true);
    client.reset(session);
    HTTP_Request request(HTTP_METHOD_POST, ("/kestrum-test/" + path).c_str(), true);
    request.query_string() = query;
    CGI_Response response(1);
    Value answer;
    return client.post(request, nullptr, response, &answer);
  }
}

class Mount_Job : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    Backup_Servant_Test::SetUpTestSuite();
    // The simulator's hosts mount exports of the storage server's NFS service.
    Value info;
    ASSERT_EQ(server_->request("GET", "/q4/r/v2/nfs/server", nullptr, &info), 200);
    ASSERT_TRUE(vcsim_control(sim(), "nfs-server",
                              "nfs_port=" + std::to_string(member(info, "nfs_port").get_int()) +
                                "&mount_port=" + std::to_string(member(info, "mount_port").get_int())));
  }

  // Commits a merge run's record as the backup job commits it: the set's
  // storage is the filesystem snapshot.
  void commit_merge(const Backup_Run &run)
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
    set.snapshot_id = record.at("snapshot_id").get_str();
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
    if (record.count("controllers") != 0)
      set.controllers = record.at("controllers");
    if (record.count("network_adapters") != 0)
      set.network_adapters = record.at("network_adapters");
    set.extended_attrs["version"] = Value(0);
    for (const Value &piece : record.at("pieces").get_array())
      set.add_piece(Backup_Piece(piece.get_obj().at("path").get_str(), piece.get_obj().at("size").get_uint64(),
                                 piece.get_obj().at("extended_attrs").get_obj()));
    Backup_Set_Storage storage;
    storage.pool_uuid = backup_test::POOL;
    storage.storage_size = static_cast<uint64_t>(record.at("act_set_storage_size").get_int64());
    storage.extended_attrs["impl_version"] = Value(1);
    storage.extended_attrs["snapshot_id"] = Value(set.snapshot_id);
    storage.extended_attrs["type"] = Value("filesystem");
    storage.state = {"online"};
    set.add_storage(storage);
    RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(server_->port()), false,
                                     server_->access_key(), -1, -1);
    ASSERT_TRUE(catalog.commit(set, true)) << catalog.error();
  }

  // A mount job of the set to a new machine of that name beside the source.
  Object mount_definition(const Backup_Run &run, const std::string &target_name)
  {
    VMware_Login const endpoint = login();
    if (credentials_.empty())
      credentials_ = server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username,
                                           endpoint.password, endpoint.ssl);
    VM_Info source;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
    return Object{{"uid", uuid_string()},
                  {"type", 2},
                  {"subtype", 15},
                  {"name", "vm mount"},
                  {"host_id", credentials_},
                  {"target", Object{{"uuid", credentials_}, {"name", "mount target"}}},
                  {"options", Object{{"channels", 1},
                                     {"start_vm", true},
                                     {"original_restore", false},
                                     {"duplicate_vm", "ignore"},
                                     {"restore_nics", false}}},
                  {"source", Object{{"id", resource_uuid_},
                                    {"name", "simulated vCenter"},
                                    {"pool_uuid", backup_test::POOL},
                                    {"entries", Array{Object{{"catalog_uuid", run.catalog().at("uuid").get_str()},
                                                             {"target_vm_name", target_name},
                                                             {"host_moid", source.host_moid},
                                                             {"host_name", "127.0.0.1"},
                                                             {"resource_pool_moid", source.resource_pool_moid},
                                                             {"vm_folder_moid", source.folder_moid},
                                                             {"redirect_snapshot", false}}}}}}};
  }

  Array rows(const std::string &path)
  {
    Value listing;
    server_->request("GET", path, nullptr, &listing);
    const Value &found = member(listing, "rows");
    return found.type() == json_spirit::array_type ? found.get_array() : Array();
  }

  Array records() { return rows("/q4/r/instant_recovery/catalogs?resource_uuid=" + resource_uuid_); }

  std::string machine_named(const std::string &name)
  {
    VM_Info source;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
    std::map<std::string, std::string> vms;
    EXPECT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
    auto it = vms.find(name);
    return it == vms.end() ? std::string() : it->second;
  }

  // Nothing of a mount is left: no record, export, exportation, mounted
  // snapshot filesystem, NAS datastore or machine.
  std::set<std::string> filesystems()
  {
    std::set<std::string> names;
    for (const Value &fs : rows(std::string("/q4/r/v2/pools/") + backup_test::POOL + "/filesystems"))
      names.insert(member(fs, "name").get_str());
    return names;
  }

  void expect_nothing_left(const std::string &name, const std::set<std::string> &merge_filesystems)
  {
    EXPECT_TRUE(records().empty()) << json_spirit::write_string(Value(records()));
    EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty());
    EXPECT_TRUE(rows("/q4/r/v2/cdm/exportations").empty());
    EXPECT_EQ(filesystems(), merge_filesystems) << "a snapshot filesystem is left";
    EXPECT_TRUE(machine_named(name).empty());
    VM_Info source;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
    Array datastores;
    EXPECT_TRUE(ws_->get_datastore_list("HostSystem", source.host_moid, datastores, nullptr));
    for (const Value &ds : datastores)
      EXPECT_EQ(member(ds, "name").get_str().rfind("LocalDS", 0), 0u)
        << "datastore left: " << member(ds, "name").get_str();
  }

  // Runs the definition through the agent program; its exit code.
  int run_agent(const Object &definition, std::string &output)
  {
    std::string const component = "mj" + std::to_string(::getpid());
    std::string const root = server_->root();
    std::string const etc = root + "/etc/opt/quorvan/kestrum3/" + component;
    fs::create_directories(etc);
    std::ofstream(etc + "/agent.conf")
      << "dynamic VMware_Job_Creator Job_Creator * " VMWARE_PROTECT_LIBRARY ":_make_VMware_Job_Creator() active\n"
         "dynamic VMware_Restore_Options_Parser_Creator Object_Creator_T<YAJL_Handler> * " VMWARE_PROTECT_LIBRARY
         ":_make_VMware_Restore_Options_Parser_Creator() active\n"
         "dynamic VMware_Restore_Source_Parser_Creator Object_Creator_T<YAJL_Handler> * " VMWARE_PROTECT_LIBRARY
         ":_make_VMware_Restore_Source_Parser_Creator() active\n";
    std::ofstream(etc + "/host.conf") << "uuid=" << uuid_string() << "\naccess_key=" << server_->access_key() << "\n";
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

  std::string credentials_;
};

TEST_F(Mount_Job, a_machine_mounted_from_a_merge_backup_runs_on_the_backup_disks)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::string const merge_id = merge.catalog().at("merge_backup_id").get_str();

  std::string output;
  ASSERT_EQ(run_agent(mount_definition(merge, "mj-up"), output), 0) << output;

  Array const found = records();
  ASSERT_EQ(found.size(), 1u) << output;
  const Value &record = found.front();
  EXPECT_EQ(member(record, "state").get_str(), "mounted");
  const Value &attrs = member(record, "extended_attrs");
  EXPECT_EQ(member(attrs, "mount_state").get_int(), 0);
  std::string const instance = member(attrs, "instance_uuid").get_str();
  VM_Info vm;
  ASSERT_TRUE(ws_->get_vm_info(instance.c_str(), vm)) << output;
  EXPECT_EQ(vm.vm_name, "mj-up");
  EXPECT_EQ(vm.power_state, VM_STATE_POWERON);
  EXPECT_NE(vm.vm_uuid, vm_uuid_) << "a machine beside the original gets its own BIOS uuid";

  // Each disk of the new machine is the backed-up disk, read through the
  // datastore the export became.
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws_->get_disk_info(instance.c_str(), 0, disks));
  ASSERT_EQ(disks.size(), disks_.size());
  std::string dc_path;
  ASSERT_TRUE(ws_->get_dc_path_from_datastore(disks[0].datastore_moid.c_str(), dc_path));
  for (const backup_test::Test_Disk &disk : disks_)
  {
    SCOPED_TRACE(disk.name);
    const VM_Disk_Info *match = nullptr;
    for (const VM_Disk_Info &candidate : disks)
      if (get_disk_path(candidate.disk_name) == std::to_string(disk.key) + ".vmdk")
        match = &candidate;
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->datastore_moid, member(attrs, "datastore_moid").get_str());
    std::string const local = work_dir_ + "/mounted_" + std::to_string(disk.key);
    ASSERT_TRUE(http_file_access(login(), std::to_string(disk.key), local, dc_path,
                                 get_datastore_name(match->disk_name), true));
    EXPECT_TRUE(read_file(local) == read_file(disk.flat)) << "the mounted disk differs from the backup";
    std::remove(local.c_str());
  }

  // What the unmount reads: the export, the exportation and the snapshot
  // filesystem are all described by the record.
  EXPECT_EQ(rows("/q4/r/v2/nfs/exports").size(), 1u);
  EXPECT_FALSE(member(record, "stage_uuid").get_str().empty());
  EXPECT_FALSE(member(record, "mount_dir").get_str().empty());
  EXPECT_NE(member(attrs, "filesystem_name").get_str(), merge_id);

  // Taken apart here by hand, so the other tests start clean.
  ASSERT_TRUE(ws_->delete_vm(vm.vm_moid));
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  ASSERT_TRUE(ws_->remove_datastore(source.host_moid, member(attrs, "datastore_moid").get_str()));
  Value none;
  server_->request("DELETE", "/q4/r/v2/nfs/exports/" + member(record, "stage_uuid").get_str(), nullptr, &none);
  server_->request("DELETE", "/q4/r/v2/cdm/exportations/" + member(record, "uuid").get_str(), nullptr, &none);
  server_->request("POST", std::string("/q4/r/v2/pools/") + backup_test::POOL + "/filesystems/" +
                             member(attrs, "filesystem_name").get_str() + "/umount", nullptr, &none);
  server_->request("DELETE", std::string("/q4/r/v2/pools/") + backup_test::POOL + "/filesystems/" +
                               member(attrs, "filesystem_name").get_str(), nullptr, &none);
  server_->request("DELETE", "/q4/r/instant_recovery/catalogs?id=" +
                               std::to_string(member(record, "id").get_int64()) + "&uid=" + member(record, "user_uuid").get_str(),
                   nullptr, &none);
}

namespace
{
  // A failure injected at a mount step, and the undo calls the server must
  // then see, in that order (method, path prefix).
  struct Mount_Failure
  {
    const char *what;
    const char *server_path;  // a canned 403 for this path, or null
    const char *vcsim_method; // a fault of this vSphere call, or null
    std::vector<std::pair<std::string, std::string>> undo;
  };
}

TEST_F(Mount_Job, a_failure_after_a_mount_step_undoes_the_steps_done_in_reverse_order)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::set<std::string> const merge_filesystems = filesystems();

  std::string const filesystems_path = std::string("/q4/r/v2/pools/") + backup_test::POOL + "/filesystems/";
  std::pair<std::string, std::string> const delete_fs{"DELETE", filesystems_path};
  std::pair<std::string, std::string> const unshare{"DELETE", "/q4/r/v2/cdm/exportations/"};
  std::pair<std::string, std::string> const unexport{"DELETE", "/q4/r/v2/nfs/exports/"};
  std::pair<std::string, std::string> const notify{"POST", "/q4/r/v2/cdm/exportations/"};
  std::vector<Mount_Failure> const cases = {
    {"snapshot filesystem refused", "/q4/r/v2/pools/pool-backup/filesystems/*/mount", nullptr, {delete_fs}},
    {"export refused", "/q4/r/v2/nfs/exports", nullptr, {unshare, delete_fs}},
    {"datastore refused", nullptr, "CreateNasDatastore", {unexport, unshare, delete_fs}},
    {"machine creation refused", nullptr, "CreateVM_Task", {unexport, unshare, delete_fs}},
    {"power-on refused", nullptr, "PowerOnVM_Task", {notify, unexport, unshare, delete_fs}},
  };
  int n = 0;
  for (const Mount_Failure &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string const name = "mj-f" + std::to_string(++n);
    Array const before_calls = rows("/q4/test/calls");
    int64_t const before = before_calls.empty() ? 0 : member(before_calls.back(), "seq").get_int64();
    if (c.server_path != nullptr)
      ASSERT_TRUE(server_->set_fault(c.server_path, 403, "{\"error\":{\"message\":\"injected\"}}"));
    if (c.vcsim_method != nullptr)
      ASSERT_TRUE(sim().fail_with_fault(c.vcsim_method, 1, "injected"));
    std::string output;
    EXPECT_NE(run_agent(mount_definition(merge, name), output), 0) << output;
    if (c.server_path != nullptr)
      ASSERT_TRUE(server_->set_fault(c.server_path, 0, ""));
    if (c.vcsim_method != nullptr)
      ASSERT_TRUE(sim().clear_failure(c.vcsim_method));

    int64_t seen = before;
    for (const auto &call : c.undo)
    {
      int64_t next = -1;
      for (const Value &row : rows("/q4/test/calls?after=" + std::to_string(seen) + "&prefix=" + call.second))
        if (member(row, "method").get_str() == call.first && next < 0)
          next = member(row, "seq").get_int64();
      ASSERT_GE(next, 0) << call.first << " " << call.second << " after " << seen << "\n" << output;
      seen = next;
    }
    expect_nothing_left(name, merge_filesystems);
  }
}

TEST_F(Mount_Job, a_machine_of_the_name_is_never_deleted_without_overwrite_and_the_refusal_is_not_retried)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));

  for (const char *choice : {"", "delete", "ignore"})
  {
    SCOPED_TRACE(choice);
    Object definition = mount_definition(merge, source.vm_name);
    definition["retry_count"] = Value(2);
    definition["options"].get_obj()["duplicate_vm"] = Value(choice);
    std::string output;
    EXPECT_NE(run_agent(definition, output), 0) << output;
    VM_Info still;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), still)) << "the machine of that name stays";
    EXPECT_EQ(still.vm_moid, source.vm_moid);
    size_t tries = 0;
    for (size_t at = output.find("Start instant recovery VM"); at != std::string::npos;
         at = output.find("Start instant recovery VM", at + 1))
      ++tries;
    EXPECT_EQ(tries, 1u) << "a refused duplicate fails the same way every time\n" << output;
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty());
  }
}
