// The backup servant against the simulator, the virtual-disk library
// stand-in and the backup server stand-in: full, incremental and cumulative
// runs of a two-disk machine whose images, read back in order, give each
// disk as it was at each run; every transport; snapshots left by earlier
// runs; failures that leave nothing behind.

#include "backup_servant_fixture.h"

#include "vmware/common/snapshot_hold.h"

#include "job/job_activity.h"
#include "job/job_alert.h"
#include "vmware/common/progress_info.h"
#include "job_def/job_definition.h"

#include "support/test_files.h"
#include "json_spirit/json_spirit_writer.h"
#include "vmware/common/websvcs_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

using backup_test::Backup_Run;
using backup_test::punch_hole;
using backup_test::write_pattern;
using backup_test::Test_Disk;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // The file must already exist, since nothing here creates it, and bytes outside the range stay
  // as they are. The zeros are written as data, where punch_hole makes a hole. An ASSERT here ends
  // only this helper: the calling test goes on with the failure recorded.
  void write_zeros(const std::string &path, uint64_t offset, size_t length)
  {
    std::string const zeros(length, '\0');
    int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(length), ::pwrite(fd, zeros.data(), length, static_cast<off_t>(offset)));
    ::close(fd);
  }

  // Gives "" for a missing key or a value that is not a string, so a comparison in a test fails
  // with a message instead of throwing.
  std::string text(const Backup_Run &run, const char *key)
  {
    Object::const_iterator it = run.result.find(key);
    return it != run.result.end() && it->second.type() == json_spirit::str_type ? it->second.get_str() : "";
  }

  // Looks for the code anywhere in the list, so a test depends neither on the order of the alerts
  // nor on others raised beside it.
  bool has(const std::vector<uint64_t> &codes, uint64_t code)
  {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
}

// After each run the restored bytes are compared with the flat files, which the test changes only
// between runs. commit() makes a run available as the base of a later one, so it has to come
// before the next run_backup().
TEST_F(Backup_Servant_Test, the_chain_of_full_incremental_and_cumulative_gives_each_disk_as_it_was)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
  EXPECT_EQ(full.catalog().at("backup_type").get_str(), "full");
  // A full builds on no earlier set and names itself as its parent.
  EXPECT_EQ(full.catalog().at("parent_uuid").get_str(), full.set_uuid);
  EXPECT_EQ(text(full, "transport_modes"), "nbd");
  std::vector<std::string> at_full;
  for (const Test_Disk &disk : disks_)
  {
    // The bytes are kept because the disks change below; at_full[0] is needed again to show what
    // the punched area held before.
    at_full.push_back(read_file(disk.flat));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole disk images, as
    // EXPECT_EQ would.
    EXPECT_TRUE(restore_chain({&full}, disk) == at_full.back()) << disk.name;
    // A disk of two parts: the parts of one disk are copied side by side.
    EXPECT_EQ(backup_test::disk_pieces(full.catalog(), disk.key).size(), 2u) << disk.name;
  }
  EXPECT_TRUE(product_snapshots().empty());
  commit(full);

  // Changes at odd offsets: new data, data over data, explicit zeros, and an
  // area that had data and is now a hole.
  const Test_Disk &a = disks_[0], &b = disks_[1];
  // This write covers bytes 262221 to 267220 and the next one 196613 to 197612. Both begin and end
  // inside a 512-byte sector, so a copy that rounded a changed area inwards would lose bytes at
  // its edges.
  write_pattern(a.flat, 4 * 65536 + 77, 5000, 101);
  write_pattern(a.flat, 3 * 65536 + 5, 1000, 102);
  write_zeros(b.flat, 0x1234, 777);
  // The hole starts at 2 MiB, a multiple of 64 KiB, and is two such units long, 131072 bytes, so
  // it frees whole units and no part of one.
  punch_hole(a.flat, (2 << 20), 65536 * 2);
  Backup_Run const incremental = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(incremental.succeeded()) << json_spirit::write_string(Value(incremental.result));
  EXPECT_EQ(incremental.catalog().at("backup_type").get_str(), "incremental");
  EXPECT_EQ(incremental.catalog().at("parent_uuid").get_str(), full.set_uuid);
  EXPECT_EQ(incremental.catalog().at("incarnation").get_str(), full.catalog().at("incarnation").get_str());
  // The restore checks would also pass if the run had copied everything again; the smaller set
  // size is what shows that it did not.
  EXPECT_LT(incremental.catalog().at("act_set_size").get_int64(), full.catalog().at("act_set_size").get_int64());
  std::vector<std::string> at_incremental;
  for (const Test_Disk &disk : disks_)
  {
    at_incremental.push_back(read_file(disk.flat));
    EXPECT_TRUE(restore_chain({&full, &incremental}, disk) == at_incremental.back()) << disk.name;
  }
  // The hole reads as zeros through the chain, not as the full's data.
  EXPECT_NE(at_full[0].substr(2 << 20, 4096), std::string(4096, '\0'));
  EXPECT_EQ(restore_chain({&full, &incremental}, a).substr(2 << 20, 65536 * 2), std::string(65536 * 2, '\0'));
  commit(incremental);

  // Only disk b changes here. The changes of disk a since the full were already in the
  // incremental, so the cumulative run must reach back past that run to include them.
  write_pattern(b.flat, (1 << 20) + 4097, 3000, 103);
  Backup_Run const cumulative = run_backup(JOB_DEFINITION_SUBTYPE_CUMULATIVE);
  ASSERT_TRUE(cumulative.succeeded()) << json_spirit::write_string(Value(cumulative.result));
  EXPECT_EQ(cumulative.catalog().at("backup_type").get_str(), "cumulative");
  // The parent is the full and not the incremental, although the incremental was committed later.
  EXPECT_EQ(cumulative.catalog().at("parent_uuid").get_str(), full.set_uuid);
  // A cumulative run holds every change since the full: the full and it
  // alone give the disks.
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&full, &cumulative}, disk) == read_file(disk.flat)) << disk.name;
  EXPECT_TRUE(product_snapshots().empty());
}

