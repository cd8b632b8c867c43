/*
 * Exercises instant recovery end to end against a real NFS service and a simulated vCenter:
 * exports, mounts, unmounts and disk descriptors. A typical test makes a copy, runs a mount task,
 * inspects the record, the export and the machine, then unmounts and calls expect_nothing_left.
 * Failure tests inject a fault, clear it again, and then check either the order of the undo calls
 * or the step stored in the record. The unmount tests also edit records by hand to imitate
 * interrupted mounts. Server and simulator are shared by the tests, so each has to clean up after
 * itself.
 */
#include "instant_recovery_fixture.h"

#include "support/log_capture.h"
#include "support/vcsim_login.h"

#include "json_spirit/json_spirit_writer.h"
#include "http/uri.h"
#include "utils/pool/nfs_operator.h"
#include "vmware/common/utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace ir_test;

namespace
{
  // A file that cannot be opened reads as empty.
  std::string read_all(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Nothing of a mount is left: no record, export, exportation, mounted
  // filesystem, datastore or machine.
  void expect_nothing_left(const Copy &copy, const std::string &vm_name)
  {
    EXPECT_TRUE(records().empty()) << json_spirit::write_string(Value(records()));
    EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty());
    EXPECT_TRUE(rows("/q4/r/v2/cdm/exportations").empty());
    // The filesystem itself may remain; it just must not be mounted any more.
    for (const Value &fs : rows(std::string("/q4/r/v2/pools/") + POOL + "/filesystems"))
      if (member(fs, "name").get_str() == copy.filesystem)
        EXPECT_FALSE(member(fs, "mounted").get_bool());
    auto ws = session();
    std::map<std::string, std::string> vms;
    EXPECT_TRUE(ws->get_all_vms(placement().folder_moid, vms));
    // The machine is looked for in the folder given to the mount, not in the whole inventory.
    EXPECT_EQ(vms.count(vm_name), 0u);
    Array datastores;
    EXPECT_TRUE(ws->get_datastore_list("HostSystem", placement().host_moid, datastores, nullptr));
    // The length 2 + find - 1 is the prefix up to and including the underscore: for "cm1_fs" the
    // underscore is at 3, so the four characters "cm1_" are compared, and no datastore may begin
    // with them.
    for (const Value &ds : datastores)
      EXPECT_NE(member(ds, "name").get_str().compare(0, 2 + copy.filesystem.find('_') - 1,
                                                     copy.filesystem.substr(0, copy.filesystem.find('_') + 1)),
                0)
        << "datastore left: " << member(ds, "name").get_str();
  }

  // The sequence numbers of the server's calls matching method and path prefix.
  std::vector<int64_t> calls(const std::string &method, const std::string &prefix, int64_t after)
  {
    // The server selects by number and path prefix, the method is filtered here, and the order of
    // the listing is kept. Callers take the front as the earliest call.
    std::vector<int64_t> seqs;
    for (const Value &call : rows("/q4/test/calls?after=" + std::to_string(after) + "&prefix=" + prefix))
      if (member(call, "method").get_str() == method)
        seqs.push_back(member(call, "seq").get_int64());
    return seqs;
  }

  // Whether the simulated ESXi host mounts the directory's export as a NAS
  // datastore of that name (over NFS 3, as a mount job adds it); a datastore
  // it made is removed again.
  bool host_mounts(const std::string &dir, const std::string &name)
  {
    NAS_Datastore conf;
    conf.host = "127.0.0.1";
    conf.mountpoint = dir;
    conf.datastore_name = name;
    std::unique_ptr<WebService_Util> ws = session();
    std::string moid;
    Log_Capture log;
    // A refused mount is a valid answer and returns false without failing the test.
    if (!ws->add_nas_datastore(placement().host_moid, conf, moid))
      return false;
    // Removed at once, so that the datastore neither holds the export in use nor turns up in a
    // later check.
    EXPECT_TRUE(ws->remove_datastore(placement().host_moid, moid));
    return true;
  }

  int64_t last_call()
  {
    // The number of the latest call, as a starting point for calls(); 0 when none was logged.
    Array all = rows("/q4/test/calls");
    return all.empty() ? 0 : member(all.back(), "seq").get_int64();
  }
}

