// Snapshots against the simulated vCenter: the tree walk and look-ups,
// create, revert, delete, remove all, consolidation, and the two dumps.

#include "vm_test_env.h"

#include "support/vcsim_extension_controls.h"

#include <fstream>
#include <iterator>

namespace
{
// Well formed, so the methods get past their argument checks and fail only in the look-up.
const char NO_SUCH_UUID[] = "00000000-0000-4000-8000-000000000000";

// The simulator outlives each test, so tests that take snapshots remove them again. DC0_H0_VM5
// serves two tests, and the second counts on finding it without snapshots; DC0_H0_VM0 must not be
// given any.
class Snapshots : public Vm_Test
{
protected:
  // Takes a snapshot and returns its id, with its moid on request. A failure marks the test as
  // failed but does not stop it, and the caller then goes on with the id as create_snapshot left
  // it, 0 at the start.
  int create(const Vm_Ref &vm, const char *name, std::string *moid = nullptr)
  {
    int id = 0;
    std::string snap_moid;
    EXPECT_TRUE(ws().create_snapshot(vm.uuid.c_str(), name, id, snap_moid, false)) << log_.dump();
    if (moid != nullptr)
      *moid = snap_moid;
    return id;
  }

  // The entries come in tree order, a parent before its children, and the tests index them on that
  // basis: in a chain of two, [0] is the older snapshot and [1] its child.
  std::vector<VM_Snapshot_Info> list(const Vm_Ref &vm)
  {
    std::vector<VM_Snapshot_Info> snapshots;
    EXPECT_TRUE(ws().get_snapshot_list(vm.uuid.c_str(), snapshots));
    return snapshots;
  }

  std::vector<std::string> names(const Vm_Ref &vm)
  {
    std::vector<std::string> result;
    for (const VM_Snapshot_Info &info : list(vm))
      result.push_back(info.name);
    return result;
  }

  // The debug lines of the tree dump, without their time stamps.
  std::vector<std::string> tree_lines(const Vm_Ref &vm)
  {
    // Cleared so that the result holds this dump alone; a caller that still wants to check earlier
    // lines must do so before.
    log_.clear();
    EXPECT_TRUE(ws().dump_snapshot_tree(vm.moid));
    std::vector<std::string> lines;
    for (const Log_Capture::Line &line : log_.lines())
    {
      if (line.priority != LM_DEBUG)
        continue;
      std::string text = line.text;
      // The stamp with its separator is 2 + 8 + 1 + 6 = 17 characters, so "-- Kestrum3_b,
      // YYYYmmdd_HHMMSS, current" becomes "-- Kestrum3_b, current". The title line has no comma
      // and stays whole. The first comma must be the one before the stamp, so snapshot names in
      // these tests must not contain ", ".
      size_t comma = text.find(", ");
      if (comma != std::string::npos)
        text.erase(comma, 17); // ", YYYYmmdd_HHMMSS"
      if (!text.empty() && text.back() == '\n')
        text.pop_back();
      lines.push_back(text);
    }
    return lines;
  }
};

TEST_F(Snapshots, MachineWithoutSnapshots)
{
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  std::vector<VM_Snapshot_Info> snapshots;
  EXPECT_TRUE(ws().get_snapshot_list(vm.uuid.c_str(), snapshots));
  EXPECT_TRUE(snapshots.empty());
  // Zero means the machine was read and has none; a machine that cannot be found or read gives -1.
  EXPECT_EQ(0, ws().get_number_of_snapshot(vm.uuid.c_str()));

  std::string moid = "unchanged";
  EXPECT_FALSE(ws().get_snapshot_moref_value(vm.uuid.c_str(), 1, moid));
  EXPECT_EQ("unchanged", moid);
  EXPECT_TRUE(log_.contains(LM_ERROR, "Can not find snapshot 1\n"));

  log_.clear();
  // Deleting what is not there counts as done, although the log still carries an error line. A
  // revert has nothing to go back to and so fails.
  EXPECT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), 7));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Can not find snapshot 7\n"));
  EXPECT_FALSE(ws().revert_snapshot(vm.uuid.c_str(), 1));

  log_.clear();
  EXPECT_TRUE(ws().dump_snapshot_tree(vm.moid));
  // With no snapshots even the title line is left out.
  EXPECT_FALSE(log_.contains("Snapshots info:"));
}