// No run was committed before this one. The catalogue records the type of copy that was made,
// "full", and not the type that was asked for; the alerts tell why the two differ.
TEST_F(Backup_Servant_Test, an_incremental_without_a_base_is_copied_in_full_with_alert_5)
{
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  EXPECT_EQ(run.catalog().at("backup_type").get_str(), "full");
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_GET_CATALOG_FAILED));
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP));
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&run}, disk) == read_file(disk.flat)) << disk.name;
}

// One run of the transport test: mode is the transport option of the request, vddk the library
// version passed to run_backup(), and used the transport the result must name. The last differs
// from mode when mode is a list, as with "nas:nbd".
struct Transport_Case
{
  const char *mode;
  const char *vddk;
  const char *used;
};

class Backup_Servant_Transport : public Backup_Servant_Test,
                                 public ::testing::WithParamInterface<Transport_Case>
{
};

// Every transport has to give the same disks, so the restored bytes cannot tell which one did the
// work; only transport_modes in the result shows that.
TEST_P(Backup_Servant_Transport, copies_both_disks)
{
  Object options;
  options["transport_mode"] = GetParam().mode;
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options, GetParam().vddk);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  EXPECT_EQ(text(run, "transport_modes"), GetParam().used);
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&run}, disk) == read_file(disk.flat)) << disk.name;
}

INSTANTIATE_TEST_SUITE_P(Transports, Backup_Servant_Transport,
                         ::testing::Values(Transport_Case{"nbd", "8.0", "nbd"},
                                           // No allocated-block query before 6.7: the areas
                                           // vSphere reports for the change id "*".
                                           Transport_Case{"nbd", "6.5", "nbd"},
                                           Transport_Case{"nas:nbd", "8.0", "nbd"},
                                           Transport_Case{"http", "0.0", "http"}),
                         [](const ::testing::TestParamInfo<Transport_Case> &info) {
                           // A test name in GoogleTest may hold only letters, digits and
                           // underscores, and must be unique: "nas:nbd" with "8.0" becomes
                           // "nas_nbd_8_0". The version in the name keeps the two plain nbd cases
                           // apart.
                           std::string name = std::string(info.param.mode) + "_" + info.param.vddk;
                           std::replace(name.begin(), name.end(), ':', '_');
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The same disks pass with "nas:nbd", where the run can go on to the next transport in the list.
// With nas alone there is none left, so the failure to open the disk ends the run.
TEST_F(Backup_Servant_Test, nas_alone_cannot_open_a_disk_off_nfs_and_fails_with_alert_17)
{
  Object options;
  options["transport_mode"] = "nas";
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options);
  EXPECT_FALSE(run.succeeded());
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_OPEN_DISK_FAILED));
  EXPECT_TRUE(product_snapshots().empty());
}