TEST(Nfs_Exports, an_export_answers_only_its_clients)
{
  Copy const copy = make_copy("e1");
  Value fs;
  // The filesystem's top directory: the path ".../ce1_fs/e1/vme1/..." is cut before "/e1/".
  std::string const dir = copy.flat_file.substr(0, copy.flat_file.find("/e1/"));
  URI uri;
  ASSERT_TRUE(URI_Parser::parse(server().url(), uri));
  NFS_Operator nfs(uri.host(), uri.port(), false, server().access_key(), -1, -1);
  // No mount task runs in this test, so the filesystem is mounted by hand before it is exported.
  ASSERT_EQ(server().request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems/" + copy.filesystem + "/mount",
                             nullptr, nullptr),
            200);

  NFS_Operator::Record record;
  record.path = dir;
  record.clients = {"127.0.0.2"};
  std::string outside;
  {
    // A client of its own, whose connection ends with it: the NFS server
    // stays up however the request that started it ends.
    NFS_Operator first(uri.host(), uri.port(), false, server().access_key(), -1, -1);
    ASSERT_TRUE(first.export_record(record, outside, 10));
  }
  EXPECT_FALSE(nfs_listing_answers(dir)) << "an address outside the clients is refused";
  EXPECT_FALSE(nfs_listing_answers(dir, 4));
  EXPECT_FALSE(host_mounts(dir, "nfs_outside")) << "nor does the ESXi host mount it";
  Value info;
  ASSERT_EQ(server().request("GET", "/q4/r/v2/nfs/server", nullptr, &info), 200);
  // Shows that the refusals above came from a server that is up, and not from one that had stopped
  // answering.
  EXPECT_TRUE(member(info, "running").get_bool());
  // Withdrawn by a different client object than the one that made it: the returned id is enough.
  ASSERT_TRUE(nfs.unexport_record(outside, 10));

  Log_Capture log;
  record.clients.clear();
  std::string open;
  EXPECT_FALSE(nfs.export_record(record, open, 0)) << "an export without clients would be open to everyone";
  record.clients = {"*"};
  EXPECT_FALSE(nfs.export_record(record, open, 0));
  record.clients = {"127.0.0.1"};
  record.path = "/etc";
  EXPECT_FALSE(nfs.export_record(record, open, 0)) << "only the pools are exported";
  // Put unchanged into a configuration file, this path would close its own block and open a second
  // one exporting the root directory; it has to be refused as a path.
  record.path = dir + "; }\nEXPORT { Path = /";
  EXPECT_FALSE(nfs.export_record(record, open, 0));

  record.path = dir;
  std::string inside;
  ASSERT_TRUE(nfs.export_record(record, inside, 10));
  EXPECT_TRUE(nfs_listing_answers(dir));
  EXPECT_TRUE(host_mounts(dir, "nfs_inside"));
  EXPECT_TRUE(nfs.unexport_record(inside, 10));
  EXPECT_TRUE(nfs.unexport_record(inside, 10)) << "an export already withdrawn counts as withdrawn";
  // The same probes that succeeded a moment ago must fail again, over NFS directly and through the
  // host.
  EXPECT_FALSE(nfs_listing_answers(dir));
  EXPECT_FALSE(host_mounts(dir, "nfs_withdrawn"));
  EXPECT_TRUE(rows("/q4/r/v2/nfs/exports").empty());
  server().request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems/" + copy.filesystem + "/umount",
                   nullptr, nullptr);
}

