// Merge runs of the backup servant: the machine's disks are kept merged in
// one filesystem of the pool, snapshotted after every run. The first run
// copies the disks whole into a new filesystem, later runs apply only the
// changed areas; a run that fails leaves the filesystem as the last
// snapshot has it, or removes it when the run made it.

#include "backup_servant_fixture.h"

#include "job_def/job_definition.h"

#include "json_spirit/json_spirit_writer.h"
#include "support/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using backup_test::Backup_Run;
using backup_test::punch_hole;
using backup_test::write_pattern;
using backup_test::Test_Disk;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // The * stands for the filesystem's id, which a test cannot know before a first run has made the
  // filesystem.
  const char SNAPSHOT_FAULT[] = "/q4/r/v2/pools/pool-backup/filesystems/*/snapshots";
  const char ROLLBACK_FAULT[] = "/q4/r/v2/pools/pool-backup/filesystems/*/rollback";
  // The size of the run's snapshot, read for the catalogue record.
  const char SNAPSHOT_SIZE_FAULT[] = "/q4/r/v2/pools/pool-backup/snapshots/*";
  // The query that gives a merge run its base record. Tests put a changed answer here to make the
  // run see a damaged or older base.
  const char BASE_VIEW[] = "/q4/r/catalog/views/vmware/base_catalog";
  const char REFUSED[] = "{\"error\":{\"message\":\"refused by the test\"}}";

  // Gives "" for a missing key or a value that is not a string. An empty id would turn
  // filesystem_dir() into the directory that holds all filesystems, so an id is worth checking
  // before it is used in a path.
  std::string member(const Object &object, const char *key)
  {
    Object::const_iterator it = object.find(key);
    return it != object.end() && it->second.type() == json_spirit::str_type ? it->second.get_str() : "";
  }

  // Counts the blocks a file really takes, not its length, so holes add nothing. st_blocks is in
  // units of 512 bytes whatever the block size of the filesystem: one 4 KiB block in a file of 1
  // MiB gives 8 units, or 4096 bytes. lstat keeps links from being followed.
  uint64_t allocated_bytes(const std::string &dir)
  {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
    {
      struct stat st;
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
  }
}

// Adds two views of the merged set to the backup fixture: the files in the server's own directory
// tree, for comparing bytes, and the answers to its requests, for what the server believes exists.
class Merge_Backup_Test : public Backup_Servant_Test
{
protected:
  // A status of 0 with an empty body removes a fault. A test that an ASSERT ended early may leave
  // faults or knobs set, so they are all cleared here before the base class cleans up.
  void TearDown() override
  {
    server_->set_fault(SNAPSHOT_FAULT, 0, "");
    server_->set_fault(ROLLBACK_FAULT, 0, "");
    server_->set_fault(SNAPSHOT_SIZE_FAULT, 0, "");
    server_->set_fault(BASE_VIEW, 0, "");
    stand_in_->set_knobs({});
    Backup_Servant_Test::TearDown();
  }

  std::string pool_dir() const
  {
    return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + backup_test::POOL;
  }
  std::string filesystem_dir(const std::string &merge_id) const { return pool_dir() + "/filesystems/" + merge_id; }
  std::string snapshot_dir(const std::string &snapshot_id) const { return pool_dir() + "/snapshots/" + snapshot_id; }

  // Every disk's merged file in dir holds the given bytes.
  void expect_disks_in(const std::string &dir, const std::vector<std::string> &expected, const char *what)
  {
    // expected follows the order of disks_ and needs an entry for each disk. A merged file is
    // named by the disk's key alone, with no part number.
    for (size_t i = 0; i < disks_.size(); ++i)
    {
      std::string const path = dir + "/" + std::to_string(disks_[i].key);
      EXPECT_TRUE(read_file(path) == expected[i]) << what << ": " << disks_[i].name << " in " << path;
    }
  }

  // Disk a gets new data at bytes 262221 to 267220 and loses two 64 KiB units at 2 MiB; disk b
  // gets new data at bytes 1052673 to 1055672. Tests that damage a merged file do so outside these
  // ranges, so that copying the changes cannot repair it by chance.
  void change_disks()
  {
    write_pattern(disks_[0].flat, 4 * 65536 + 77, 5000, 201);
    write_pattern(disks_[1].flat, (1 << 20) + 4097, 3000, 202);
    punch_hole(disks_[0].flat, (2 << 20), 65536 * 2);
  }

