// Changed block tracking against the simulated vCenter: switching it on and
// off, and the changed areas of a disk after real writes into its data file,
// page by page.

#include "vm_test_env.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// The helpers check with EXPECT rather than ASSERT because they return values, and ASSERT only
// works in functions returning void. After a failure the test goes on with whatever the helper
// returns, so a bad snapshot or disk shows up again in the checks that follow.
class Change_Tracking : public Vm_Test
{
protected:
  // The id starts at 0 and stays so unless create_snapshot sets it. Callers that later delete or
  // query the snapshot need this number; those that end with remove_all_snapshots can ignore it.
  int snapshot(const Vm_Ref &vm, const char *name)
  {
    int id = 0;
    std::string moid;
    EXPECT_TRUE(ws().create_snapshot(vm.uuid.c_str(), name, id, moid, false)) << log_.dump();
    return id;
  }

  // The tests pass snap_id 0 for the disk as it is now and a snapshot's id for the disk as of that
  // snapshot. The machine must have exactly one disk. An empty list is reported and gives a
  // default VM_Disk_Info, so disks[0] is never read out of bounds.
  VM_Disk_Info disk_of(const Vm_Ref &vm, int snap_id)
  {
    std::vector<VM_Disk_Info> disks;
    EXPECT_TRUE(ws().get_disk_info(vm.uuid.c_str(), snap_id, disks));
    EXPECT_EQ(1u, disks.size());
    return disks.empty() ? VM_Disk_Info() : disks[0];
  }
};

// Turns the blocks into plain pairs, which compare as whole lists. Order counts and neighbouring
// areas are not joined, so a test also sees how the query split its answer.
std::vector<std::pair<uint64_t, uint64_t>> ranges(const Blocks &blocks)
{
  std::vector<std::pair<uint64_t, uint64_t>> result;
  for (const Block &block : blocks)
    result.emplace_back(block.offset, block.length);
  return result;
}

TEST_F(Change_Tracking, SwitchOnAndOffAndRefuseWhileSnapshotsExist)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM2");
  EXPECT_FALSE(ws().is_cbt_enabled(vm.uuid.c_str()));

  EXPECT_TRUE(ws().enable_cbt(vm.uuid.c_str())) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_DEBUG, "CBT is enabled\n"));
  EXPECT_TRUE(ws().is_cbt_enabled(vm.uuid.c_str()));

  // Already on: nothing is reconfigured, snapshots or not.
  int id = snapshot(vm, "Kestrum3_cbt");
  // Taken after the snapshot exists, this count is the baseline for two checks: enabling again is
  // a success without a reconfiguration, and the refused disable below does not reach the server
  // with one either.
  int reconfigs = calls("ReconfigVM_Task");
  EXPECT_TRUE(ws().enable_cbt(vm.uuid.c_str()));
  EXPECT_EQ(reconfigs, calls("ReconfigVM_Task"));

  log_.clear();
  EXPECT_FALSE(ws().disable_cbt(vm.uuid.c_str()));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Unable to disable CBT because the VM has snapshot(s)\n"));
  EXPECT_EQ(reconfigs, calls("ReconfigVM_Task"));
  EXPECT_TRUE(ws().is_cbt_enabled(vm.uuid.c_str()));

  ASSERT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), id));
  EXPECT_TRUE(ws().disable_cbt(vm.uuid.c_str())) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_DEBUG, "CBT is disabled\n"));
  EXPECT_FALSE(ws().is_cbt_enabled(vm.uuid.c_str()));
  // Switching off what is already off succeeds, as switching on twice does above.
  EXPECT_TRUE(ws().disable_cbt(vm.uuid.c_str()));

  // The mirror case: this snapshot is taken with tracking off, so now it is enabling that must be
  // refused. Its id is not kept because remove_all_snapshots goes by the machine's moid.
  snapshot(vm, "Kestrum3_off");
  log_.clear();
  EXPECT_FALSE(ws().enable_cbt(vm.uuid.c_str()));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Unable to enable CBT because the VM has snapshot(s)\n"));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

TEST_F(Change_Tracking, UnknownMachine)
{
  const char *uuid = "00000000-0000-4000-8000-00000000cb70";
  EXPECT_FALSE(ws().is_cbt_enabled(uuid));
  EXPECT_FALSE(ws().enable_cbt(uuid));
  EXPECT_FALSE(ws().disable_cbt(uuid));
  Blocks blocks;
  EXPECT_FALSE(ws().query_disk_change_area(uuid, 1, "*", 1 << 20, 2000, blocks));
  EXPECT_TRUE(log_.contains(LM_ERROR, std::string("Failed to get virtual machine ") + uuid + " moref"));
}

