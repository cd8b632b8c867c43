// The restore servant against the simulator, the virtual-disk library
// stand-in and the backup server stand-in, restoring what the backup servant
// wrote: a full and incremental chain into the machine's own disks, a quick
// rollback after blocks changed, a missing disk created on a controller, and
// failures (an image failing its checksum, a chain missing a set, a disk that
// no longer matches) that leave the machine as it was, and a disk on an NFS
// datastore written through the agent's mount. Chains: a disk blank in every
// set, a disk copied whole in an incremental, sets of one machine that are
// merge and ordinary sets in two pools, and clearing that must not trust the
// written handle's allocation.

#include "backup_servant_fixture.h"
#include "nfs_test_datastore.h"

#include "vmware/common/utils.h"

#include "job/job_alert.h"
#include "job_def/job_definition.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include "support/backup_record_commit.h"
#include "support/servant_requests.h"
#include "support/servant_root.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>

using backup_test::Backup_Run;
using backup_test::punch_hole;
using backup_test::Test_Disk;
using backup_test::write_pattern;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Flips one byte of a stored file.
  void corrupt(const std::string &path, uint64_t offset)
  {
    // A failed assertion leaves only this helper, and the calling test runs on.
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(1, ::pread(fd, &byte, 1, static_cast<off_t>(offset)));
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(1, ::pwrite(fd, &byte, 1, static_cast<off_t>(offset)));
    ::close(fd);
  }

  // A missing key and a value that is not an integer both give 0, so a check for more than 0 also
  // proves that the servant reported the field.
  uint64_t number(const Backup_Run &run, const char *key)
  {
    Object::const_iterator it = run.result.find(key);
    return it != run.result.end() && it->second.type() == json_spirit::int_type ? it->second.get_uint64() : 0;
  }
}

// Adds restores to the backup fixture: a test backs up the machine's disks, changes their files,
// runs the restore servant on a request built here, and compares the files with a copy taken
// earlier. Backups must be committed to the server before a restore can name their set.
class Restore_Servant_Test : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    // The base comes first, because work_dir_, used on the next line, belongs to its set-up.
    Backup_Servant_Test::SetUpTestSuite();
    std::ofstream(work_dir_ + "/restore.conf") << servant_service_line("vmware.restore", VMWARE_PROTECT_LIBRARY,
                                                                       "_make_VMware_Restore_Servant_Handler");
  }

  // An entry restoring the given disks of the machine in place.
  Object in_place(const std::string &set_uuid, const std::vector<const Test_Disk *> &disks) const
  {
    Object entry;
    entry["catalog_uuid"] = set_uuid;
    Array list;
    for (const Test_Disk *disk : disks)
    {
      Object item;
      item["uuid"] = disk->disk_uuid;
      item["rdm"] = false;
      // With create false the disk must already be in the machine. Tests that need a disk made
      // build that item themselves and append it to this list.
      item["create"] = false;
      item["source_disk_name"] = disk->name;
      list.push_back(item);
    }
    entry["disks"] = list;
    return entry;
  }

  // Builds a complete, valid request. Tests of bad requests start from it and spoil one member.
  Object request_params(int restore_type, const Array &catalogs, const Object &options = Object()) const
  {
    Object params = restore_servant_params(*server_, backup_test::POOL, login(), job_target(), restore_type, catalogs);
    Object &opts = params["options"].get_obj();
    opts["write_buffer_size"] = 65536;
    // The caller's options go in after the default buffer size and so replace it: a test passing
    // write_buffer_size 1000 sends 1000, not 65536.
    for (const auto &member : options)
      opts[member.first] = member.second;
    params["host_uuid"] = "host-1";
    return params;
  }

  Backup_Run run_restore(const Object &params)
  {
    ::setenv("VDDK_VERSION", "8.0", 1);
    return run_servant("restore.conf", json_rpc_request("vmware.restore", params, 2));
  }

  // Runs a backup and, if it worked, commits its record so that later backups and restores can
  // build on it. A fatal assertion cannot be used in a function that returns a value, so callers
  // check succeeded() again themselves.
  Backup_Run backup(int type)
  {
    Backup_Run run = run_backup(type);
    EXPECT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
    if (run.succeeded())
      commit(run);
    return run;
  }

  // Data over what was data, over what was empty at the backup (no
  // allocated block there), and a hole over data.
  void scribble()
  {
    for (size_t i = 0; i < disks_.size(); ++i)
    {
      // The offset is 4760, inside a sector, so the write covers neither whole sectors nor whole
      // blocks. The last argument differs for each disk, which gives 200 for the first and 201 for
      // the second.
      write_pattern(disks_[i].flat, 0x1234 + 100, 3000, 200 + static_cast<unsigned>(i));
      write_pattern(disks_[i].flat, 10 * 65536 + 777, 9000, 210 + static_cast<unsigned>(i));
      // Punches out bytes 196608 to 262143. Data of the backup that lay there has to be written
      // again, not just left alone.
      punch_hole(disks_[i].flat, 3 * 65536, 65536);
    }
  }
};