  std::set<std::string> filesystem_names()
  {
    Value listing;
    std::set<std::string> names;
    // GoogleTest allows ASSERT only in functions that return void, so a failed request is recorded
    // here and the type check below keeps its answer from being read as an object.
    EXPECT_EQ(200, server_->request("GET", "/q4/r/v2/pools/" + std::string(backup_test::POOL) + "/filesystems",
                                    nullptr, &listing));
    if (listing.type() == json_spirit::obj_type)
      for (const Value &row : listing.get_obj().at("rows").get_array())
        names.insert(row.get_obj().at("name").get_str());
    return names;
  }

  bool filesystem_exists(const std::string &merge_id)
  {
    return server_->request("GET", "/q4/r/v2/pools/" + std::string(backup_test::POOL) + "/filesystems/" + merge_id,
                            nullptr, nullptr) == 200;
  }

  // The snapshots the server keeps of the filesystem, oldest first.
  std::vector<std::string> filesystem_snapshots(const std::string &merge_id)
  {
    Value info;
    std::vector<std::string> ids;
    // An unknown filesystem gives the same empty list as one without snapshots. A test that
    // expects a certain id therefore also proves that the filesystem is still there.
    if (server_->request("GET", "/q4/r/v2/pools/" + std::string(backup_test::POOL) + "/filesystems/" + merge_id,
                         nullptr, &info) != 200)
      return ids;
    for (const Value &id : info.get_obj().at("snapshots").get_array())
      ids.push_back(id.get_str());
    return ids;
  }

  // Counts the snapshots of the whole pool, which also works when a failed first run gives no
  // filesystem id to ask for.
  size_t pool_snapshot_count() const { return directory_names(pool_dir() + "/snapshots").size(); }

  // The base record the catalogue gives a merge run of this machine, for a
  // canned answer made from it.
  Value base_rows()
  {
    // The filter picks the set by machine, resource and pool. Changing resource_uuid_ therefore
    // makes a run find no base and start a new set.
    Object filter;
    filter["instance_uuid"] = instance_uuid_;
    filter["resource_uuid"] = resource_uuid_;
    filter["pool_uuid"] = backup_test::POOL;
    filter["backup_type"] = "merge";
    Value const body(filter);
    Value rows;
    EXPECT_EQ(200, server_->request("POST", BASE_VIEW, &body, &rows));
    EXPECT_EQ(rows.type(), json_spirit::array_type);
    // Callers take row 0 as an object without looking, so an answer without rows is replaced by
    // one empty row.
    if (rows.type() != json_spirit::array_type || rows.get_array().empty())
      return Value(json_spirit::Array{Value(Object())});
    return rows;
  }
};