// The areas written between two snapshots come back exactly, across four
// pages of 256 KiB, and the change id of the first snapshot stays valid after
// that snapshot is gone.
TEST_F(Change_Tracking, ChangedAreasAfterWritesPageByPage)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM3");
  ASSERT_TRUE(ws().enable_cbt(vm.uuid.c_str())) << log_.dump();
  VM_Disk_Info disk = disk_of(vm, 0);
  // The block numbers and call counts below rest on this size: 1048576 bytes are 16 blocks of 64
  // KiB, or four pages of 262144, and block 15 is the last one.
  ASSERT_EQ(1u << 20, disk.disk_size);
  write_disk(disk.disk_name, 0, CBT_BLOCK, 'x');

  int first = snapshot(vm, "Kestrum3_first");
  VM_Disk_Info at_first = disk_of(vm, first);
  ASSERT_FALSE(at_first.change_id.empty());
  // With no write since the snapshot, the current disk carries the same change id as the snapshot.
  EXPECT_EQ(at_first.change_id, disk_of(vm, 0).change_id);

  // Reset so that the count covers this query alone: 1048576 / 262144 gives four calls, though
  // only the first page holds written data.
  sim().reset_call_counts();
  Blocks blocks;
  ASSERT_TRUE(ws().query_disk_change_area(vm.uuid.c_str(), first, "*", disk.disk_size, disk.disk_key, blocks))
      << log_.dump();
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, CBT_BLOCK}}), ranges(blocks));
  EXPECT_EQ(4, calls("QueryChangedDiskAreas"));
  ASSERT_TRUE(ws().delete_snapshot(vm.uuid.c_str(), first));

  write_disk(disk.disk_name, 0, CBT_BLOCK, 'x'); // same content: no change
  // Blocks 1 and 2 lie in the first page, block 9 in the third and block 15 in the fourth. The
  // second page, blocks 4 to 7, stays untouched and must add nothing.
  write_disk(disk.disk_name, 1 * CBT_BLOCK, 2 * CBT_BLOCK, 'y');
  write_disk(disk.disk_name, 9 * CBT_BLOCK, CBT_BLOCK, 'y');
  write_disk(disk.disk_name, 15 * CBT_BLOCK, CBT_BLOCK, 'y');
  int second = snapshot(vm, "Kestrum3_second");
  VM_Disk_Info at_second = disk_of(vm, second);
  EXPECT_NE(at_first.change_id, at_second.change_id);

  // Each case queries the second snapshot from another starting point. From the first id, block 0
  // is missing because it was only rewritten with the same content. With "*" it is there and joins
  // blocks 1 and 2 into one area of three. From the snapshot's own id nothing has changed.
  struct Case
  {
    std::string change_id;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
  } const cases[] = {
      {at_first.change_id, {{CBT_BLOCK, 2 * CBT_BLOCK}, {9 * CBT_BLOCK, CBT_BLOCK}, {15 * CBT_BLOCK, CBT_BLOCK}}},
      {"*", {{0, 3 * CBT_BLOCK}, {9 * CBT_BLOCK, CBT_BLOCK}, {15 * CBT_BLOCK, CBT_BLOCK}}},
      {at_second.change_id, {}},
  };
  for (const Case &c : cases)
  {
    sim().reset_call_counts();
    blocks.assign(3, Block(1, 1)); // cleared first
    EXPECT_TRUE(ws().query_disk_change_area(vm.uuid.c_str(), second, c.change_id.c_str(), disk.disk_size,
                                            disk.disk_key, blocks))
        << c.change_id << log_.dump();
    EXPECT_EQ(c.expected, ranges(blocks)) << c.change_id;
    // An empty answer costs as many calls as a full one, since the query walks the whole disk page
    // by page.
    EXPECT_EQ(4, calls("QueryChangedDiskAreas")) << c.change_id;
  }
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));

  // Switching tracking off and on ends the epoch: the old ids mean nothing.
  ASSERT_TRUE(ws().disable_cbt(vm.uuid.c_str()));
  // The snapshots had to go first, as disable_cbt is refused while one exists. With tracking off
  // the disk has no change id at all.
  EXPECT_TRUE(disk_of(vm, 0).change_id.empty());
  ASSERT_TRUE(ws().enable_cbt(vm.uuid.c_str()));
  int third = snapshot(vm, "Kestrum3_third");
  EXPECT_FALSE(ws().query_disk_change_area(vm.uuid.c_str(), third, at_second.change_id.c_str(), disk.disk_size,
                                           disk.disk_key, blocks));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