TEST_F(Restore_Servant_Test, a_full_and_incremental_chain_gives_each_disk_as_it_was_at_the_incremental)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  const Test_Disk &a = disks_[0], &b = disks_[1];
  // Each disk gets a change after the full, at an offset that is not on a sector boundary, so both
  // have something in the incremental.
  write_pattern(a.flat, 4 * 65536 + 77, 5000, 101);
  write_pattern(b.flat, (2 << 20) + 1000, 7000, 102);
  // Data at the full that is a hole at the incremental.
  punch_hole(a.flat, (2 << 20), 65536 * 2);
  Backup_Run const incremental = backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(incremental.succeeded());
  // Taken after the incremental and before scribble(): this is the state the restore has to bring
  // back.
  std::vector<std::string> const expected = disk_bytes();

  scribble();
  // Without a real difference here, a restore that wrote nothing would pass the comparison below.
  ASSERT_NE(disk_bytes(), expected);
  Backup_Run const restore =
      run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(incremental.set_uuid, {&a, &b})}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
  // The size reported is that of both disks in full, holes included, not the number of bytes
  // moved.
  EXPECT_EQ(number(restore, "act_size"), a.size + b.size);
  EXPECT_GT(number(restore, "act_set_storage_size"), 0u);
  EXPECT_EQ(restore.result.at("transport_modes").get_str(), "nbd");
  EXPECT_TRUE(restore.alert_codes().empty());
  // The restore may take a snapshot of the machine while it works, and none may remain afterwards.
  EXPECT_TRUE(product_snapshots().empty());
}

TEST_F(Restore_Servant_Test, a_quick_rollback_reads_only_the_changed_areas_and_gives_the_disk_as_at_the_backup)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  const Test_Disk &a = disks_[0];
  // One changed area over data, one where the backup had a hole.
  write_pattern(a.flat, 0x1234, 2000, 301);
  // This starts at byte 3149824 and ends within the same 64 KiB block. The change above, 2000
  // bytes from 4660, also stays inside one block, so exactly two blocks are touched.
  write_pattern(a.flat, (3 << 20) + 4096, 5000, 302);
  ASSERT_NE(read_file(a.flat), expected[0]);

  Backup_Run const rollback =
      run_restore(request_params(JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, Array{in_place(full.set_uuid, {&a})}));
  ASSERT_TRUE(rollback.succeeded()) << rollback.error << json_spirit::write_string(Value(rollback.result));
  EXPECT_TRUE(read_file(a.flat) == expected[0]);
  // The second disk is not named in the request and must be left as it is.
  EXPECT_TRUE(read_file(disks_[1].flat) == expected[1]);
  // Written from the pool: the stored bytes inside the two changed tracking
  // blocks, far below the disk's data.
  EXPECT_GT(number(rollback, "act_set_size"), 0u);
  // Two changed blocks of 65536 bytes allow at most 131072 bytes. A rollback that read the whole
  // disk back would go over this bound.
  EXPECT_LE(number(rollback, "act_set_size"), 2u * 65536);
  EXPECT_TRUE(product_snapshots().empty());
}

TEST_F(Restore_Servant_Test, an_image_failing_its_checksum_fails_the_restore_and_leaves_the_disks_as_they_were)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  const Test_Disk &a = disks_[0], &b = disks_[1];
  // The last part of disk b: the first disk and the first part are written
  // before the damage is met.
  std::vector<std::string> const pieces = backup_test::disk_pieces(full.catalog(), b.key);
  ASSERT_FALSE(pieces.empty());
  std::string const damaged = piece_path(pieces.back());
  uint64_t const size = read_file(damaged).size();
  // Makes sure that the offset below, 600 bytes from the end, cannot wrap below zero and lies well
  // inside the file.
  ASSERT_GT(size, 1000u);
  corrupt(damaged, size - 600);
  // The disks must differ from the backup before the restore. Otherwise data that was written and
  // never taken back would look the same as data never written.
  scribble();
  std::vector<std::string> const before = disk_bytes();

  Backup_Run const restore =
      run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(full.set_uuid, {&a, &b})}));
  // The servant answers the request normally, without a protocol error. The failure is in the
  // result, which also says that a retry is of no use.
  EXPECT_TRUE(restore.error.empty()) << restore.error;
  EXPECT_FALSE(restore.succeeded());
  EXPECT_FALSE(restore.result.at("retry").get_bool());
  std::vector<std::string> const after = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(after[i] == before[i]) << disks_[i].name;
  EXPECT_TRUE(product_snapshots().empty());
}