// The first run is checked against the disks alone. The second is checked against the disks plus a
// mark written straight into the merged file, which tells applied changes from a whole copy.
TEST_F(Merge_Backup_Test, two_merge_runs_keep_the_disks_merged_and_each_snapshot_holds_its_run)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  const Object &record1 = first.catalog();
  std::string const merge_id = member(record1, "merge_backup_id");
  std::string const snapshot1 = member(record1, "snapshot_id");
  ASSERT_FALSE(merge_id.empty());
  ASSERT_FALSE(snapshot1.empty());
  EXPECT_EQ(member(record1, "backup_type"), "merge");
  EXPECT_EQ(member(record1, "parent_uuid"), first.set_uuid);
  // The pieces are named by file name only: the filesystem is the set.
  for (const Test_Disk &disk : disks_)
    EXPECT_EQ(backup_test::disk_pieces(record1, disk.key), std::vector<std::string>{std::to_string(disk.key)});
  std::vector<std::string> const at_first = disk_bytes();
  expect_disks_in(filesystem_dir(merge_id), at_first, "filesystem after run 1");
  expect_disks_in(snapshot_dir(snapshot1), at_first, "snapshot of run 1");
  // The storage size is what the files of the snapshot take on disk, so holes in the merged files
  // are not counted.
  EXPECT_EQ(record1.at("act_set_storage_size").get_int64(), static_cast<int64_t>(allocated_bytes(snapshot_dir(snapshot1))));
  EXPECT_GT(record1.at("act_set_storage_size").get_int64(), 0);
  commit(first);

  // A mark in an area of disk b that does not change: a run that applies
  // only the changed areas leaves it where it is.
  std::string const merged_b = filesystem_dir(merge_id) + "/" + std::to_string(disks_[1].key);
  // Byte 200704. The change made to disk b below starts at byte 1052673, well clear of the 512
  // bytes marked here.
  uint64_t const mark_at = 3 * 65536 + 4096;
  // The mark goes into the merged file and not into the machine's disk. Nothing tells the next run
  // that the filesystem was touched, so it does not roll back and the mark can survive.
  write_pattern(merged_b, mark_at, 512, 203);
  std::string const mark = read_file(merged_b).substr(mark_at, 512);

  change_disks();
  Backup_Run const second = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(second.succeeded()) << json_spirit::write_string(Value(second.result));
  const Object &record2 = second.catalog();
  std::string const snapshot2 = member(record2, "snapshot_id");
  EXPECT_EQ(member(record2, "merge_backup_id"), merge_id);
  EXPECT_FALSE(snapshot2.empty());
  EXPECT_NE(snapshot2, snapshot1);
  std::vector<std::string> at_second = disk_bytes();
  // Shows that both disks really changed; otherwise the comparisons after the second run would say
  // nothing about applying changes.
  EXPECT_NE(at_second[0], at_first[0]);
  EXPECT_NE(at_second[1], at_first[1]);
  // Only the changed areas were applied: the mark is still there.
  EXPECT_TRUE(read_file(merged_b).substr(mark_at, 512) == mark);
  // The machine's disk never had the mark, so it is added to the expected bytes before they are
  // compared with the merged file.
  at_second[1].replace(mark_at, 512, mark);
  expect_disks_in(filesystem_dir(merge_id), at_second, "filesystem after run 2");
  expect_disks_in(snapshot_dir(snapshot2), at_second, "snapshot of run 2");
  // The first snapshot must show neither the second run's changes nor the mark, which was written
  // after it was taken.
  expect_disks_in(snapshot_dir(snapshot1), at_first, "snapshot of run 1 after run 2");
  EXPECT_EQ(record2.at("act_set_storage_size").get_int64(), static_cast<int64_t>(allocated_bytes(snapshot_dir(snapshot2))));
}

// The snapshot is taken once the changes are in the merged files, so a refusal at that step leaves
// a filesystem that is already changed and has to be rolled back.
TEST_F(Merge_Backup_Test, a_failed_snapshot_step_rolls_the_filesystem_back_to_the_last_run)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  // Read before change_disks(), because these bytes are the state the rollback must bring back.
  std::vector<std::string> const at_first = disk_bytes();
  commit(first);

  change_disks();
  ASSERT_TRUE(server_->set_fault(SNAPSHOT_FAULT, 500, "{\"error\":{\"message\":\"no room for a snapshot\"}}"));
  Backup_Run const failed = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_TRUE(failed.result.at("retry").get_bool());
  ASSERT_TRUE(filesystem_exists(merge_id));
  expect_disks_in(filesystem_dir(merge_id), at_first, "filesystem after the failed run");

  // The set goes on from the last good run as if the failed one never was.
  ASSERT_TRUE(server_->set_fault(SNAPSHOT_FAULT, 0, ""));
  // The failed run was never committed, so the base is still the first run. The changes made
  // before the failure are found again and applied now.
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(next.succeeded()) << json_spirit::write_string(Value(next.result));
  EXPECT_EQ(member(next.catalog(), "merge_backup_id"), merge_id);
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the next run");
}

TEST_F(Merge_Backup_Test, a_first_run_that_fails_removes_the_filesystem_it_made)
{
  // A failed run returns no id, so the filesystem it made can only be noticed by comparing the
  // names before and after. This also holds when the pool already has other filesystems.
  std::set<std::string> const before = filesystem_names();
  ASSERT_TRUE(server_->set_fault(SNAPSHOT_FAULT, 500, "{\"error\":{\"message\":\"no room for a snapshot\"}}"));
  Backup_Run const failed = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(filesystem_names(), before);

  // Nothing of the run is left: the next run starts the set afresh.
  ASSERT_TRUE(server_->set_fault(SNAPSHOT_FAULT, 0, ""));
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(next.succeeded()) << json_spirit::write_string(Value(next.result));
  std::string const merge_id = member(next.catalog(), "merge_backup_id");
  // The new id must be absent from the earlier names and present in the later ones: the set got a
  // filesystem of its own and did not take over an existing one.
  EXPECT_EQ(before.count(merge_id), 0u);
  EXPECT_EQ(filesystem_names().count(merge_id), 1u);
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem of the new set");
}