TEST_F(Snapshots, UnknownMachine)
{
  EXPECT_EQ(-1, ws().get_number_of_snapshot(NO_SUCH_UUID));
  EXPECT_TRUE(log_.contains(LM_ERROR, std::string("Failed to get virtual machine ") + NO_SUCH_UUID + " moref"));

  log_.clear();
  // An unknown machine has no snapshots either, so the deletion again counts as done. Creating,
  // reverting and listing need the machine and fail.
  EXPECT_TRUE(ws().delete_snapshot(NO_SUCH_UUID, 1));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Can not find snapshot 1\n"));

  // A value no snapshot would get, so that a failed call that reset the id to 0 would show.
  int id = -5;
  std::string moid;
  EXPECT_FALSE(ws().create_snapshot(NO_SUCH_UUID, "Kestrum3_x", id, moid, false));
  EXPECT_EQ(-5, id);
  EXPECT_FALSE(ws().revert_snapshot(NO_SUCH_UUID, 1));
  std::vector<VM_Snapshot_Info> snapshots;
  EXPECT_FALSE(ws().get_snapshot_list(NO_SUCH_UUID, snapshots));
}

// A read that fails as a call is no answer: neither "no snapshots" nor "no
// such machine". The snapshot stays, and every caller learns of the failure.
TEST_F(Snapshots, FailedReadsAreFailuresNotAbsence)
{
  Vm_Ref vm = this->vm("DC0_H0_VM5");
  int const id = create(vm, "Kestrum3_kept");
  ASSERT_EQ(1, ws().get_number_of_snapshot(vm.uuid.c_str()));

  // The machine look-up, and the read of its "snapshot" property.
  for (const char *method : {"FindAllByUuid", "RetrieveProperties"})
  {
    SCOPED_TRACE(method);
    // One armed fault is used up by one call, so it is armed again before each client method.
    // Without that, the second method in the round would get a normal answer and the deletion
    // would really happen.
    ASSERT_TRUE(sim().fail_with_fault(method, 1, "injected", "SystemError"));
    log_.clear();
    EXPECT_EQ(-1, ws().get_number_of_snapshot(vm.uuid.c_str()));
    EXPECT_TRUE(log_.contains(LM_ERROR, std::string("Failed to call ") + method));

    ASSERT_TRUE(sim().fail_with_fault(method, 1, "injected", "SystemError"));
    log_.clear();
    EXPECT_FALSE(ws().delete_snapshot(vm.uuid.c_str(), id));
    EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to delete snapshot " + std::to_string(id) + ": the snapshots of " +
                                          vm.uuid + " could not be read\n"))
        << log_.dump();
    // This text belongs to the path that answers true for an absent snapshot; finding it here
    // would mean that the failed read had been taken for absence.
    EXPECT_FALSE(log_.contains("Can not find snapshot"));

    ASSERT_TRUE(sim().fail_with_fault(method, 1, "injected", "SystemError"));
    std::vector<VM_Snapshot_Info> snapshots;
    EXPECT_FALSE(ws().get_snapshot_list(vm.uuid.c_str(), snapshots));
    EXPECT_TRUE(snapshots.empty());

    // Nothing was deleted meanwhile.
    EXPECT_EQ(1, ws().get_number_of_snapshot(vm.uuid.c_str()));
  }

  // The machine look-ups answer false with a line of their own, also when
  // asked not to log a machine that is not found.
  ASSERT_TRUE(sim().fail_with_fault("FindAllByUuid", 1, "injected", "SystemError"));
  log_.clear();
  EXPECT_FALSE(ws().vm_exists(vm.uuid.c_str(), false));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to look up virtual machine " + vm.uuid + ": the search by uuid failed\n"));
  ASSERT_TRUE(sim().fail_with_fault("FindAllByUuid", 1, "injected", "SystemError"));
  log_.clear();
  std::string moid = "unchanged";
  EXPECT_FALSE(ws().get_vm_moref_value(vm.uuid.c_str(), moid));
  EXPECT_EQ("unchanged", moid);
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to look up virtual machine " + vm.uuid));
  // The fault is spent, so the same question now gets its true answer: the false above came from
  // the search and not from a missing machine.
  EXPECT_TRUE(ws().vm_exists(vm.uuid.c_str(), false));

  EXPECT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), id)) << log_.dump();
  EXPECT_EQ(0, ws().get_number_of_snapshot(vm.uuid.c_str()));
}