// A write the disk refuses fails the restore, which leaves the disks as
// they were, whichever write it is.
TEST_F(Restore_Servant_Test, a_write_the_disk_refuses_fails_the_restore_and_leaves_the_disks_as_they_were)
{
  // One full backup serves both rounds, since a failed restore must change neither the disks nor
  // the stored set.
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  const Test_Disk &a = disks_[0], &b = disks_[1];
  for (const char *refused : {"kestrum.fail = Write:1", "kestrum.fail = Write"})
  {
    // Done in each round, so that the disks differ from the backup when the restore begins, and
    // before is read only after it.
    scribble();
    std::vector<std::string> const before = disk_bytes();
    ASSERT_TRUE(stand_in_->set_knobs({refused}));
    Backup_Run const restore =
        run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(full.set_uuid, {&a, &b})}));
    // The knobs are cleared right after the run, ahead of every check, so the refusal applies to
    // this one restore.
    stand_in_->set_knobs({});
    EXPECT_FALSE(restore.succeeded()) << refused;
    std::vector<std::string> const after = disk_bytes();
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(after[i] == before[i]) << refused << ", " << disks_[i].name;
    EXPECT_TRUE(product_snapshots().empty()) << refused;
  }
}

TEST_F(Restore_Servant_Test, a_chain_missing_a_set_or_a_disk_that_no_longer_matches_changes_nothing)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  // Gives the incremental a change to copy.
  write_pattern(disks_[0].flat, 4 * 65536, 4096, 401);
  // An incremental whose parent set is not in the catalogue.
  Backup_Run orphan = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(orphan.succeeded());
  // The parent is changed in the record before it is committed. This is why the test calls
  // run_backup() and not backup(), which would have committed the record untouched.
  orphan.result["catalog"].get_obj()["parent_uuid"] = "00000000-0000-0000-0000-0000000000aa";
  commit(orphan);
  scribble();
  std::vector<std::string> const before = disk_bytes();
  VM_STATE_TYPE const state = ws_->get_vm_state(vm_moid_);

  // A copy of the first disk under a UUID the machine does not have. The name and the size still
  // match, so only the UUID can give it away.
  Test_Disk stranger = disks_[0];
  stranger.disk_uuid = "6000C291-0000-0000-0000-0000000000ff";
  struct Case
  {
    const char *name;
    Array catalogs;
  };
  std::vector<Case> const cases = {
      {"unknown set", Array{in_place("00000000-0000-0000-0000-000000000000", {&disks_[0]})}},
      {"set without its parent", Array{in_place(orphan.set_uuid, {&disks_[0]})}},
      {"disk not in the machine", Array{in_place(full.set_uuid, {&disks_[0], &stranger})}},
  };
  for (const Case &c : cases)
  {
    Backup_Run const restore = run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, c.catalogs));
    EXPECT_TRUE(restore.error.empty()) << c.name << ": " << restore.error;
    EXPECT_FALSE(restore.succeeded()) << c.name;
    EXPECT_EQ(disk_bytes(), before) << c.name;
    // The power state is compared as well as the bytes, because a restore that is refused must not
    // leave the machine switched off or on.
    EXPECT_EQ(ws_->get_vm_state(vm_moid_), state) << c.name;
    EXPECT_TRUE(product_snapshots().empty()) << c.name;
  }
  // The unknown set is tried once more for its alert, which tells the user that the catalogue
  // could not be read.
  Backup_Run const unknown = run_restore(
      request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place("00000000-0000-0000-0000-000000000000", {&disks_[0]})}));
  std::vector<uint64_t> const codes = unknown.alert_codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), static_cast<uint64_t>(AGENT_VMWARE_CODE_GET_CATALOG_FAILED)),
            codes.end());
}

TEST_F(Restore_Servant_Test, a_missing_disk_is_created_on_the_named_controller_and_restored)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  ASSERT_EQ(current.size(), 2u);
  // Kept from before the removal, because the request below needs the disk's datastore and
  // controller, and the machine no longer lists them afterwards.
  VM_Disk_Info const gone = current[1];
  ASSERT_TRUE(ws_->remove_disk(vm_moid_, gone.disk_key, 0, true));

  // One entry mixes both kinds: the first disk is restored in place and the second is created,
  // from the same set.
  Object entry = in_place(full.set_uuid, {&disks_[0]});
  Object created;
  created["uuid"] = disks_[1].disk_uuid;
  created["rdm"] = false;
  created["create"] = true;
  created["source_disk_name"] = disks_[1].name;
  created["disk_name"] = disks_[1].name;
  created["datastore_moid"] = gone.datastore_moid;
  // Names the controller the disk was on, and the test checks further down that the new disk is
  // attached to the same one.
  created["controller_key"] = gone.disk_ctrl_key;
  created["unit_number"] = -1;
  created["provisioning"] = 1;
  // Asks for the new disk to carry the old UUID, by which it is looked up below.
  created["retain_uuid"] = true;
  entry["disks"].get_array().push_back(created);
  Backup_Run const restore = run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{entry}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));

  current.clear();
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  ASSERT_EQ(current.size(), 2u);
  const VM_Disk_Info *made = nullptr;
  for (const VM_Disk_Info &info : current)
    if (info.disk_uuid == disks_[1].disk_uuid)
      made = &info;
  // Must be a fatal check, since made is dereferenced next.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->disk_ctrl_key, gone.disk_ctrl_key);
  EXPECT_EQ(made->disk_size, disks_[1].size);
  EXPECT_TRUE(read_file(disks_[0].flat) == expected[0]);
  // The new disk was given the old disk's name, so the path remembered from before the removal
  // leads to the new file.
  EXPECT_TRUE(read_file(disks_[1].flat) == expected[1]);
}