// The simulator keeps no journal of writes: it compares the data file with
// what it last read. A rewrite in place that leaves the file's size and
// times as they were is a change all the same.
TEST_F(Change_Tracking, RewriteKeepingSizeAndTimesIsAChange)
{
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM4");
  ASSERT_TRUE(ws().enable_cbt(vm.uuid.c_str())) << log_.dump();
  VM_Disk_Info disk = disk_of(vm, 0);
  write_disk(disk.disk_name, 0, CBT_BLOCK, 'a');
  write_disk(disk.disk_name, 4 * CBT_BLOCK, CBT_BLOCK, 'b');
  int first = snapshot(vm, "Kestrum3_first");
  std::string const first_id = disk_of(vm, first).change_id;
  ASSERT_FALSE(first_id.empty());

  std::string const file = disk_data_file(disk.disk_name);
  struct stat before;
  ASSERT_EQ(0, ::stat(file.c_str(), &before));
  // Ten bytes inside block 4, which already held 'b', so the file does not grow.
  write_disk(disk.disk_name, 4 * CBT_BLOCK + 100, 10, 'c');
  // Must follow the write, which sets a new modification time; the access and modification times
  // are put back from the earlier stat.
  struct timespec const times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  struct stat after;
  ASSERT_EQ(0, ::stat(file.c_str(), &after));
  // These are preconditions of the test: if size or time differed, a comparison by file attributes
  // alone would notice the write too.
  ASSERT_EQ(before.st_size, after.st_size);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  int second = snapshot(vm, "Kestrum3_second");
  Blocks blocks;
  ASSERT_TRUE(ws().query_disk_change_area(vm.uuid.c_str(), second, first_id.c_str(), disk.disk_size, disk.disk_key,
                                          blocks))
      << log_.dump();
  // Ten changed bytes are reported as their whole block, 65536 bytes from offset 262144. Block 0,
  // written before the first snapshot only, is absent.
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{4 * CBT_BLOCK, CBT_BLOCK}}), ranges(blocks));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

TEST_F(Change_Tracking, BadInputGivesFalseAndALine)
{
  Vm_Ref vm = this->vm("DC0_C0_RP0_VM4");
  ASSERT_TRUE(ws().enable_cbt(vm.uuid.c_str())) << log_.dump();
  int id = snapshot(vm, "Kestrum3_bad");
  VM_Disk_Info disk = disk_of(vm, id);

  struct Case
  {
    const char *what;
    int snap_id;
    const char *change_id;
    int disk_key;
    // A null line means that only the result and the empty block list are checked, not the log.
    const char *line;
  } const cases[] = {
      {"disk key that does not exist", id, "*", 4242,
       "Failed to query disk change area, key: 4242, start_pos: 0, disk_size: 1048576\n"},
      {"change id the host never gave", id, "52 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00/9", disk.disk_key,
       "Failed to call QueryChangedDiskAreas"},
      {"snapshot that is gone", id + 100, "*", disk.disk_key, nullptr},
      {"empty change id", id, "", disk.disk_key, "change_id is NULL or"},
      {"no change id", id, nullptr, disk.disk_key, "change_id is NULL or"},
  };
  for (const Case &c : cases)
  {
    log_.clear();
    Blocks blocks;
    EXPECT_FALSE(ws().query_disk_change_area(vm.uuid.c_str(), c.snap_id, c.change_id, disk.disk_size, c.disk_key,
                                             blocks))
        << c.what;
    EXPECT_TRUE(blocks.empty()) << c.what;
    if (c.line != nullptr)
      EXPECT_TRUE(log_.contains(c.line)) << c.what << "\n" << log_.dump();
  }

  // Nothing to ask about a disk of no size.
  sim().reset_call_counts();
  // Starts with two blocks to show that the list is emptied even when the query returns true
  // without a single call.
  Blocks blocks(2);
  EXPECT_TRUE(ws().query_disk_change_area(vm.uuid.c_str(), id, "*", 0, disk.disk_key, blocks));
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(0, calls("QueryChangedDiskAreas"));

  // The paging form checks its references.
  EXPECT_FALSE(Access::query_disk_change_area(ws(), nullptr, moref(VM_STR, vm.moid), 1, 1, "*", blocks));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "sp_moref is NULL"));
  EXPECT_TRUE(ws().remove_all_snapshots(vm.moid));
}