TEST(Mount_Task, a_copy_becomes_a_running_machine_reading_the_copy_and_unmounts)
{
  Copy const copy = make_copy("m1");
  ASSERT_TRUE(run_mount(mount_params(copy, "ir-m1")));
  Array const mine = records();
  ASSERT_EQ(mine.size(), 1u);
  // A reference into mine, which therefore has to outlive it.
  Value const &record = mine[0];
  EXPECT_EQ(member(record, "state").get_str(), "mounted");
  // Derived from the copy's record, where make_copy stored "job-" and the tag.
  EXPECT_EQ(member(record, "definition_uuid").get_str(), "job-m1");
  EXPECT_EQ(member(record, "instance").get_str(), "ir-m1");
  Value const &attrs = member(record, "extended_attrs");
  // mount_state is the unmount step to begin with; a fresh mount holds 0, the first one.
  EXPECT_EQ(member(attrs, "mount_state").get_int(), 0);
  EXPECT_EQ(member(attrs, "filesystem_name").get_str(), copy.filesystem);

  // The export admits the ESXi host alone, with the squash ESXi needs.
  Array const exports = rows("/q4/r/v2/nfs/exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(json_spirit::write_string(member(exports[0], "clients")), "[\"127.0.0.1\"]");
  EXPECT_EQ(member(exports[0], "squash").get_str(), "no_root_squash");
  Array const exportations = rows("/q4/r/v2/cdm/exportations");
  ASSERT_EQ(exportations.size(), 1u);
  EXPECT_EQ(member(member(exportations[0], "state"), "state").get_str(), "mounted");

  auto ws = session();
  VM_Info vm;
  // The record's instance uuid leads to the machine, so this also proves that the record was
  // completed.
  ASSERT_TRUE(ws->get_vm_info(member(attrs, "instance_uuid").get_str().c_str(), vm));
  EXPECT_EQ(vm.power_state, VM_STATE_POWERON);
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws->get_disk_info(vm.instance_uuid.c_str(), 0, disks));
  ASSERT_EQ(disks.size(), 1u);
  // The disk must lie on the datastore the mount added, which means it is used in place and was
  // not copied elsewhere.
  EXPECT_EQ(disks[0].datastore_moid, member(attrs, "datastore_moid").get_str());
  EXPECT_EQ(disks[0].disk_size, 3u * 1024 * 1024);

  // The disk read through the datastore is the copy's disk.
  std::string dc_path;
  ASSERT_TRUE(ws->get_dc_path_from_datastore(disks[0].datastore_moid.c_str(), dc_path));
  std::string const flat = get_disk_path(disks[0].disk_name);
  std::string const local = std::string(TEST_BINARY_DIR) + "/ir_read_" + std::to_string(getpid());
  // The machine names the small descriptor; the data is in the file beside it. Dropping the five
  // characters of ".vmdk" and adding "-flat.vmdk" turns "vmm1.vmdk" into "vmm1-flat.vmdk".
  ASSERT_TRUE(http_file_access(vcsim_test::login_for(vcenter()), flat.substr(0, flat.size() - 5) + "-flat.vmdk", local, dc_path,
                               get_datastore_name(disks[0].disk_name), true));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two disks of 3 MiB.
  EXPECT_TRUE(read_all(local) == read_all(copy.flat_file));
  std::remove(local.c_str());

  // A second mount of the same copy is refused and leaves the first alone.
  {
    Log_Capture log;
    EXPECT_FALSE(run_mount(mount_params(copy, "ir-m1-again")));
  }
  // The refused attempt must neither leave a record of its own nor remove the first one.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(ws->get_vm_info(vm.instance_uuid.c_str(), vm));

  ASSERT_TRUE(run_unmount(record_id(record)));
  expect_nothing_left(copy, "ir-m1");
}

namespace
{
  // A failure injected after a mount step, and what its undo must call on
  // the server, in that order.
  struct Mount_Failure
  {
    const char *what;
    const char *server_path; // a canned 403 for this path, or null
    const char *vcsim_method; // a fault for this vSphere call, or null
    std::vector<std::pair<std::string, std::string>> undo; // method, path prefix
  };

  // Called with the same case to switch the fault on and off; a status of 0 clears a server fault.
  // A failing ASSERT leaves only this helper, and the test goes on.
  void set_failure(const Mount_Failure &f, bool on)
  {
    if (f.server_path != nullptr)
      ASSERT_TRUE(server().set_fault(f.server_path, on ? 403 : 0, "{\"error\":{\"message\":\"injected\"}}"));
    if (f.vcsim_method != nullptr)
      ASSERT_TRUE(on ? vcenter().fail_with_fault(f.vcsim_method, 1, "injected") : vcenter().clear_failure(f.vcsim_method));
  }
}