TEST_F(Backup_Servant_Test, a_leftover_snapshot_is_removed_and_a_held_one_is_kept)
{
  // Tracking is on from earlier backups: vSphere refuses to switch it while
  // snapshots exist.
  ASSERT_TRUE(ws_->enable_cbt(vm_uuid_.c_str()));
  int id = 0;
  std::string moid;
  ASSERT_TRUE(ws_->create_snapshot(vm_uuid_.c_str(), "Kestrum3_20260101_000000", id, moid, false));
  // The product's name pattern stands here behind another prefix, so this snapshot is not a
  // leftover of a backup. It must outlive both runs.
  ASSERT_TRUE(ws_->create_snapshot(vm_uuid_.c_str(), "Redirect_Kestrum3_20260101_000002", id, moid, false));
  ASSERT_TRUE(ws_->create_snapshot(vm_uuid_.c_str(), "Kestrum3_20260101_000001", id, moid, false));
  // A restore of this host works against the second one.
  Snapshot_Hold hold;
  // The hold names the machine and the snapshot together, and it has to last through the first run
  // for the cleanup to pass over that snapshot.
  ASSERT_TRUE(hold.hold(instance_uuid_, "Kestrum3_20260101_000001"));

  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  // The Redirect_ snapshot still exists at this point, but product_snapshots() does not count it.
  EXPECT_EQ(product_snapshots(), std::vector<std::string>{"Kestrum3_20260101_000001"});

  // With the hold gone the same snapshot is an ordinary leftover, which the next run removes.
  hold.release();
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(next.succeeded());
  EXPECT_TRUE(product_snapshots().empty());
  // The full list is read from the server because product_snapshots() would not show the Redirect_
  // snapshot. A size of exactly one also proves that the run's own snapshot is gone.
  std::vector<VM_Snapshot_Info> snapshots;
  ASSERT_TRUE(ws_->get_snapshot_list(vm_uuid_.c_str(), snapshots));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "Redirect_Kestrum3_20260101_000002");
}

TEST_F(Backup_Servant_Test, a_failed_copy_leaves_no_snapshot_and_no_image_and_advises_a_retry)
{
  // The last argument names a pool that does not exist, so the images have nowhere to go. The two
  // arguments before it are passed only to reach that one.
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, Object(), "8.0", "no-such-pool");
  EXPECT_FALSE(run.succeeded());
  // An ASSERT, because the next line reads the key with at() and needs it to be there.
  ASSERT_NE(run.result.find("retry"), run.result.end());
  EXPECT_TRUE(run.result.at("retry").get_bool());
  EXPECT_EQ(run.result.count("catalog"), 0u);
  EXPECT_TRUE(product_snapshots().empty());
  EXPECT_TRUE(directory_names(piece_path(instance_uuid_)).empty());
}

TEST_F(Backup_Servant_Test, a_request_naming_a_path_outside_its_directory_is_refused_before_any_work)
{
  // Used as a part of a path, ".." would lead to the parent directory. It has to be set before
  // run_backup(), which builds the request.
  def_id_ = "..";
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  // Other failures give a result with a retry flag. A refused request gives no result at all, only
  // the error text.
  EXPECT_TRUE(run.result.empty());
  EXPECT_EQ(run.error, "Failed to initialize members");
  EXPECT_TRUE(product_snapshots().empty());
}