// A server whose answer does not move past the requested offset would be
// asked the same question for ever: the query fails instead.
TEST(Change_Tracking_Stall, AnswerThatDoesNotAdvanceFails)
{
  Vcsim_Options options;
  // The first page is answered normally and the stall begins at the second, so the query has to
  // notice it in the middle of its paging rather than at the first answer.
  options.extra_args = {"-cbt-page=" + std::to_string(CBT_PAGE), "-cbt-stall-from=" + std::to_string(CBT_PAGE)};
  std::unique_ptr<Vcsim_Process> sim = start_simulator(options);
  ASSERT_TRUE(sim->running()) << sim->last_error();
  Log_Capture log;
  // Declared after sim, so it is destroyed first, before the simulator it is logged in to.
  WebService_Util ws(login_for(*sim));
  ASSERT_TRUE(ws.login_status());

  json_spirit::Array rows;
  ASSERT_TRUE(ws.get_vms("", "", rows, "DC0_H0_VM0"));
  ASSERT_EQ(1u, rows.size());
  std::string uuid = *json_spirit::object_get_str(rows[0].get_obj(), "uuid");
  ASSERT_TRUE(ws.enable_cbt(uuid.c_str()));
  int id = 0;
  std::string moid;
  ASSERT_TRUE(ws.create_snapshot(uuid.c_str(), "Kestrum3_stall", id, moid, false));
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws.get_disk_info(uuid.c_str(), id, disks));
  ASSERT_EQ(1u, disks.size());

  sim->reset_call_counts();
  Blocks blocks;
  EXPECT_FALSE(ws.query_disk_change_area(uuid.c_str(), id, "*", disks[0].disk_size, disks[0].disk_key, blocks));
  // One call for offset 0 and one for 262144, whose answer stalls. A third would mean the same
  // question was repeated.
  EXPECT_EQ(2, sim->call_count("QueryChangedDiskAreas"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to query disk change area, the answer does not advance, key: " +
                                         std::to_string(disks[0].disk_key) + ", start_pos: 262144"))
      << log.dump();
}
}

// The allocated areas of a disk as it is now, asked without a snapshot: only
// while the machine is off and tracks changes, as a host answers.
TEST_F(Change_Tracking, AllocatedAreasOfTheDiskAsItIsNowWhileTheMachineIsOff)
{
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM6");
  VM_Disk_Info disk = disk_of(vm, 0);
  // A hundred bytes inside block 2 count as the whole block in the answer below.
  write_disk(disk.disk_name, 2 * CBT_BLOCK + 10, 100, 'a');
  write_disk(disk.disk_name, 7 * CBT_BLOCK, 2 * CBT_BLOCK, 'b');
  Blocks blocks;

  ASSERT_TRUE(ws().power_vm(vm.moid, false)) << log_.dump();
  // The machine is off but tracking is not yet on, so this refusal is due to tracking alone.
  EXPECT_FALSE(ws().query_allocated_areas(vm.uuid.c_str(), disk.disk_size, disk.disk_key, blocks));

  // The writes above came before tracking was switched on and are still reported, because the
  // query asks for allocated areas and not for changes.
  ASSERT_TRUE(ws().enable_cbt(vm.uuid.c_str())) << log_.dump();
  sim().reset_call_counts();
  ASSERT_TRUE(ws().query_allocated_areas(vm.uuid.c_str(), disk.disk_size, disk.disk_key, blocks)) << log_.dump();
  // Pages of four blocks: the second area crosses into the third page.
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{
                {2 * CBT_BLOCK, CBT_BLOCK}, {7 * CBT_BLOCK, CBT_BLOCK}, {8 * CBT_BLOCK, CBT_BLOCK}}),
            ranges(blocks));
  EXPECT_EQ(4, calls("QueryChangedDiskAreas"));

  ASSERT_TRUE(ws().power_vm(vm.moid, true)) << log_.dump();
  EXPECT_FALSE(ws().query_allocated_areas(vm.uuid.c_str(), disk.disk_size, disk.disk_key, blocks));
  // The list still held the three areas of the successful query, so the refused call must have
  // cleared it.
  EXPECT_TRUE(blocks.empty());
}
