// Mount jobs run by the agent program over a merge backup that the real
// backup servant wrote: the set's storage snapshot is mounted on the storage
// server, exported over NFS to the simulator's host and a new machine is made
// on it and powered on. Its disks read the backup's bytes; a failure after a
// mount step leaves nothing behind on the server, its NFS service or the
// simulator.

#include "backup_servant_fixture.h"

#include "vmware/common/utils.h"

#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/backup_record_commit.h"
#include "support/instant_recovery_mount.h"
#include "support/json_member.h"
#include "support/test_files.h"
#include "support/vcsim_extension_controls.h"

#include <signal.h>
#include <unistd.h>

#include <set>

using backup_test::Backup_Run;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

using json_test::member;

class Mount_Job : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    Backup_Servant_Test::SetUpTestSuite();
    // The simulator's hosts mount exports of the storage server's NFS service.
    ASSERT_TRUE(vcsim_controls::use_nfs_server_of(sim(), *server_));
  }

  // Commits a merge run's record as the backup job commits it: the set's
  // storage is the filesystem snapshot.
  void commit_merge(const Backup_Run &run)
  {
    const Object &record = run.catalog();
    ASSERT_FALSE(record.empty());
    Backup_Record_Commit commit(*server_, backup_test::POOL);
    ASSERT_TRUE(commit.with_machine().commit(record, Backup_Record_Owner{resource_uuid_, instance_uuid_, vm_uuid_}))
      << commit.error();
  }

  // A mount job of the set to a new machine of that name beside the source.
  Object mount_definition(const Backup_Run &run, const std::string &target_name)
  {
    VMware_Login const endpoint = login();
    if (credentials_.empty())
      credentials_ = server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username,
                                           endpoint.password, endpoint.ssl);
    Mount_Job_Request request;
    request.job_name = "vm mount";
    request.credentials = credentials_;
    request.resource_uuid = resource_uuid_;
    request.pool = backup_test::POOL;
    request.set_uuid = run.catalog().at("uuid").get_str();
    request.target_name = target_name;
    EXPECT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), request.source));
    return mount_job_definition(request);
  }

  Array rows(const std::string &path) { return listing_rows(*server_, path); }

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
    Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, "mj" + std::to_string(::getpid()));
    int const code = agent.run(definition, output);
    if (agent.timed_out())
      ADD_FAILURE() << "the agent did not end";
    return code;
  }

  std::string credentials_;
};

TEST_F(Mount_Job, a_machine_mounted_from_a_merge_backup_runs_on_the_backup_disks)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::string const merge_id = merge.catalog().at("merge_backup_id").get_str();

  std::set<std::string> const merge_filesystems = filesystems();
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

  // Taken apart as the unmount does it, and nothing of the mount stays: the
  // snapshot filesystem goes with its exportation.
  ASSERT_TRUE(ws_->delete_vm(vm.vm_moid));
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  ASSERT_TRUE(ws_->remove_datastore(source.host_moid, member(attrs, "datastore_moid").get_str()));
  release_mount_on_server(*server_, backup_test::POOL, record);
  expect_nothing_left("mj-up", merge_filesystems);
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