TEST_F(Backup_Servant_Test, a_failed_nbd_connect_for_allocated_areas_falls_back_as_a_failed_query_does)
{
  // The first connection of the run is the allocated-area query of the
  // first disk.
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.fail = ConnectEx:1"}));
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  // Cleared before the run is checked, since a failing ASSERT there would end the test with the
  // knob still set.
  ASSERT_TRUE(stand_in_->set_knobs({}));
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&run}, disk) == read_file(disk.flat)) << disk.name;
}

TEST_F(Backup_Servant_Test, a_part_that_cannot_be_read_fails_the_run_and_removes_every_image)
{
  // Each disk is copied in several parts, so one failed read can leave images of other parts
  // behind. The last check wants the directory empty, with those removed too.
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.fail = Read:1"}));
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(stand_in_->set_knobs({}));
  EXPECT_FALSE(run.succeeded());
  EXPECT_TRUE(run.result.at("retry").get_bool());
  EXPECT_TRUE(product_snapshots().empty());
  EXPECT_TRUE(directory_names(piece_path(instance_uuid_)).empty());
}

TEST_F(Backup_Servant_Test, each_piece_records_the_size_stored_for_its_part)
{
  Object options;
  // Three parts for each disk, where the default gives two; the two disks together then have six
  // pieces.
  options["parallel_disks_per_vm"] = 3;
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  int64_t stored = 0;
  for (const Value &piece : run.catalog().at("pieces").get_array())
  {
    const Object &p = piece.get_obj();
    std::string const bytes = read_file(piece_path(p.at("path").get_str()));
    // The size in a piece is the length of its image file on the backup server, not the length of
    // the disk area it covers.
    EXPECT_EQ(p.at("size").get_uint64(), bytes.size()) << p.at("path").get_str();
    stored += static_cast<int64_t>(p.at("size").get_uint64());
  }
  // The storage size of the set is the plain sum of its pieces, with nothing added for the set
  // itself.
  EXPECT_EQ(run.catalog().at("act_set_storage_size").get_int64(), stored);
  for (const Test_Disk &disk : disks_)
    EXPECT_EQ(backup_test::disk_pieces(run.catalog(), disk.key).size(), 3u);
}

TEST_F(Backup_Servant_Test, a_cancelled_job_ends_the_run_without_retry_and_without_a_snapshot)
{
  Job_Activity_Handle activity;
  ASSERT_EQ(0, activity.open(def_id_, true, true, 0750));
  // The state is set before the run starts, so the run meets a job that is already being
  // cancelled.
  set_job_state(*activity.get(), JOB_STATE_CANCELING);
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  EXPECT_FALSE(run.succeeded());
  EXPECT_FALSE(run.result.at("retry").get_bool());
  EXPECT_TRUE(product_snapshots().empty());
  VM_Mem_Map_Handle progress;
  ASSERT_EQ(0, progress.open(def_id_.c_str(), vm_moid_.c_str(), false, true, 0750));
  // The progress record outlives the run and can be opened by job and machine. A cancelled run
  // ends in the same state there as a failed one.
  EXPECT_EQ(progress.get()->state, Progress_Info::FAILED);
}

TEST_F(Backup_Servant_Test, the_progress_record_counts_parts_and_bytes_and_ends_completed)
{
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(run.succeeded());
  VM_Mem_Map_Handle progress;
  ASSERT_EQ(0, progress.open(def_id_.c_str(), vm_moid_.c_str(), false, true, 0750));
  const Progress_Info &record = *progress.get();
  EXPECT_EQ(record.state, Progress_Info::COMPLETED);
  // Despite its name the field counts parts: two disks of two parts each give 4.
  EXPECT_EQ(record.total_disk_num, 4u);
  EXPECT_EQ(record.processed_disk_num, 4u);
  EXPECT_EQ(record.processed_size, record.total_size);
  // act_size can be larger than the two disks, and act_set_size holds the same extra, which the
  // progress record leaves out. If act_size were 100 bytes above the sum of the disk sizes,
  // total_size would be act_set_size less 100.
  EXPECT_EQ(static_cast<int64_t>(record.total_size), run.catalog().at("act_set_size").get_int64() -
                                                         (run.catalog().at("act_size").get_int64() -
                                                          static_cast<int64_t>(disks_[0].size + disks_[1].size)));
  EXPECT_EQ(run.result.at("start_time").get_int64(), static_cast<int64_t>(record.start_time));
  EXPECT_EQ(run.result.at("end_time").get_int64(), static_cast<int64_t>(record.end_time));
}