TEST_F(Restore_Servant_Test, malformed_requests_are_refused_before_anything_changes)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const before = disk_bytes();
  Array const catalogs{in_place(full.set_uuid, {&disks_[0]})};
  // Each request below is valid but for one member, so a refusal can be put down to that member
  // alone.
  Object without_server = request_params(JOB_DEFINITION_SUBTYPE_DISK, catalogs);
  without_server.erase("backupd_host");
  // The only thing wrong is the pairing: a quick rollback together with the "san" transport.
  Object san_rollback = request_params(JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, catalogs, Object{{"transport_mode", "san"}});
  // 1000 bytes are not a whole number of 512-byte sectors.
  Object odd_buffer = request_params(JOB_DEFINITION_SUBTYPE_DISK, catalogs, Object{{"write_buffer_size", 1000}});
  Object escaping = request_params(JOB_DEFINITION_SUBTYPE_DISK, catalogs);
  // A value with a path step in it, where an identifier is expected.
  escaping["resource_uuid"] = "../elsewhere";
  Object no_catalog_uuid = request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{Object{{"disks", Array()}}});
  for (const Object *params : {&without_server, &san_rollback, &odd_buffer, &escaping, &no_catalog_uuid})
  {
    Backup_Run const restore = run_restore(*params);
    // All five end with the same protocol error, unlike a restore that starts and fails later,
    // where this field is empty and the result carries the failure.
    EXPECT_EQ(restore.error, "Failed to initialize members");
  }
  EXPECT_EQ(disk_bytes(), before);
}

TEST_F(Restore_Servant_Test, a_whole_machine_restore_puts_back_the_disks_and_the_nvram_file)
{
  std::string config;
  ASSERT_TRUE(ws_->get_config_path(instance_uuid_.c_str(), config));
  // Cuts the last four characters, the extension, off the configuration path: "vm/vm.vmx" gives
  // "vm/vm", and the NVRAM file is looked for beside it.
  std::string const stem = get_disk_path(config).substr(0, get_disk_path(config).size() - 4);
  std::string const nvram = sim().datastore_dir(get_datastore_name(config)) + "/" + stem + ".nvram";
  std::string backed_up(8684, '\0');
  // Every seventh byte is set, for example byte 7 to 217, and the rest stay zero. Zeros and high
  // values make a restore that treats the file as text show up.
  for (size_t i = 0; i < backed_up.size(); i += 7)
    backed_up[i] = static_cast<char>(i * 31);
  // Written before the backup, so that the set contains this content.
  std::ofstream(nvram, std::ios::binary | std::ios::trunc) << backed_up;
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  // The replacement is far shorter than 8684 bytes, so the restore has to bring back the length as
  // well as the content.
  std::ofstream(nvram, std::ios::trunc) << "not the machine's NVRAM";
  scribble();

  Backup_Run const restore = run_restore(
      request_params(JOB_DEFINITION_SUBTYPE_VM, Array{in_place(full.set_uuid, {&disks_[0], &disks_[1]})}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  EXPECT_TRUE(read_file(nvram) == backed_up);
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
  EXPECT_TRUE(restore.alert_codes().empty());
}

TEST_F(Restore_Servant_Test, a_disk_added_for_a_failed_restore_is_removed_again_and_the_others_are_reverted)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  ASSERT_EQ(current.size(), 2u);
  VM_Disk_Info const gone = current[1];
  ASSERT_TRUE(ws_->remove_disk(vm_moid_, gone.disk_key, 0, true));
  std::vector<std::string> const pieces = backup_test::disk_pieces(full.catalog(), disks_[1].key);
  ASSERT_FALSE(pieces.empty());
  std::string const damaged = piece_path(pieces.back());
  // Kept so that the stored image can be made whole again for the second half of the test.
  std::string const intact = read_file(damaged);
  corrupt(damaged, intact.size() - 600);
  // Only the first disk is changed, since the second has been removed from the machine.
  write_pattern(disks_[0].flat, 10 * 65536 + 777, 9000, 501);
  // The state a failed restore has to return to. It differs from expected, so a disk left restored
  // and a disk reverted can be told apart.
  std::string const a_before = read_file(disks_[0].flat);

  Object entry = in_place(full.set_uuid, {&disks_[0]});
  Object created;
  created["uuid"] = disks_[1].disk_uuid;
  created["rdm"] = false;
  created["create"] = true;
  created["source_disk_name"] = disks_[1].name;
  created["disk_name"] = disks_[1].name;
  created["datastore_moid"] = gone.datastore_moid;
  // No controller is named here, unlike in the test that creates a disk on a given one.
  created["controller_key"] = -1;
  created["unit_number"] = -1;
  created["provisioning"] = 1;
  created["retain_uuid"] = true;
  entry["disks"].get_array().push_back(created);
  Array const catalogs{entry};
  Backup_Run const failed = run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, catalogs));
  EXPECT_FALSE(failed.succeeded());
  current.clear();
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  // A single disk means that the one created for this restore was taken out again after its image
  // failed.
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].disk_uuid, disks_[0].disk_uuid);
  EXPECT_TRUE(read_file(disks_[0].flat) == a_before);
  EXPECT_TRUE(product_snapshots().empty());

  // With the image whole again the same request succeeds.
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << intact;
  // The request is the same, down to the disk name, so this also shows that the failed run left
  // nothing behind that prevents the disk from being created again.
  Backup_Run const restored = run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, catalogs));
  ASSERT_TRUE(restored.succeeded()) << json_spirit::write_string(Value(restored.result));
  EXPECT_TRUE(read_file(disks_[0].flat) == expected[0]);
  EXPECT_TRUE(read_file(disks_[1].flat) == expected[1]);
}