TEST(Mount_Task, a_failure_after_each_step_undoes_the_steps_done_in_reverse_order)
{
  std::string const fs = std::string("/q4/r/v2/pools/") + POOL + "/filesystems/";
  std::pair<std::string, std::string> const unmount_fs{"POST", fs};
  // The trailing slash matters: withdrawing addresses one export below this path, while creating
  // one posts to the path without it.
  std::pair<std::string, std::string> const unexport{"DELETE", "/q4/r/v2/nfs/exports/"};
  std::pair<std::string, std::string> const drop_exportation{"DELETE", "/q4/r/v2/cdm/exportations/"};
  std::pair<std::string, std::string> const notify{"POST", "/q4/r/v2/cdm/exportations/"};
  // Each row fails at a later step, so the undo list grows at its front: a refused exportation
  // expects the export withdrawn and then the filesystem unmounted. A refused datastore and a
  // refused registration list the same calls, because what differs between them is undone on
  // vCenter, not on the server. A refused power-on also expects a POST below the exportations
  // before the deletion.
  std::vector<Mount_Failure> const cases = {
    {"filesystem mount refused", "/q4/r/v2/pools/pool-ir/filesystems/*/mount", nullptr, {}},
    {"export refused", "/q4/r/v2/nfs/exports", nullptr, {unmount_fs}},
    {"exportation refused", "/q4/r/v2/cdm/exportations", nullptr, {unexport, unmount_fs}},
    {"datastore refused", nullptr, "CreateNasDatastore", {drop_exportation, unexport, unmount_fs}},
    {"registration refused", nullptr, "RegisterVM_Task", {drop_exportation, unexport, unmount_fs}},
    {"power-on refused", nullptr, "PowerOnVM_Task", {notify, drop_exportation, unexport, unmount_fs}},
  };
  int n = 0;
  for (const Mount_Failure &c : cases)
  {
    SCOPED_TRACE(c.what);
    Copy const copy = make_copy("f" + std::to_string(++n));
    std::string const name = "ir-f" + std::to_string(n);
    // Read after the copy is made, so the calls of its preparation and of earlier cases are left
    // out.
    int64_t const before = last_call();
    set_failure(c, true);
    {
      Log_Capture log;
      EXPECT_FALSE(run_mount(mount_params(copy, name)));
    }
    // Cleared before checking, because the listings read below use some of the very paths that
    // were failing.
    set_failure(c, false);
    // The undo calls, in order: each after the previous one.
    int64_t seen = before;
    for (const auto &call : c.undo)
    {
      // Each search starts after the call found before it. If the exportation was dropped as call
      // 40, the export's withdrawal must have a number above 40, and the unmount a higher one
      // still.
      std::vector<int64_t> const found = calls(call.first, call.second, seen);
      ASSERT_FALSE(found.empty()) << call.first << " " << call.second << " after " << seen;
      seen = found.front();
    }
    expect_nothing_left(copy, name);
    // The directory must no longer be served either; it is again the path cut before the tag, here
    // "/f1/", "/f2/" and so on.
    EXPECT_FALSE(nfs_listing_answers(copy.flat_file.substr(0, copy.flat_file.find("/f" + std::to_string(n) + "/"))));
  }
}