TEST_F(Merge_Backup_Test, a_mount_left_by_an_unfinished_run_is_rolled_back_before_the_next)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  commit(first);

  // A run that died while writing: the filesystem is still mounted and
  // holds a half-written file.
  std::string const base = "/q4/r/v2/pools/" + std::string(backup_test::POOL) + "/filesystems/" + merge_id;
  // The open mount is the sign of an unfinished run, and it is what makes the next run roll back
  // before it writes.
  ASSERT_EQ(200, server_->request("POST", base + "/mount", nullptr, nullptr));
  // No copy of a disk would ever remove this file, so its absence later proves a real rollback.
  std::ofstream(filesystem_dir(merge_id) + "/stray") << "half written";
  // Bytes 4096 to 4195 of disk a are outside what change_disks() touches. Applying only the
  // changes would leave this damage in place.
  write_pattern(filesystem_dir(merge_id) + "/" + std::to_string(disks_[0].key), 4096, 100, 301);

  change_disks();
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(next.succeeded()) << json_spirit::write_string(Value(next.result));
  EXPECT_FALSE(std::filesystem::exists(filesystem_dir(merge_id) + "/stray"));
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the next run");
}

TEST_F(Merge_Backup_Test, a_run_that_cannot_read_its_base_version_never_deletes_the_set_it_found)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  std::vector<std::string> const at_first = disk_bytes();
  commit(first);

  // The catalogue answers with a base record whose attributes are missing:
  // the run starts the set over in the filesystem the record names.
  Object filter;
  filter["instance_uuid"] = instance_uuid_;
  filter["resource_uuid"] = resource_uuid_;
  filter["pool_uuid"] = backup_test::POOL;
  filter["backup_type"] = "merge";
  Value const body(filter);
  Value rows;
  // The true answer has to be fetched before the fault is set, as both use the same path.
  ASSERT_EQ(200, server_->request("POST", BASE_VIEW, &body, &rows));
  ASSERT_EQ(rows.type(), json_spirit::array_type);
  ASSERT_FALSE(rows.get_array().empty());
  // Only the attributes go; the record still names its filesystem, so the run works in one that it
  // did not make.
  rows.get_array()[0].get_obj().erase("extended_attrs");
  ASSERT_TRUE(server_->set_fault(BASE_VIEW, 200, json_spirit::write_string(rows)));

  change_disks();
  // Failing at the snapshot makes the run clean up after starting the set over. A filesystem the
  // run made itself would be deleted at this point; one it found has to be rolled back and kept.
  ASSERT_TRUE(server_->set_fault(SNAPSHOT_FAULT, 500, "{\"error\":{\"message\":\"no room for a snapshot\"}}"));
  Backup_Run const failed = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  EXPECT_FALSE(failed.succeeded());
  ASSERT_TRUE(filesystem_exists(merge_id));
  expect_disks_in(filesystem_dir(merge_id), at_first, "filesystem after the failed run");
}

TEST_F(Merge_Backup_Test, a_disk_without_changes_keeps_its_merged_data_and_the_run_succeeds)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  commit(first);

  // Only disk a changes: disk b has no changed area at all.
  write_pattern(disks_[0].flat, 4 * 65536 + 77, 5000, 211);
  Backup_Run const second = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(second.succeeded()) << json_spirit::write_string(Value(second.result));
  std::string const snapshot2 = member(second.catalog(), "snapshot_id");
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the run");
  expect_disks_in(snapshot_dir(snapshot2), disk_bytes(), "snapshot of the run");
}