// The chain a disk is restored from: what its sets hold decides what the
// restore writes and what it clears, whatever the disk holds now.
class Restore_Chain_Test : public Restore_Servant_Test
{
protected:
  // Runs even when a test stops at a failed assertion, so a knob or an extra disk does not stay
  // behind. Both are dealt with before the base class takes down its own part.
  void TearDown() override
  {
    stand_in_->set_knobs({});
    if (added_key_ != 0)
      ws_->remove_disk(vm_moid_, added_key_, 0, true);
    Restore_Servant_Test::TearDown();
  }

  // A run's record committed in the given pool, with what a restore reads
  // of a merge set (its storage snapshot).
  void commit_in(const Backup_Run &run, const std::string &pool)
  {
    // Committed to the pool the run wrote to. A record in one pool with images in the other would
    // give a chain that cannot be read.
    Backup_Record_Commit commit(*server_, pool);
    ASSERT_TRUE(commit.with_machine().commit(run.catalog(),
                                             Backup_Record_Owner{resource_uuid_, instance_uuid_, vm_uuid_}))
        << commit.error();
  }

  // Like backup(), but for a chosen pool. The default pool is passed to the run as an empty name
  // and any other by its own name, while the commit always gets the real name.
  Backup_Run backup_in(int type, const std::string &pool)
  {
    Backup_Run run = run_backup(type, Object(), "8.0", pool == backup_test::POOL ? "" : pool);
    EXPECT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
    if (run.succeeded())
      commit_in(run, pool);
    return run;
  }

  // A third disk of the machine, beside the first, holding nothing; removed
  // again by TearDown.
  void add_blank_disk(uint64_t size, Test_Disk &disk)
  {
    std::vector<VM_Disk_Info> current;
    ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
    ASSERT_FALSE(current.empty());
    const VM_Disk_Info &first = current[0];
    // Keeps everything up to and including the last slash: "[store] vm/a.vmdk" gives "[store]
    // vm/bk_blank.vmdk", so the new disk lies in the first disk's directory.
    std::string const name = first.disk_name.substr(0, first.disk_name.rfind('/') + 1) + "bk_blank.vmdk";
    disk.disk_uuid = "6000C291-0000-0000-0000-0000000000bc";
    ASSERT_TRUE(ws_->add_disk(vm_uuid_.c_str(), first.datastore_moid.c_str(), name.c_str(), disk.disk_uuid,
                              first.disk_ctrl_key, 3, size, DISK_THIN_PROVISION));
    current.clear();
    ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
    // The server assigns the key, so the disk list is read again and the new disk is found by its
    // name.
    for (const VM_Disk_Info &info : current)
      if (info.disk_name == name)
        disk.key = info.disk_key;
    ASSERT_NE(disk.key, 0);
    // Set as soon as the key is known, so that TearDown removes the disk even if one of the steps
    // below fails.
    added_key_ = disk.key;
    disk.name = name;
    disk.size = size;
    std::string const descriptor = sim().datastore_dir(get_datastore_name(name)) + "/" + get_disk_path(name);
    disk.flat = flat_path_of(descriptor);
    // The list of data runs is empty, so the file has its full size, given here in sectors, and
    // holds no data.
    ASSERT_TRUE(write_sparse_disk(descriptor, size / 512, {}, 1));
  }

  // Key of the disk added by add_blank_disk(), with 0 for none.
  int added_key_ = 0;
};