TEST(Mount_Task, an_existing_machine_of_the_name_is_touched_only_when_asked)
{
  Copy const first = make_copy("d1");
  ASSERT_TRUE(run_mount(mount_params(first, "ir-dup")));
  // Copied, since the list it comes from is a temporary. It still describes the first machine
  // after later mounts.
  Value const record = records().at(0);
  Copy const second = make_copy("d2");
  // None of these three values permits replacing the machine, so the mount fails and the first one
  // stays.
  for (const char *choice : {"", "delete", "ignore"})
  {
    SCOPED_TRACE(choice);
    Object params = mount_params(second, "ir-dup");
    params["duplicate_vm"] = Value(choice);
    Log_Capture log;
    EXPECT_FALSE(run_mount(params));
    auto ws = session();
    VM_Info vm;
    // Looked up by uuid and not by name: a new machine that had taken the name would not satisfy
    // this.
    EXPECT_TRUE(ws->get_vm_info(member(member(record, "extended_attrs"), "instance_uuid").get_str().c_str(), vm))
      << "the machine of that name stays";
    EXPECT_EQ(records().size(), 1u);
  }
  // "overwrite": the new machine takes the name; the old one goes once the
  // new one is up.
  Object params = mount_params(second, "ir-dup");
  params["duplicate_vm"] = Value("overwrite");
  ASSERT_TRUE(run_mount(params));
  auto ws = session();
  VM_Info old_vm;
  // The old uuid is gone while the name still exists, so the machine now called "ir-dup" is the
  // new one.
  EXPECT_FALSE(ws->get_vm_info(member(member(record, "extended_attrs"), "instance_uuid").get_str().c_str(), old_vm));
  std::map<std::string, std::string> vms;
  EXPECT_TRUE(ws->get_all_vms(placement().folder_moid, vms));
  EXPECT_EQ(vms.count("ir-dup"), 1u);
  // The list is read once before the loop, so deleting records along the way does not disturb it,
  // however many the overwrite left.
  for (const Value &r : records())
    ASSERT_TRUE(run_unmount(record_id(r)));
  expect_nothing_left(first, "ir-dup");
  expect_nothing_left(second, "ir-dup");
}

namespace
{
  // A failure of one unmount step.
  void fail_unmount_step(int step, bool on)
  {
    // Indexed by step. Steps 0 and 1, unregistering the machine and removing the datastore, happen
    // on vCenter and have no server path; 2 withdraws the export and 3 unmounts the filesystem.
    const char *paths[] = {nullptr, nullptr, "/q4/r/v2/nfs/exports/*", "/q4/r/v2/pools/pool-ir/filesystems/*/umount",
                           "/q4/r/instant_recovery/catalogs"};
    if (step == 0)
      ASSERT_TRUE(on ? vcenter().fail_with_fault("UnregisterVM", 100, "injected") : vcenter().clear_failure("UnregisterVM"));
    else if (step == 1)
      ASSERT_TRUE(on ? vcenter().fail_with_fault("RemoveDatastore", 100, "injected")
                     : vcenter().clear_failure("RemoveDatastore"));
    else if (step == 4)
    {
      // The record cannot be deleted: a DELETE refused, reads and updates still served.
      ASSERT_TRUE(server().set_fault("/q4/r/v2/cdm/exportations/*", on ? 403 : 0, "{}"));
    }
    else
      ASSERT_TRUE(server().set_fault(paths[step], on ? 403 : 0, "{}"));
  }
}

TEST(Unmount_Task, a_failure_at_each_step_is_recorded_and_the_next_run_resumes_there)
{
  // The numbers are the values the handler stores in mount_state, so the order of its steps is
  // fixed by this test.
  for (int step = 0; step <= 4; ++step)
  {
    SCOPED_TRACE("step " + std::to_string(step));
    Copy const copy = make_copy("u" + std::to_string(step));
    std::string const name = "ir-u" + std::to_string(step);
    ASSERT_TRUE(run_mount(mount_params(copy, name)));
    Value const record = records().at(0);
    uint64_t const id = record_id(record);
    fail_unmount_step(step, true);
    {
      Log_Capture log;
      EXPECT_FALSE(run_unmount(id));
    }
    // Cleared before the record is examined, and so that the second run can get past this step.
    fail_unmount_step(step, false);
    Array const after = records();
    ASSERT_EQ(after.size(), 1u) << "the record stays while what it describes exists";
    EXPECT_EQ(member(after[0], "state").get_str(), "error");
    // The step that failed is stored, not the last one that worked. With step 3 the export is
    // already gone, the filesystem is still mounted, and the next run begins at 3.
    EXPECT_EQ(member(member(after[0], "extended_attrs"), "mount_state").get_int(), step);
    // What the steps before it removed is gone, what comes after is there.
    EXPECT_EQ(rows("/q4/r/v2/nfs/exports").size(), step <= 2 ? 1u : 0u);

    // Captures the second run, whose log is searched below.
    Log_Capture log;
    EXPECT_TRUE(run_unmount(id));
    // A failure at step 0 leaves the same number as a fresh mount, so the retry message is not
    // demanded there.
    EXPECT_TRUE(log.contains("This is a retry task, last state is " + std::to_string(step) + ".") || step == 0);
    expect_nothing_left(copy, name);
  }
}