TEST_F(Merge_Backup_Test, a_first_merge_of_a_blank_disk_stores_it_as_zeros_of_its_size)
{
  // Disk b holds nothing, and its size is a whole number of the chunks
  // whose allocation is asked: no area at all to copy.
  ASSERT_EQ(0, ::truncate(disks_[1].flat.c_str(), 0));
  ASSERT_EQ(0, ::truncate(disks_[1].flat.c_str(), static_cast<off_t>(disks_[1].size)));
  Object options;
  options["sectors_per_chunk"] = 2;
  // Two sectors of 512 bytes make a chunk of 1024. A size with a remainder would break the premise
  // that nothing is left to copy.
  ASSERT_EQ(0u, disks_[1].size % 1024);
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE, options);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the first run");
  // Confirms that the comparison above was made against a disk of full length holding only zeros,
  // and not against a shortened or empty file.
  EXPECT_TRUE(read_file(disks_[1].flat) == std::string(disks_[1].size, '\0'));
}

TEST_F(Merge_Backup_Test, a_failed_part_keeps_the_merged_files_and_the_next_run_rolls_back_what_was_left)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  commit(first);

  // A part cannot read its disk and the rollback after it is refused: the
  // run leaves the filesystem as it wrote it.
  change_disks();
  // The two faults work together: the failed read ends the run, and the refused rollback keeps it
  // from cleaning up. Both are removed before the next run, which needs reads and rollback to
  // work.
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.fail = Read:1"}));
  ASSERT_TRUE(server_->set_fault(ROLLBACK_FAULT, 500, REFUSED));
  Backup_Run const failed = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(stand_in_->set_knobs({}));
  ASSERT_TRUE(server_->set_fault(ROLLBACK_FAULT, 0, ""));
  EXPECT_FALSE(failed.succeeded());
  // Only the presence of the files is checked, since their content after a broken copy depends on
  // how far each part got.
  for (const Test_Disk &disk : disks_)
    EXPECT_TRUE(std::filesystem::exists(filesystem_dir(merge_id) + "/" + std::to_string(disk.key))) << disk.name;

  // What such a run may leave: a part applied half way, in an area that
  // does not change again.
  write_pattern(filesystem_dir(merge_id) + "/" + std::to_string(disks_[1].key), 3 * 65536 + 4096, 512, 212);
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(next.succeeded()) << json_spirit::write_string(Value(next.result));
  std::string const snapshot = member(next.catalog(), "snapshot_id");
  expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the next run");
  expect_disks_in(snapshot_dir(snapshot), disk_bytes(), "snapshot of the next run");
  // A marker file inside the snapshot would come back with every later rollback to it.
  EXPECT_FALSE(std::filesystem::exists(snapshot_dir(snapshot) + "/.rollback_needed"));
}

// Both cases force a whole copy into files that already hold data. An area the disk has freed is
// not among its allocated data, so the copy must clear it in the merged file itself or the old
// bytes would remain.
TEST_F(Merge_Backup_Test, a_full_copy_into_the_merged_files_leaves_nothing_the_disk_freed)
{
  struct Case
  {
    const char *why;
    bool tracking_off;
  };
  for (const Case &c : {Case{"change tracking off", true}, Case{"a base of an older format", false}})
  {
    SCOPED_TRACE(c.why);
    // A new resource id for each case keeps it from finding the set of the case before, so its
    // first run starts a new filesystem.
    resource_uuid_ += "_";
    Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
    ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
    std::string const merge_id = member(first.catalog(), "merge_backup_id");
    commit(first);

    // Data written and data freed (a whole tracking block of disk a).
    change_disks();
    Object options;
    if (c.tracking_off)
    {
      ASSERT_TRUE(ws_->disable_cbt(vm_uuid_.c_str()));
      options["enable_cbt"] = false;
    }
    else
    {
      Value rows = base_rows();
      // The record stays whole apart from the version, so the run still learns which filesystem to
      // use but does not apply changes on top of it.
      rows.get_array()[0].get_obj()["extended_attrs"].get_obj()["version"] = 1;
      ASSERT_TRUE(server_->set_fault(BASE_VIEW, 200, json_spirit::write_string(rows)));
    }
    Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_MERGE, options);
    // The fault and the tracking are put back for both cases before the run is checked, so a
    // failing ASSERT cannot skip it. Whichever was not altered is simply set to what it already
    // was.
    ASSERT_TRUE(server_->set_fault(BASE_VIEW, 0, ""));
    ASSERT_TRUE(ws_->enable_cbt(vm_uuid_.c_str()));
    ASSERT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
    // The same filesystem is used again. With a new one the freed area would be empty anyway and
    // the comparisons below would prove nothing.
    EXPECT_EQ(member(full.catalog(), "merge_backup_id"), merge_id);
    // On disk a this includes the 131072 bytes at 2 MiB that change_disks() freed: the first run
    // stored data there, and they must now read as zeros.
    expect_disks_in(filesystem_dir(merge_id), disk_bytes(), "filesystem after the full copy");
    expect_disks_in(snapshot_dir(member(full.catalog(), "snapshot_id")), disk_bytes(), "snapshot of the full copy");
  }
}