TEST_F(Restore_Chain_Test, a_disk_blank_in_every_set_of_its_chain_is_cleared_by_a_restore_in_place_and_a_rollback)
{
  // A blank disk of whole tracking blocks: no set holds anything of it (the
  // tail of an odd size would be copied).
  Test_Disk c;
  // One MiB is exactly 16 blocks of 65536 bytes. The macro ends the test if the helper failed,
  // because an assertion inside the helper leaves only the helper.
  ASSERT_NO_FATAL_FAILURE(add_blank_disk(1 << 20, c));
  std::string const blank(c.size, '\0');
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  // Changes the first disk only, so the incremental has something to copy while the added disk
  // stays blank.
  write_pattern(disks_[0].flat, 4 * 65536 + 77, 5000, 701);
  Backup_Run const incremental = backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(incremental.succeeded());
  for (const Backup_Run *run : {&full, &incremental})
  {
    std::vector<std::string> const pieces = backup_test::disk_pieces(run->catalog(), c.key);
    ASSERT_FALSE(pieces.empty());
    // Confirms the premise: both sets record pieces for the disk, but with names that mark them as
    // not stored. The restores below have no image to read for it and must clear it from the
    // record alone.
    for (const std::string &piece : pieces)
      ASSERT_NE(piece.find("not_exists_"), std::string::npos) << piece;
  }

  struct Case
  {
    const char *name;
    int type;
    const Backup_Run *set;
  };
  // The rollback first: a disk restore turns change tracking off and on,
  // which ends the change ids a rollback starts from.
  for (const Case &k : {Case{"quick rollback to the full", JOB_DEFINITION_SUBTYPE_VM_ROLLBACK, &full},
                        Case{"restore from the full", JOB_DEFINITION_SUBTYPE_DISK, &full},
                        Case{"restore from the incremental", JOB_DEFINITION_SUBTYPE_DISK, &incremental}})
  {
    write_pattern(c.flat, 0x1234, 3000, 702);
    // Begins at byte 524801 and runs for 70000 bytes, so it crosses from one 64 KiB block into the
    // next. The other two writes lie in the first block and in the very last sector.
    write_pattern(c.flat, (1 << 19) + 513, 70000, 703);
    write_pattern(c.flat, c.size - 512, 512, 704);
    // Checked in every round, as the round before has just cleared the disk.
    ASSERT_FALSE(read_file(c.flat) == blank);
    Backup_Run const restore = run_restore(request_params(k.type, Array{in_place(k.set->set_uuid, {&c})}));
    ASSERT_TRUE(restore.succeeded()) << k.name << ": " << restore.error
                                     << json_spirit::write_string(Value(restore.result));
    EXPECT_TRUE(read_file(c.flat) == blank) << k.name;
    EXPECT_TRUE(product_snapshots().empty()) << k.name;
  }
}

TEST_F(Restore_Chain_Test, a_disk_copied_whole_in_an_incremental_is_restored_from_that_set_alone)
{
  const Test_Disk &a = disks_[0], &b = disks_[1];
  // run_backup() leaves the record uncommitted, so that it can be edited first. The incremental
  // reads its base from the committed record.
  Backup_Run full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  // The base has no change id for disk b (as after tracking was reset):
  // the incremental copies b whole.
  for (Value &piece : full.result["catalog"].get_obj()["pieces"].get_array())
  {
    Object &attrs = piece.get_obj()["extended_attrs"].get_obj();
    // The count is looked at first, because indexing would add the key to pieces that belong to no
    // disk.
    if (attrs.count("disk_key") != 0 && attrs["disk_key"].get_int() == b.key)
      attrs["change_id"] = "";
  }
  commit(full);
  // Data of the full that is freed before the incremental, and new data.
  punch_hole(b.flat, 3 * 65536, 65536 * 2);
  // New data at byte 1052673, away from the blocks just freed, so the restore has to get both
  // right: data that appeared and data that went away.
  write_pattern(b.flat, (1 << 20) + 4097, 3000, 711);
  // Disk a changes too and goes through the ordinary chain of full and incremental, beside disk b,
  // which uses the one set.
  write_pattern(a.flat, 4 * 65536 + 77, 5000, 712);
  Backup_Run const incremental = backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(incremental.succeeded());
  std::vector<std::string> const expected = disk_bytes();

  // The record says where each disk's chain starts.
  for (const Value &piece : incremental.catalog().at("pieces").get_array())
  {
    const Object &attrs = piece.get_obj().at("extended_attrs").get_obj();
    if (attrs.count("disk_key") == 0)
      continue;
    bool const whole = attrs.at("disk_key").get_int() == b.key;
    Object::const_iterator start = attrs.find("chain_start");
    // An absent flag counts as false. Disk b must have it set on each of its pieces, and every
    // other disk must not.
    EXPECT_EQ(start != attrs.end() && start->second.get_bool(), whole) << piece.get_obj().at("path").get_str();
  }

  scribble();
  // Disk b's blocks 3 and 4 held data in the full and were freed later. If the full were read as
  // well, that old data could come back and the comparison would fail.
  Backup_Run const restore =
      run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(incremental.set_uuid, {&a, &b})}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
}