TEST(Unmount_Task, an_unknown_mount_state_fails_and_keeps_everything)
{
  Copy const copy = make_copy("x1");
  ASSERT_TRUE(run_mount(mount_params(copy, "ir-x1")));
  Value const record = records().at(0);
  uint64_t const id = record_id(record);
  // One value beyond the last step and one below the first; neither names a place to resume.
  for (int state : {7, -1})
  {
    Object attrs = member(record, "extended_attrs").get_obj();
    // The other attributes are sent back unchanged, so the state is the one thing that differs.
    attrs["mount_state"] = Value(state);
    Value body(Object{{"extended_attrs", attrs}});
    ASSERT_EQ(server().request("PUT", "/q4/r/instant_recovery/catalogs?id=" + std::to_string(id), &body, nullptr), 200);
    {
      Log_Capture log;
      EXPECT_FALSE(run_unmount(id));
    }
    Array const after = records();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(member(after[0], "state").get_str(), "error");
    // The unknown value itself is kept, not replaced by some valid step.
    EXPECT_EQ(member(member(after[0], "extended_attrs"), "mount_state").get_int(), state);
    // The checks from here on show that no step ran: export, exportation and machine are all still
    // there.
    EXPECT_EQ(rows("/q4/r/v2/nfs/exports").size(), 1u);
    EXPECT_EQ(rows("/q4/r/v2/cdm/exportations").size(), 1u);
    VM_Info vm;
    EXPECT_TRUE(session()->get_vm_info(member(member(record, "extended_attrs"), "instance_uuid").get_str().c_str(), vm));
  }
  Object attrs = member(record, "extended_attrs").get_obj();
  // With the state back at the first step the ordinary unmount works again and clears away what
  // this test made.
  attrs["mount_state"] = Value(0);
  Value body(Object{{"extended_attrs", attrs}});
  ASSERT_EQ(server().request("PUT", "/q4/r/instant_recovery/catalogs?id=" + std::to_string(id), &body, nullptr), 200);
  EXPECT_TRUE(run_unmount(id));
  expect_nothing_left(copy, "ir-x1");
  Log_Capture log;
  // The second unmount finds no record under this id and has to fail, not report success for
  // nothing.
  EXPECT_FALSE(run_unmount(id)) << "a record already deleted";
}

// A mount whose process was killed while the machine was being made left
// a record without the machine's uuid: the machine stands on the mount's
// datastore all the same, and the unmount takes it away with the rest.
TEST(Unmount_Task, a_machine_the_record_never_learnt_is_found_on_the_mount_datastore_and_removed)
{
  // vCenter keeps the second name escaped ("%2f", "%25").
  struct Case
  {
    // The second row's name holds a slash and a percent sign, the characters that need escaping;
    // the copy's tag stays plain because it becomes a directory name.
    const char *copy;
    const char *name;
  };
  for (const Case &c : {Case{"r1", "ir-r1"}, Case{"r1e", "ir-r1e/50% share"}})
  {
    SCOPED_TRACE(c.name);
    Copy const copy = make_copy(c.copy);
    ASSERT_TRUE(run_mount(mount_params(copy, c.name)));
    Value const record = records().at(0);
    uint64_t const id = record_id(record);
    Object attrs = member(record, "extended_attrs").get_obj();
    // Saved before it is blanked, since the final check needs it and the record can no longer
    // supply it.
    std::string const instance_uuid = attrs.at("instance_uuid").get_str();
    attrs["instance_uuid"] = Value("");
    // The state is set back to "mounting" too, so the record looks like one whose mount stopped
    // midway.
    Value body(Object{{"state", "mounting"}, {"extended_attrs", attrs}});
    ASSERT_EQ(server().request("PUT", "/q4/r/instant_recovery/catalogs?id=" + std::to_string(id), &body, nullptr),
              200);

    EXPECT_TRUE(run_unmount(id));
    VM_Info vm;
    Log_Capture log;
    // Asked by uuid, so the result does not depend on how the name is escaped.
    EXPECT_FALSE(session()->get_vm_info(instance_uuid.c_str(), vm)) << "the machine is removed";
    expect_nothing_left(copy, c.name);
  }
}