TEST_F(Backup_Servant_Test, a_datastore_short_of_its_reserve_fails_the_run_with_alert_30_before_the_snapshot)
{
  Object options;
  // A reserve of the whole datastore cannot be met once anything is stored on it, so the run fails
  // whatever the datastore's size.
  options["storage_reserved_percent"] = 100;
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options);
  EXPECT_FALSE(run.succeeded());
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_DATASTORE_SPACE_NOT_ENOUGH));
  EXPECT_TRUE(product_snapshots().empty());
}

TEST_F(Backup_Servant_Test, an_incremental_with_tracking_off_is_copied_in_full_with_alert_7)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  // The full is committed so that a usable base exists. Tracking is then the only reason left for
  // a full copy, which the check for the absent no-base alert confirms.
  commit(full);
  ASSERT_TRUE(ws_->disable_cbt(vm_uuid_.c_str()));
  Object options;
  // Switching tracking off on the machine is not enough: this option tells the run to leave it
  // off.
  options["enable_cbt"] = false;
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL, options);
  // Tracking is switched on again before the run is checked, as a failing ASSERT would skip this
  // step.
  ASSERT_TRUE(ws_->enable_cbt(vm_uuid_.c_str()));
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  EXPECT_EQ(run.catalog().at("backup_type").get_str(), "full");
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_FULL_DUE_TO_CBT_DISABLED));
  EXPECT_FALSE(has(run.alert_codes(), AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP));
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&run}, disk) == read_file(disk.flat)) << disk.name;
}

TEST_F(Backup_Servant_Test, http_refuses_a_machine_with_a_snapshot_of_its_own_before_copying)
{
  int id = 0;
  std::string moid;
  // The name is not one of the product's, so the run may not remove this snapshot as a leftover
  // and has to refuse instead.
  ASSERT_TRUE(ws_->create_snapshot(vm_uuid_.c_str(), "user snapshot", id, moid, false));
  Object options;
  options["transport_mode"] = "http";
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options, "0.0");
  EXPECT_FALSE(run.succeeded());
  EXPECT_TRUE(product_snapshots().empty());
  EXPECT_TRUE(directory_names(piece_path(instance_uuid_)).empty());
  // Deleting by the id from create_snapshot() succeeds only if the refused run left the user's
  // snapshot in place.
  EXPECT_TRUE(ws_->delete_snapshot(vm_uuid_.c_str(), id));
}

TEST_F(Backup_Servant_Test, a_guest_shut_down_for_the_backup_is_powered_on_again)
{
  // The machine must be running first, as the run is to return it to that state.
  ASSERT_TRUE(ws_->power_vm(vm_moid_, true));
  Object options;
  options["restart_vm"] = true;
  options["shutdown_timeout"] = 1;
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_FULL, options);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  EXPECT_EQ(ws_->get_vm_state(vm_moid_), VM_STATE_POWERON);
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(restore_chain({&run}, disk) == read_file(disk.flat)) << disk.name;
}

TEST_F(Backup_Servant_Test, a_base_set_that_is_not_online_makes_the_incremental_a_full_with_alert_5)
{
  Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded());
  // The base is in the catalogue but marked offline. Finding it therefore works, and only the
  // no-base alert is raised; with no base committed at all, the lookup alert comes as well.
  commit(full, "offline");
  Backup_Run const run = run_backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
  EXPECT_EQ(run.catalog().at("backup_type").get_str(), "full");
  EXPECT_EQ(run.catalog().at("parent_uuid").get_str(), run.set_uuid);
  EXPECT_TRUE(has(run.alert_codes(), AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP));
  EXPECT_FALSE(has(run.alert_codes(), AGENT_VMWARE_CODE_GET_CATALOG_FAILED));
}