// vSphere reports the task gone before its outcome was read: what the task
// was for decides, and a task whose work cannot be checked is a failure.
TEST_F(Snapshots, TaskGoneIsJudgedByWhatItWasFor)
{
  Vm_Ref vm = this->vm("DC0_H0_VM5");
  // Each snapshot is taken on top of the last, so this one has the other two below it when it is
  // removed.
  int const first = create(vm, "Kestrum3_gone_1");
  create(vm, "Kestrum3_gone_2");
  create(vm, "Kestrum3_gone_3");

  // Only the task is lost, the work is still carried out: the count goes from 3 to 2. The last
  // argument picks what disappears, "object" for the task itself and "state" for its state alone,
  // and each gives its own log line.
  ASSERT_TRUE(vcsim_controls::lose_tasks(sim(), "RemoveSnapshot_Task", 1, "object"));
  log_.clear();
  EXPECT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), first)) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_ERROR, "Task is missing\n"));
  EXPECT_TRUE(log_.contains(LM_WARNING, "is gone, but what it was for is done\n"));
  EXPECT_EQ(2, ws().get_number_of_snapshot(vm.uuid.c_str()));

  // No check for a revert: its outcome stays unknown.
  std::vector<VM_Snapshot_Info> snapshots = list(vm);
  // Stops the test here if the list is short, since snapshots[0] is used next.
  ASSERT_EQ(2u, snapshots.size());
  ASSERT_TRUE(vcsim_controls::lose_tasks(sim(), "RevertToSnapshot_Task", 1, "state"));
  log_.clear();
  EXPECT_FALSE(ws().revert_snapshot(vm.uuid.c_str(), snapshots[0].id));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Task state is missing\n"));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to learn the outcome of task ")) << log_.dump();

  ASSERT_TRUE(vcsim_controls::lose_tasks(sim(), "RemoveAllSnapshots_Task", 1, "state"));
  log_.clear();
  // Here the outcome can be checked, as no snapshot may be left, so the lost state does not turn
  // the result into a failure.
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid)) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_ERROR, "Task state is missing\n"));
  EXPECT_EQ(0, ws().get_number_of_snapshot(vm.uuid.c_str()));

  Vm_Ref doomed = this->vm("DC0_C0_APP0_VM1");
  ASSERT_TRUE(vcsim_controls::lose_tasks(sim(), "Destroy_Task", 1, "object"));
  log_.clear();
  // Judged by whether the machine still exists. It is really gone afterwards, so no other test can
  // use this name.
  EXPECT_TRUE(ws().delete_vm(doomed.moid)) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_ERROR, "Task is missing\n"));
  EXPECT_FALSE(ws().vm_exists(doomed.uuid.c_str(), false));
}

TEST_F(Snapshots, PreconditionsNameTheBrokenArgument)
{
  int id = 0;
  std::string moid;
  // Each call breaks one argument, and the log line has to name that one.
  EXPECT_FALSE(ws().create_snapshot("", "name", id, moid, false));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "vm_uuid is NULL or"));
  EXPECT_FALSE(ws().create_snapshot(vm("DC0_H0_VM0").uuid.c_str(), nullptr, id, moid, false));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "sp_name is NULL or"));

  WebService_Util logged_out;
  EXPECT_FALSE(logged_out.delete_snapshot("x", 1));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "inited_ is false"));
  EXPECT_FALSE(logged_out.dump_snapshot_tree("vm-1"));
  // The session is missing and the machine moid is empty as well; one of them is enough for a
  // refusal.
  EXPECT_FALSE(logged_out.dump_snapshot_disk_chain("", "snapshot-1"));
}