// A mount's own clean-up that unmounted its filesystem but could not finish
// (its vCenter gone) keeps the record without the filesystem's name: there
// is nothing left to unmount, and the unmount still takes the rest away.
TEST(Unmount_Task, a_record_whose_filesystem_is_already_unmounted_is_dropped)
{
  Copy const copy = make_copy("r2");
  ASSERT_TRUE(run_mount(mount_params(copy, "ir-r2")));
  uint64_t const id = record_id(records().at(0));
  // A failure at step 3 is the way to a record that has machine, datastore and export already
  // removed and only the filesystem left.
  fail_unmount_step(3, true);
  {
    Log_Capture log;
    EXPECT_FALSE(run_unmount(id));
  }
  fail_unmount_step(3, false);
  Value const record = records().at(0);
  ASSERT_EQ(member(member(record, "extended_attrs"), "mount_state").get_int(), 3);
  // Unmounted directly on the server, behind the record's back, before the name is blanked below.
  ASSERT_EQ(server().request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems/" + copy.filesystem +
                                       "/umount",
                             nullptr, nullptr),
            200);
  Object attrs = member(record, "extended_attrs").get_obj();
  attrs["filesystem_name"] = Value("");
  Value body(Object{{"extended_attrs", attrs}});
  ASSERT_EQ(server().request("PUT", "/q4/r/instant_recovery/catalogs?id=" + std::to_string(id), &body, nullptr), 200);

  Log_Capture log;
  // Resumes at step 3, finds no filesystem named there, and must go on to delete the exportation
  // and the record instead of failing.
  EXPECT_TRUE(run_unmount(id));
  expect_nothing_left(copy, "ir-r2");
}

// A mount killed while its export was being answered never learnt the
// export's uuid; the export of its mount directory is withdrawn all the
// same, rather than left open with the filesystem under it.
TEST(Unmount_Task, an_export_the_record_never_learnt_is_found_by_its_directory_and_withdrawn)
{
  Copy const copy = make_copy("r3");
  ASSERT_TRUE(run_mount(mount_params(copy, "ir-r3")));
  uint64_t const id = record_id(records().at(0));
  ASSERT_EQ(rows("/q4/r/v2/nfs/exports").size(), 1u);
  // As the record stands while the mount goes: "mounting", filled in step
  // by step.
  std::string const path = "/q4/r/instant_recovery/catalogs?id=" + std::to_string(id);
  // The state is changed first and the export's id blanked in a second update, so each body holds
  // just the field it alters.
  Value mounting(Object{{"state", "mounting"}});
  ASSERT_EQ(server().request("PUT", path, &mounting, nullptr), 200);
  Value body(Object{{"stage_uuid", ""}});
  ASSERT_EQ(server().request("PUT", path, &body, nullptr), 200);
  // Confirms that the empty value was really stored; otherwise the unmount would still know the
  // export and the test would show nothing.
  ASSERT_EQ(member(records().at(0), "stage_uuid").get_str(), "");

  EXPECT_TRUE(run_unmount(id));
  // Includes the check that no export is left, which is the point here: it had to be found by its
  // directory.
  expect_nothing_left(copy, "ir-r3");
}