// A failed mount whose export cannot be withdrawn keeps the filesystem and
// its exportation with the record: the filesystem is never deleted under
// its export, and the unmount's steps later take everything away.
TEST_F(Mount_Job, a_filesystem_whose_export_is_not_withdrawn_stays_with_its_record_for_the_unmount)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::set<std::string> const merge_filesystems = filesystems();
  const char *const withdrawal = "/q4/r/v2/nfs/exports/*";
  ASSERT_TRUE(server_->set_fault(withdrawal, 403, "{\"error\":{\"message\":\"injected\"}}"));
  ASSERT_TRUE(sim().fail_with_fault("PowerOnVM_Task", 1, "injected"));
  std::string output;
  EXPECT_NE(run_agent(mount_definition(merge, "mj-kept"), output), 0) << output;
  ASSERT_TRUE(server_->set_fault(withdrawal, 0, ""));
  ASSERT_TRUE(sim().clear_failure("PowerOnVM_Task"));

  Array const kept = records();
  ASSERT_EQ(kept.size(), 1u) << output;
  const Value &record = kept.front();
  EXPECT_EQ(member(record, "state").get_str(), "error");
  std::string const filesystem = member(member(record, "extended_attrs"), "filesystem_name").get_str();
  EXPECT_EQ(filesystems().count(filesystem), 1u) << "the exported filesystem stays\n" << output;
  EXPECT_EQ(rows("/q4/r/v2/nfs/exports").size(), 1u);
  EXPECT_EQ(rows("/q4/r/v2/cdm/exportations").size(), 1u) << output;

  release_mount_on_server(*server_, backup_test::POOL, record);
  expect_nothing_left("mj-kept", merge_filesystems);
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

// A mount job killed while its machine is being made cannot undo anything:
// its record is what the unmount reads. The machine may stand by then, so
// the record sends the unmount to the machine's step first, with the
// datastore it stands on.
TEST_F(Mount_Job, a_mount_killed_while_its_machine_is_made_leaves_a_record_the_unmount_starts_at_the_machine)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::set<std::string> const merge_filesystems = filesystems();

  ASSERT_TRUE(sim().reset_call_counts());
  ASSERT_TRUE(vcsim_controls::hold_tasks(sim(), "CreateVM_Task", 1, 2000));
  Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, "mjk" + std::to_string(::getpid()));
  pid_t const pid = agent.start(mount_definition(merge, "mj-killed"));
  ASSERT_GT(pid, 0);
  bool killed = false;
  std::string output;
  agent.wait(pid, output, [&](pid_t running) {
    if (!killed && sim().call_count("CreateVM_Task") > 0)
      killed = ::kill(running, SIGKILL) == 0;
  });
  ASSERT_TRUE(killed) << "the machine was never being made\n" << output;
  // The held task ends by itself: the machine stands.
  std::string machine;
  for (int i = 0; i < 100 && (machine = machine_named("mj-killed")).empty(); ++i)
    ::usleep(100 * 1000);
  ASSERT_FALSE(machine.empty());

  Array const left = records();
  ASSERT_EQ(left.size(), 1u) << output;
  const Value &record = left.front();
  const Value &attrs = member(record, "extended_attrs");
  EXPECT_EQ(member(record, "instance").get_str(), "mj-killed");
  EXPECT_FALSE(member(attrs, "datastore_moid").get_str().empty());
  EXPECT_EQ(member(attrs, "mount_state").get_int(), 0) << "the unmount starts with the machine";

  // Taken apart as the unmount does it.
  ASSERT_TRUE(ws_->delete_vm(machine));
  VM_Info source;
  ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
  ASSERT_TRUE(ws_->remove_datastore(source.host_moid, member(attrs, "datastore_moid").get_str()));
  release_mount_on_server(*server_, backup_test::POOL, record);
  expect_nothing_left("mj-killed", merge_filesystems);
}

// The export is made but its answer is lost: the failed mount withdraws it
// all the same, known by its directory, and leaves nothing behind.
TEST_F(Mount_Job, an_export_whose_answer_is_lost_is_withdrawn_by_the_failed_mount)
{
  Backup_Run const merge = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(merge.succeeded()) << json_spirit::write_string(Value(merge.result));
  commit_merge(merge);
  std::set<std::string> const merge_filesystems = filesystems();

  ASSERT_TRUE(
    server_->set_fault("/q4/r/v2/nfs/exports", 403, "{\"error\":{\"message\":\"injected\"}}", true, "POST"));
  std::string output;
  EXPECT_NE(run_agent(mount_definition(merge, "mj-lost"), output), 0) << output;
  ASSERT_TRUE(server_->set_fault("/q4/r/v2/nfs/exports", 0, ""));
  expect_nothing_left("mj-lost", merge_filesystems);
}