TEST_F(Snapshots, CreateRevertDeleteAndWalkTheTree)
{
  Vm_Ref vm = this->vm("DC0_H0_VM1");
  std::string moid_a, moid_b, moid_c;
  // A new snapshot becomes the child of the current one, so b ends up below a.
  int a = create(vm, "Kestrum3_a", &moid_a);
  int b = create(vm, "Kestrum3_b", &moid_b);
  EXPECT_NE(a, b);

  std::vector<VM_Snapshot_Info> snapshots = list(vm);
  ASSERT_EQ(2u, snapshots.size());
  EXPECT_EQ("Kestrum3_a", snapshots[0].name);
  EXPECT_EQ(a, snapshots[0].id);
  ASSERT_NE(nullptr, snapshots[0].moref);
  // The moid that create_snapshot handed out must be the one that the tree lists under the same
  // id.
  EXPECT_EQ(moid_a, snapshots[0].moref->__item);
  EXPECT_EQ(b, snapshots[1].id);
  EXPECT_EQ(2, ws().get_number_of_snapshot(vm.uuid.c_str()));
  std::string moid;
  EXPECT_TRUE(ws().get_snapshot_moref_value(vm.uuid.c_str(), b, moid));
  EXPECT_EQ(moid_b, moid);

  // One dash for each level, and "current" on the snapshot the machine now builds on. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"Snapshots info:", "- Kestrum3_a", "-- Kestrum3_b, current"}), tree_lines(vm));

  // Back to a, then a new snapshot becomes b's sibling under a.
  EXPECT_TRUE(ws().revert_snapshot(vm.uuid.c_str(), a)) << log_.dump();
  // The revert moves only the current mark; b stays in the tree below a.
  EXPECT_EQ((std::vector<std::string>{"Snapshots info:", "- Kestrum3_a, current", "-- Kestrum3_b"}), tree_lines(vm));
  int c = create(vm, "Kestrum3_c", &moid_c);
  EXPECT_EQ((std::vector<std::string>{"Snapshots info:", "- Kestrum3_a", "-- Kestrum3_b", "-- Kestrum3_c, current"}),
            tree_lines(vm));
  // The flat list goes through the same walk: a, then its children in the order they were taken.
  EXPECT_EQ((std::vector<std::string>{"Kestrum3_a", "Kestrum3_b", "Kestrum3_c"}), names(vm));

  // Deleting a keeps its children.
  EXPECT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), a)) << log_.dump();
  // With a gone, b and c move up and keep their order.
  EXPECT_EQ((std::vector<std::string>{"Kestrum3_b", "Kestrum3_c"}), names(vm));
  log_.clear();
  EXPECT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), a));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Can not find snapshot " + std::to_string(a) + "\n"));
  // The ids of the remaining snapshots are still valid after their parent was removed.
  EXPECT_TRUE(ws().get_snapshot_moref_value(vm.uuid.c_str(), c, moid));
  EXPECT_EQ(moid_c, moid);

  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid)) << log_.dump();
  EXPECT_EQ(0, ws().get_number_of_snapshot(vm.uuid.c_str()));
}

// A snapshot named like an older one: the id returned is that of the new one,
// which the task names, not the first of that name in the tree.
TEST_F(Snapshots, NewSnapshotIsTakenFromTheTaskNotByName)
{
  Vm_Ref vm = this->vm("DC0_H0_VM2");
  std::string old_moid, new_moid;
  int old_id = create(vm, "Kestrum3_same", &old_moid);
  // This one becomes the child of the first, so a search by name from the root would meet the old
  // snapshot before it.
  int new_id = create(vm, "Kestrum3_same", &new_moid);
  EXPECT_NE(old_id, new_id);
  EXPECT_NE(old_moid, new_moid);

  std::vector<VM_Snapshot_Info> snapshots = list(vm);
  ASSERT_EQ(2u, snapshots.size());
  EXPECT_EQ(new_id, snapshots[1].id); // the child: taken last
  EXPECT_EQ(new_moid, snapshots[1].moref->__item);
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

TEST_F(Snapshots, RevertBringsTheDisksBack)
{
  Vm_Ref vm = this->vm("DC0_H0_VM3");
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), 0, disks));
  ASSERT_FALSE(disks.empty());
  // One block of 64 KiB is all the data file holds when the snapshot is taken.
  write_disk(disks[0].disk_name, 0, CBT_BLOCK, 'a');
  int id = create(vm, "Kestrum3_before");
  write_disk(disks[0].disk_name, 0, CBT_BLOCK, 'b');
  // Starts at 3 * 65536 = 196608 and lengthens the file to 262144 bytes. The revert therefore has
  // to undo both an overwritten block and a growth in size.
  write_disk(disks[0].disk_name, 3 * CBT_BLOCK, CBT_BLOCK, 'c');

  ASSERT_TRUE(ws().revert_snapshot(vm.uuid.c_str(), id)) << log_.dump();
  // Read straight from the datastore directory, so the check does not depend on what the client
  // reports. Comparing the whole content also compares its length, 65536 bytes.
  std::ifstream file(disk_data_file(disks[0].disk_name), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(CBT_BLOCK, 'a'), content);
  EXPECT_EQ(VM_STATE_POWEROFF, ws().get_vm_state(vm.moid));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

TEST_F(Snapshots, ConsolidationAfterARemovalThatDeferredIt)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM0");
  EXPECT_FALSE(ws().get_consolidation_needed(vm.moid));
  std::string snap_moid;
  create(vm, "Kestrum3_deferred", &snap_moid);

  // Built by hand because delete_snapshot takes no argument for putting off the consolidation.
  ns1__RemoveSnapshotRequestType req;
  req._USCOREthis = moref("VirtualMachineSnapshot", snap_moid);
  req.removeChildren = false;
  // The request holds only a pointer to this optional value, so the variable has to live until the
  // call below has returned.
  bool consolidate = false;
  req.consolidate = &consolidate;
  _ns1__RemoveSnapshot_USCORETaskResponse res;
  ASSERT_TRUE(Access::remove_snapshot_task(ws(), &req, res));
  // The flag is read next, so the removal must have finished by then.
  ASSERT_TRUE(Access::wait_for_task(ws(), res.returnval));

  EXPECT_TRUE(ws().get_consolidation_needed(vm.moid));
  EXPECT_TRUE(ws().consolidate_vm_disks(vm.moid)) << log_.dump();
  EXPECT_FALSE(ws().get_consolidation_needed(vm.moid));
}