TEST_F(Merge_Backup_Test, a_base_record_that_fails_its_check_never_deletes_the_filesystem_of_committed_sets)
{
  Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
  std::string const merge_id = member(first.catalog(), "merge_backup_id");
  std::string const snapshot1 = member(first.catalog(), "snapshot_id");
  std::vector<std::string> const at_first = disk_bytes();
  commit(first);

  Value rows = base_rows();
  // A string in place of the list makes the record fail its check. Where only the attributes were
  // missing, the run went on in the named filesystem; here it has to leave that one alone and
  // still succeed.
  rows.get_array()[0].get_obj()["pieces"] = "not a list";
  ASSERT_TRUE(server_->set_fault(BASE_VIEW, 200, json_spirit::write_string(rows)));
  change_disks();
  Backup_Run const next = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
  ASSERT_TRUE(server_->set_fault(BASE_VIEW, 0, ""));
  ASSERT_TRUE(next.succeeded()) << json_spirit::write_string(Value(next.result));

  // The committed set's filesystem is as its snapshot left it; the new set
  // lives in a filesystem of its own.
  EXPECT_EQ(filesystem_snapshots(merge_id), std::vector<std::string>{snapshot1});
  expect_disks_in(filesystem_dir(merge_id), at_first, "filesystem of the committed set");
  std::string const new_id = member(next.catalog(), "merge_backup_id");
  EXPECT_NE(new_id, merge_id);
  expect_disks_in(filesystem_dir(new_id), disk_bytes(), "filesystem of the new set");
}

TEST_F(Merge_Backup_Test, a_run_failing_at_its_catalogue_step_removes_its_snapshot)
{
  struct Case
  {
    const char *why;
    bool first_merge;
  };
  for (const Case &c : {Case{"a first merge", true}, Case{"a later merge", false}})
  {
    SCOPED_TRACE(c.why);
    resource_uuid_ += "_";
    // These stay empty for a first merge, which has no earlier state to compare with; the checks
    // that use them are skipped in that case.
    std::string merge_id, snapshot1;
    std::vector<std::string> at_first;
    if (!c.first_merge)
    {
      Backup_Run const first = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
      ASSERT_TRUE(first.succeeded()) << json_spirit::write_string(Value(first.result));
      merge_id = member(first.catalog(), "merge_backup_id");
      snapshot1 = member(first.catalog(), "snapshot_id");
      at_first = disk_bytes();
      commit(first);
      change_disks();
    }
    // Taken after the good run of the second case, so its snapshot and filesystem count as already
    // there.
    size_t const snapshots_before = pool_snapshot_count();
    std::set<std::string> const filesystems_before = filesystem_names();
    // The size can be read only once the snapshot exists, so the run fails with its snapshot
    // already made and has to remove it again.
    ASSERT_TRUE(server_->set_fault(SNAPSHOT_SIZE_FAULT, 500, REFUSED));
    Backup_Run const failed = run_backup(JOB_DEFINITION_SUBTYPE_MERGE);
    ASSERT_TRUE(server_->set_fault(SNAPSHOT_SIZE_FAULT, 0, ""));
    EXPECT_FALSE(failed.succeeded());
    EXPECT_EQ(pool_snapshot_count(), snapshots_before);
    // For a first merge this means that the new filesystem is gone; for a later one, that the
    // existing filesystem was kept.
    EXPECT_EQ(filesystem_names(), filesystems_before);
    if (!c.first_merge)
    {
      // The pool's count would also match if the old snapshot had been removed and the new one
      // kept; the id rules that out.
      EXPECT_EQ(filesystem_snapshots(merge_id), std::vector<std::string>{snapshot1});
      expect_disks_in(filesystem_dir(merge_id), at_first, "filesystem after the failed run");
    }
  }
}