TEST(Mount_Task, over_nfs_4_with_a_redirect_snapshot_and_the_machine_left_off)
{
  Copy const copy = make_copy("v4");
  auto ws = session();
  // Read before the mount, so the first entry is a datastore the simulator already had; it is
  // named below as the place for the redirect snapshot.
  Array datastores;
  ASSERT_TRUE(ws->get_datastore_list("HostSystem", placement().host_moid, datastores, nullptr));
  ASSERT_FALSE(datastores.empty());
  Object params = mount_params(copy, "ir-v4");
  params["use_nfs4"] = Value(true);
  params["start_vm"] = Value(false);
  params["redirect_snapshot"] = Value(true);
  params["datastore_name"] = member(datastores[0], "name");
  params["datastore_moid"] = member(datastores[0], "moid");
  ASSERT_TRUE(run_mount(params));
  Array const exports = rows("/q4/r/v2/nfs/exports");
  ASSERT_EQ(exports.size(), 1u);
  // With version 4 requested, the export must not be offered over NFS 3 as well.
  EXPECT_FALSE(member(exports[0], "nfsv3").get_bool());
  Value const record = records().at(0);
  Value const &attrs = member(record, "extended_attrs");
  Value const info = ws->dump_datastore_info(member(attrs, "datastore_moid").get_str());
  // The host has to have added the datastore under the 4.1 type, which an ordinary NFS 3 mount
  // would not give.
  EXPECT_EQ(member(info, "type").get_str(), "NFS41");
  VM_Info vm;
  ASSERT_TRUE(ws->get_vm_info(member(attrs, "instance_uuid").get_str().c_str(), vm));
  EXPECT_EQ(vm.power_state, VM_STATE_POWEROFF);
  std::vector<VM_Snapshot_Info> snapshots;
  EXPECT_TRUE(ws->get_snapshot_list(vm.instance_uuid.c_str(), snapshots));
  // Just one: the redirect snapshot taken by the mount, even though the machine is never started.
  ASSERT_EQ(snapshots.size(), 1u);
  // The prefix is 18 characters long; whatever follows it is not checked.
  EXPECT_EQ(snapshots[0].name.compare(0, 18, "Redirect_Kestrum3_"), 0);
  ASSERT_TRUE(run_unmount(record_id(record)));
  expect_nothing_left(copy, "ir-v4");
}

TEST(Image_Vmdk, a_descriptor_is_written_beside_a_raw_image_of_a_pool)
{
  Copy const copy = make_copy("k1");
  // "-flat.vmdk" has ten characters, so "vmk1-flat.vmdk" becomes "vmk1.raw".
  std::string const raw = copy.flat_file.substr(0, copy.flat_file.size() - 10) + ".raw";
  std::rename(copy.flat_file.c_str(), raw.c_str());
  // Descriptors go only into a mounted filesystem.
  std::string const filesystem = std::string("/q4/r/v2/pools/") + POOL + "/filesystems/" + copy.filesystem;
  ASSERT_EQ(server().request("POST", filesystem + "/mount", nullptr, nullptr), 200);
  Value body(Object{{"file", raw},
                    {"disk_name", "disk1.vmdk"},
                    {"vmdk_tools_install_type", "4"},
                    {"vmdk_tools_version", "12345"},
                    {"disk_uuid", "60 00 c2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5"}});
  ASSERT_EQ(server().request("POST", "/q4/r/image/vmdk", &body, nullptr), 201);
  // The request gives no directory for the descriptor; it is expected beside the raw file.
  std::string const descriptor = read_all(raw.substr(0, raw.find_last_of('/') + 1) + "disk1.vmdk");
  // The size comes from the raw file, 3145728 / 512 = 6144 sectors, and the extent names that file
  // without its directory, so the pair stays valid under another mount point.
  EXPECT_NE(descriptor.find("RW 6144 VMFS \"" + raw.substr(raw.find_last_of('/') + 1) + "\""), std::string::npos)
    << descriptor;
  EXPECT_NE(descriptor.find("ddb.uuid = \"60 00 c2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5\""), std::string::npos);
  EXPECT_NE(descriptor.find("ddb.toolsVersion = \"12345\""), std::string::npos);

  struct Case
  {
    const char *what;
    std::string file;
    std::string disk_name;
  } const cases[] = {
    {"a file outside the pools", "/etc/hostname", "d.vmdk"},
    {"a name with a path", raw, "../d.vmdk"},
    {"a name that ends the descriptor's quotes", raw, "d\".vmdk"},
    {"a missing file", raw + ".none", "d.vmdk"},
  };
  for (const Case &c : cases)
  {
    Value bad(Object{{"file", c.file}, {"disk_name", c.disk_name}});
    EXPECT_EQ(server().request("POST", "/q4/r/image/vmdk", &bad, nullptr), 400) << c.what;
  }
  // Nothing else unmounts this filesystem, since no mount task or record stands behind it.
  EXPECT_EQ(server().request("POST", filesystem + "/umount", nullptr, nullptr), 200);
}