TEST_F(Restore_Chain_Test, old_data_where_the_backup_held_holes_is_cleared_whatever_the_written_handle_reports_allocated)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  // Includes data written where the backup had none, which is what the restore has to find and
  // clear.
  scribble();
  // As a host opens the current file of a machine under the restore's
  // snapshot: a fresh delta, whose allocation is only what was written.
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.deltaAllocation = 1"}));
  Backup_Run const restore = run_restore(
      request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(full.set_uuid, {&disks_[0], &disks_[1]})}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
}

// What a disk holds before a restore in place decides what is cleared: with
// change tracking on, the server tells which areas hold data, and only those
// the backup held as empty are cleared; with it off, every area the backup
// held as empty. Either way the disk ends as it was at the backup.
TEST_F(Restore_Chain_Test, old_data_where_the_backup_held_holes_is_cleared_whether_or_not_the_machine_tracks_changes)
{
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  std::vector<std::string> const expected = disk_bytes();
  // A restore turns tracking off: the case with it on comes first.
  for (bool const tracking : {true, false})
  {
    if (!tracking)
      ASSERT_TRUE(ws_->disable_cbt(vm_uuid_.c_str()));
    // Makes sure that each round starts in the state it is meant to test, as the bytes alone would
    // not show which way the restore went.
    ASSERT_EQ(ws_->is_cbt_enabled(vm_uuid_.c_str()), tracking);
    // Repeated in each round, because the restore before it has put the disks back.
    scribble();
    Backup_Run const restore = run_restore(
        request_params(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(full.set_uuid, {&disks_[0], &disks_[1]})}));
    ASSERT_TRUE(restore.succeeded()) << "tracking " << tracking << ": " << restore.error
                                     << json_spirit::write_string(Value(restore.result));
    std::vector<std::string> const restored = disk_bytes();
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(restored[i] == expected[i]) << "tracking " << tracking << ", " << disks_[i].name;
  }
}

TEST_F(Restore_Chain_Test, the_disks_of_one_machine_come_from_a_merge_set_and_ordinary_sets_in_two_pools)
{
  const char SECOND_POOL[] = "pool-restore-second";
  Value const pool(Object{{"uuid", SECOND_POOL}});
  // 201 means the pool was created and 409 that it exists already. Either will do.
  int const made = server_->request("POST", "/q4/r/v2/pools", &pool, nullptr);
  ASSERT_TRUE(made == 201 || made == 409) << made;
  const Test_Disk &a = disks_[0], &b = disks_[1];
  std::map<std::string, std::vector<std::string>> at;  // set uuid: the disks as it holds them

  Backup_Run const full = backup_in(JOB_DEFINITION_SUBTYPE_FULL, backup_test::POOL);
  ASSERT_TRUE(full.succeeded());
  write_pattern(a.flat, 4 * 65536 + 77, 5000, 721);
  write_pattern(b.flat, (2 << 20) + 1000, 7000, 722);
  punch_hole(a.flat, (2 << 20), 65536 * 2);
  Backup_Run const incremental = backup_in(JOB_DEFINITION_SUBTYPE_INCREMENTAL, backup_test::POOL);
  ASSERT_TRUE(incremental.succeeded());
  // The disks are read right after each set is made and before the next change, so each entry
  // holds exactly what that set must give back.
  at[incremental.set_uuid] = disk_bytes();
  write_pattern(a.flat, 7 * 65536 + 5, 4000, 723);
  write_pattern(b.flat, 65536 + 3, 2000, 724);
  Backup_Run const merge = backup_in(JOB_DEFINITION_SUBTYPE_MERGE, backup_test::POOL);
  ASSERT_TRUE(merge.succeeded());
  at[merge.set_uuid] = disk_bytes();
  write_pattern(a.flat, 9 * 65536 + 11, 3000, 725);
  write_pattern(b.flat, 5 * 65536 + 7, 3000, 726);
  // Frees an area of disk b after the merge set, so the full in the second pool differs from the
  // earlier sets in a hole as well as in data.
  punch_hole(b.flat, 1 << 20, 65536);
  Backup_Run const elsewhere = backup_in(JOB_DEFINITION_SUBTYPE_FULL, SECOND_POOL);
  ASSERT_TRUE(elsewhere.succeeded());
  at[elsewhere.set_uuid] = disk_bytes();

  struct Case
  {
    const char *name;
    const Backup_Run *for_a;
    const Backup_Run *for_b;
  };
  // Over the three cases each set serves once for disk a and once for disk b, and the two disks
  // never share a set.
  for (const Case &c : {Case{"merge set and incremental", &merge, &incremental},
                        Case{"incremental and a full in another pool", &incremental, &elsewhere},
                        Case{"a full in another pool and merge set", &elsewhere, &merge}})
  {
    scribble();
    // Two entries in one request, each naming its own set and a single disk, so the servant has to
    // follow two chains, possibly in two pools, in the same run.
    Backup_Run const restore = run_restore(request_params(
        JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(c.for_a->set_uuid, {&a}), in_place(c.for_b->set_uuid, {&b})}));
    ASSERT_TRUE(restore.succeeded()) << c.name << ": " << restore.error
                                     << json_spirit::write_string(Value(restore.result));
    // disk_bytes() lists the disks in the order of disks_, so index 0 is disk a and index 1 is
    // disk b.
    EXPECT_TRUE(read_file(a.flat) == at[c.for_a->set_uuid][0]) << c.name;
    EXPECT_TRUE(read_file(b.flat) == at[c.for_b->set_uuid][1]) << c.name;
    EXPECT_TRUE(product_snapshots().empty()) << c.name;
  }
}