TEST_F(Snapshots, UnknownMoidsFail)
{
  EXPECT_FALSE(ws().consolidate_vm_disks("vm-404"));
  // gSOAP writes an underscore in a name as _USCORE, and the log line carries that spelling.
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to call ConsolidateVMDisks_USCORETask"));
  // False stands for a failed read as well as for "not needed", so the answer alone does not tell
  // the two apart.
  EXPECT_FALSE(ws().get_consolidation_needed("vm-404"));
  EXPECT_FALSE(ws().remove_all_snapshots("vm-404"));
  EXPECT_TRUE(ws().dump_snapshot_tree("vm-404")); // nothing to show
  EXPECT_FALSE(ws().dump_snapshot_disk_chain("vm-404", "snapshot-1"));
}

TEST_F(Snapshots, DiskChainDump)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM1");
  std::string snap_moid;
  create(vm, "Kestrum3_chain", &snap_moid);
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws().get_disk_info(vm.uuid.c_str(), 0, disks));
  // The expected text below has a single key line, so exactly one disk is required.
  ASSERT_EQ(1u, disks.size());

  log_.clear();
  EXPECT_TRUE(ws().dump_snapshot_disk_chain(vm.moid, snap_moid));
  EXPECT_TRUE(log_.contains(LM_DEBUG, "Snapshot disks chain:\nkey: " + std::to_string(disks[0].disk_key) +
                                          ", chain: " + disks[0].disk_name + "\n"))
      << log_.dump();

  log_.clear();
  // An unknown snapshot is not a failure here: the title is written with no disk below it.
  EXPECT_TRUE(ws().dump_snapshot_disk_chain(vm.moid, "snapshot-404"));
  EXPECT_TRUE(log_.contains(LM_DEBUG, "Snapshot disks chain:\n"));
  EXPECT_FALSE(log_.contains("key: "));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

// The walk on trees the server did not fill: a node without an id hides its
// subtree, and a visitor that answers false ends the walk.
TEST_F(Snapshots, WalkSkipsNodesWithoutIdAndStopsOnRequest)
{
  // The id 3 is used twice, once below the node without an id and once on the node without a
  // reference. It must not turn up in the result by either way.
  int ids[] = {1, 3, 4};
  ns1__ManagedObjectReference ref;
  ns1__VirtualMachineSnapshotTree root, hidden, under_hidden, second, without_ref;
  root.id = &ids[0];
  root.snapshot = &ref;
  hidden.snapshot = &ref; // no id
  under_hidden.id = &ids[1];
  under_hidden.snapshot = &ref;
  hidden.childSnapshotList.push_back(&under_hidden);
  root.childSnapshotList.push_back(&hidden);
  // A null child must be passed over without ending the walk.
  root.childSnapshotList.push_back(nullptr);
  second.id = &ids[2];
  second.snapshot = &ref;
  without_ref.id = &ids[1];
  std::vector<ns1__VirtualMachineSnapshotTree *> roots = {&root, &without_ref, &second};

  std::vector<std::pair<int, uint32_t>> seen;
  // Follows the id pointer without a check, which is right only because the walk hands over no
  // node that lacks one.
  auto collect = [&seen](ns1__VirtualMachineSnapshotTree *node, uint32_t level) {
    seen.emplace_back(*node->id, level);
    return true;
  };
  EXPECT_TRUE(Access::traverse_snapshots(ws(), roots, collect, 1));
  // Both entries are roots and carry level 1, the start level given in the call. The node without
  // a reference is skipped, yet the root after it is still visited.
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{1, 1}, {4, 1}}), seen);

  seen.clear();
  auto stop_at_first = [&seen](ns1__VirtualMachineSnapshotTree *node, uint32_t level) {
    seen.emplace_back(*node->id, level);
    return false;
  };
  // The false answer reaches the caller, and the other roots are not visited any more.
  EXPECT_FALSE(Access::traverse_snapshots(ws(), roots, stop_at_first, 1));
  EXPECT_EQ(1u, seen.size());
}
}