// The "nas" transport: a disk on an NFS datastore exported by ganesha is
// written through the read-write mount that the agent of the servant's host
// takes (the mount stand-in bind-mounts the export).
class NAS_Restore_Test : public Restore_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    Restore_Servant_Test::SetUpTestSuite();
    nas_ = new NFS_Test_Datastore(*server_, "nas_rs");
    // The host name is the one request_params() sends as host_uuid, so the export belongs to the
    // host the restore is asked to run for.
    nas_->set_up(sim(), "host-1");
  }

  static void TearDownTestSuite()
  {
    // The datastore was built on the server that the base class owns, so it goes first.
    delete nas_;
    nas_ = nullptr;
    Restore_Servant_Test::TearDownTestSuite();
  }

  void TearDown() override
  {
    // The key stays 0 if the test stopped before the disk was added, and then there is nothing to
    // remove.
    if (nas_disk_.key != 0)
      ws_->remove_disk(vm_moid_, nas_disk_.key, 0, false);
    Restore_Servant_Test::TearDown();
  }

  static NFS_Test_Datastore *nas_;
  Test_Disk nas_disk_;
};

NFS_Test_Datastore *NAS_Restore_Test::nas_ = nullptr;

TEST_F(NAS_Restore_Test, a_disk_on_an_nfs_datastore_is_written_through_the_agents_read_write_mount)
{
  // 2162688 bytes, or 33 blocks of 65536, so there is one block beyond the 2 MiB mark, which the
  // second write below changes.
  uint64_t const size = (2 << 20) + 65536;
  nas_disk_.disk_uuid = "6000C291-0000-0000-0000-00000000001c";
  ASSERT_NO_FATAL_FAILURE(nas_->add_disk(*ws_, vm_uuid_, "rs_nas.vmdk", nas_disk_.disk_uuid, size, 78, nas_disk_));

  // The stand-in library reaches the export only through the mount.
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL, Object{{"transport_mode", "nas:nbd"}});
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  commit(full);
  std::string const expected = read_file(nas_disk_.flat);
  write_pattern(nas_disk_.flat, 4096 * 3 + 11, 5000, 601);
  write_pattern(nas_disk_.flat, (2 << 20) + 999, 4000, 602);
  punch_hole(nas_disk_.flat, 1 << 20, 65536);
  // The later comparison proves something only if the file really differs from the backup by now.
  ASSERT_FALSE(read_file(nas_disk_.flat) == expected);
  // Emptied after the backup, which used the mount too, so that every line found below comes from
  // the restore.
  std::ofstream(server_->root() + "/mount_commands.log", std::ios::trunc).close();

  // "nas" alone opens no remote connection: only the mount can restore it.
  Backup_Run const restore = run_restore(request_params(JOB_DEFINITION_SUBTYPE_DISK,
                                                        Array{in_place(full.set_uuid, {&nas_disk_})},
                                                        Object{{"transport_mode", "nas"}}));
  ASSERT_TRUE(restore.succeeded()) << restore.error << json_spirit::write_string(Value(restore.result));
  EXPECT_EQ(restore.result.at("transport_modes").get_str(), "nas");
  EXPECT_TRUE(read_file(nas_disk_.flat) == expected);
  EXPECT_TRUE(product_snapshots().empty());
  std::string const log = read_file(server_->root() + "/mount_commands.log");
  std::string::size_type const mount_line = log.find("mount");
  ASSERT_NE(mount_line, std::string::npos) << log;
  // Cuts out the first mount command, from the word "mount" to the end of its line, so that the
  // option checks do not look at later commands.
  std::string const first = log.substr(mount_line, log.find('\n', mount_line) - mount_line);
  // The three checks cover the read-only option at the start of an option list, after a comma and
  // after a space. Restoring needs a mount that can be written.
  EXPECT_EQ(first.find("ro,"), std::string::npos) << first;
  EXPECT_EQ(first.find(",ro"), std::string::npos) << first;
  EXPECT_EQ(first.find(" ro"), std::string::npos) << first;
  // The mount has to be released again once the restore is over.
  EXPECT_NE(log.find("umount"), std::string::npos) << log;
}
