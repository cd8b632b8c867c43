/*
 * Checks how a VMware_SCSI_Pool_Manager makes a mounted filesystem out of a pool's snapshot and
 * gives it back, against a backup server process that the whole suite shares. The two snapshots of
 * a test's pool hold different text in disk.img, so reading the file at the mount point tells
 * which snapshot is mounted. The tests compare the manager's own state with the server's list of
 * filesystems. Failures come from faults set on the server's request paths, which are lifted again
 * before the steps that need those requests to work.
 */
#include "vmware/common/vmware_scsi_pool_manager.h"

#include "support/backup_server_process.h"
#include "support/log_capture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // A pool on the server holding one file, with two snapshots of it taken
  // at different contents.
  class SCSI_Pool : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process();
      ASSERT_TRUE(server_->start()) << server_->last_error();
    }
    static void TearDownTestSuite()
    {
      delete server_;
      server_ = nullptr;
    }

    void SetUp() override
    {
      // The server outlives each test, so the pool carries the running test's name: the filesystem
      // counts then see nothing of other tests.
      pool_ = std::string("pool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      Object body;
      body["uuid"] = Value(pool_);
      Value const value(body);
      Value answer;
      ASSERT_EQ(server_->request("POST", "/q4/r/v2/pools", &value, &answer), 201);
      std::string const data_dir = answer.get_obj().at("data_dir").get_str();
      // The temporary stream closes at the end of the statement, so the text is in the file before
      // the snapshot is requested.
      std::ofstream(data_dir + "/disk.img") << "first";
      snap1_ = snapshot();
      std::ofstream(data_dir + "/disk.img") << "second";
      snap2_ = snapshot();
      // Other tests cut, extend or imitate this id, taking 32 characters as the right length.
      ASSERT_EQ(snap1_.size(), 32u);
    }

    std::string snapshot()
    {
      Value answer;
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
      // in a function that returns one.
      EXPECT_EQ(server_->request("POST", "/q4/r/v2/pools/" + pool_ + "/snapshots", nullptr, &answer), 201);
      return answer.type() == json_spirit::obj_type ? answer.get_obj().at("id").get_str() : std::string();
    }

    // The pool's filesystems as the server lists them: name -> mounted.
    std::vector<std::pair<std::string, bool>> filesystems()
    {
      Value answer;
      EXPECT_EQ(server_->request("GET", "/q4/r/v2/pools/" + pool_ + "/filesystems", nullptr, &answer), 200);
      std::vector<std::pair<std::string, bool>> out;
      for (const Value &row : answer.get_obj().at("rows").get_array())
        out.emplace_back(row.get_obj().at("name").get_str(), row.get_obj().at("mounted").get_bool());
      return out;
    }

    bool bind(VMware_SCSI_Pool_Manager &mgr) { return mgr.reset(server_->url(), server_->access_key(), pool_); }

    static Backup_Server_Process *server_;
    std::string pool_;
    std::string snap1_;
    std::string snap2_;
  };

  Backup_Server_Process *SCSI_Pool::server_ = nullptr;
}

TEST_F(SCSI_Pool, fresh_object_does_nothing)
{
  Log_Capture log;
  VMware_SCSI_Pool_Manager mgr;
  EXPECT_TRUE(mgr.umount_and_delete());
  EXPECT_FALSE(mgr.create_and_mount(snap1_));  // no pool yet
  // Having nothing to release and having no pool are both silent: neither call may log a line.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_FALSE(mgr.mounted());
}

TEST_F(SCSI_Pool, mount_read_switch_and_release)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  EXPECT_EQ(mgr.pool_id(), pool_);
  ASSERT_TRUE(mgr.create_and_mount(snap1_));
  EXPECT_TRUE(mgr.mounted());
  EXPECT_EQ(mgr.snapshot_id(), snap1_);
  EXPECT_EQ(mgr.filesystem().substr(0, 17), snap1_.substr(0, 16) + "_");
  // 32 characters in all: 16 from the snapshot's id, an underscore, then 8, 1 and 6 more.
  EXPECT_EQ(mgr.filesystem().size(), 16u + 1 + 8 + 1 + 6);
  EXPECT_EQ(read_file(mgr.mount_point() + "/disk.img"), "first");
  std::string const first_fs = mgr.filesystem();
  ASSERT_EQ(filesystems().size(), 1u);
  EXPECT_TRUE(filesystems()[0].second);

  // The same snapshot again: nothing new on the pool.
  Log_Capture quiet;
  EXPECT_TRUE(mgr.create_and_mount(snap1_));
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(mgr.filesystem(), first_fs);

  // Another snapshot: the first filesystem goes before the second comes.
  ASSERT_TRUE(mgr.create_and_mount(snap2_));
  EXPECT_EQ(read_file(mgr.mount_point() + "/disk.img"), "second");
  ASSERT_EQ(filesystems().size(), 1u);
  EXPECT_EQ(filesystems()[0].first, mgr.filesystem());

  // What is written into a mounted filesystem does not reach the snapshot.
  std::ofstream(mgr.mount_point() + "/disk.img") << "changed";
  ASSERT_TRUE(mgr.umount_and_delete());
  EXPECT_FALSE(mgr.mounted());
  EXPECT_EQ(mgr.snapshot_id(), "");
  EXPECT_EQ(mgr.filesystem(), "");
  EXPECT_TRUE(filesystems().empty());
  // The release deleted the filesystem that was written to, so this one is made anew from the
  // snapshot and must read "second", not "changed".
  ASSERT_TRUE(mgr.create_and_mount(snap2_));
  EXPECT_EQ(read_file(mgr.mount_point() + "/disk.img"), "second");
  EXPECT_TRUE(mgr.umount_and_delete());
}

TEST_F(SCSI_Pool, snapshot_ids_of_the_wrong_length)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  ASSERT_TRUE(mgr.create_and_mount(snap1_));
  // Lengths 31, 33 and 0. The first pass starts with snap1_ mounted, so it also shows that a
  // refused id still releases the earlier mount.
  for (const std::string &id : {snap2_.substr(0, 31), snap2_ + "0", std::string()})
  {
    Log_Capture log;
    EXPECT_FALSE(mgr.create_and_mount(id));
    EXPECT_FALSE(log.contains(LM_ERROR, "Failed")) << log.dump();
    EXPECT_FALSE(mgr.mounted());
  }
  EXPECT_TRUE(filesystems().empty());
}

TEST_F(SCSI_Pool, reset_while_mounted_releases_first)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  ASSERT_TRUE(mgr.create_and_mount(snap1_));
  // Binding to the same pool again is no shortcut: the mounted filesystem is released all the
  // same.
  ASSERT_TRUE(bind(mgr));
  EXPECT_FALSE(mgr.mounted());
  EXPECT_TRUE(filesystems().empty());
}

TEST_F(SCSI_Pool, failed_unmount_keeps_the_binding_and_the_mount)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  ASSERT_TRUE(mgr.create_and_mount(snap1_));
  std::string const pattern = "/q4/r/v2/pools/" + pool_ + "/filesystems/*/umount";
  ASSERT_TRUE(server_->set_fault(pattern, 500, R"({"error":{"code":500,"message":"device busy"}})"));
  {
    Log_Capture log;
    // The reset has to release the mount first, so the failed unmount stops it before the pool
    // changes.
    EXPECT_FALSE(mgr.reset(server_->url(), server_->access_key(), "another-pool"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to umount filesystem " + mgr.filesystem())) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to reset image pool manager, umount error.")) << log.dump();
    EXPECT_TRUE(log.contains("device busy"));
    // Switching snapshots keeps the same order: while the old filesystem cannot be unmounted, no
    // new one is made.
    EXPECT_FALSE(mgr.create_and_mount(snap2_));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to mount, umount error."));
  }
  // The state still describes the real mount after both failures, which lets the release below
  // find it.
  EXPECT_TRUE(mgr.mounted());
  EXPECT_EQ(mgr.pool_id(), pool_);
  EXPECT_EQ(mgr.snapshot_id(), snap1_);
  // A status of 0 lifts the fault.
  ASSERT_TRUE(server_->set_fault(pattern, 0, ""));
  EXPECT_TRUE(mgr.umount_and_delete());
  EXPECT_TRUE(filesystems().empty());
}

// A filesystem that could not be mounted is given back to the pool at once.
TEST_F(SCSI_Pool, failed_mount_leaves_nothing_on_the_pool)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  // The filesystem's name is made only during the call, so a star matches it beforehand. Only
  // mount requests fail; the delete that cleans up goes through.
  std::string const pattern = "/q4/r/v2/pools/" + pool_ + "/filesystems/*/mount";
  ASSERT_TRUE(server_->set_fault(pattern, 500, R"({"error":{"code":500,"message":"no device"}})"));
  Log_Capture log;
  EXPECT_FALSE(mgr.create_and_mount(snap1_));
  ASSERT_TRUE(server_->set_fault(pattern, 0, ""));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to mount filesystem ")) << log.dump();
  EXPECT_FALSE(mgr.mounted());
  EXPECT_EQ(mgr.filesystem(), "");
  EXPECT_TRUE(filesystems().empty());
}

// A failed delete keeps the name, and the next mount tries it again.
TEST_F(SCSI_Pool, failed_delete_is_tried_again)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  ASSERT_TRUE(mgr.create_and_mount(snap1_));
  // The path ends at the filesystem's name, so the unmount below it still works and just the
  // delete fails.
  std::string const path = "/q4/r/v2/pools/" + pool_ + "/filesystems/" + mgr.filesystem();
  ASSERT_TRUE(server_->set_fault(path, 500, R"({"error":{"code":500,"message":"busy"}})"));
  std::string const leftover = mgr.filesystem();
  {
    Log_Capture log;
    EXPECT_FALSE(mgr.umount_and_delete());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to delete filesystem " + leftover)) << log.dump();
  }
  // Half released: no longer mounted, but the name is kept because the filesystem is still on the
  // pool.
  EXPECT_FALSE(mgr.mounted());
  EXPECT_EQ(mgr.filesystem(), leftover);
  ASSERT_TRUE(server_->set_fault(path, 0, ""));
  ASSERT_TRUE(mgr.create_and_mount(snap2_));
  std::vector<std::pair<std::string, bool>> const left = filesystems();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, mgr.filesystem());
  EXPECT_TRUE(mgr.umount_and_delete());
}

TEST_F(SCSI_Pool, unknown_snapshot)
{
  VMware_SCSI_Pool_Manager mgr;
  ASSERT_TRUE(bind(mgr));
  Log_Capture log;
  // The right length, so the id passes the length check and it is the server that turns it down.
  std::string const unknown(32, 'f');
  EXPECT_FALSE(mgr.create_and_mount(unknown));
  EXPECT_TRUE(log.contains(LM_ERROR, "from snapshot " + unknown)) << log.dump();
  EXPECT_TRUE(log.contains("No such snapshot"));
  EXPECT_EQ(mgr.filesystem(), "");
}

// Mounts of one snapshot started in the same second make the same name: each
// still gets a filesystem of its own.
TEST_F(SCSI_Pool, mounts_of_one_snapshot_started_together_get_filesystems_of_their_own)
{
  const int MANAGERS = 4;
  std::vector<std::unique_ptr<VMware_SCSI_Pool_Manager>> mgrs;
  for (int i = 0; i < MANAGERS; ++i)
  {
    mgrs.emplace_back(new VMware_SCSI_Pool_Manager());
    ASSERT_TRUE(bind(*mgrs.back()));
  }
  // Ints and not bools: std::vector<bool> packs its elements into shared words, and threads
  // writing neighbouring ones would race.
  std::vector<int> mounted(MANAGERS, 0);
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while the threads run; the vectors captured
  // by reference outlive the joins.
  for (int i = 0; i < MANAGERS; ++i)
    threads.emplace_back([&, i] { mounted[i] = mgrs[i]->create_and_mount(snap1_) ? 1 : 0; });
  for (std::thread &t : threads)
    t.join();
  // Sets drop duplicates, so a size of 4 below means four different names and mount points.
  std::set<std::string> names, points;
  for (int i = 0; i < MANAGERS; ++i)
  {
    EXPECT_EQ(mounted[i], 1) << i;
    names.insert(mgrs[i]->filesystem());
    points.insert(mgrs[i]->mount_point());
    EXPECT_EQ(read_file(mgrs[i]->mount_point() + "/disk.img"), "first");
    // The first 17 characters are the same for all four, so the names can differ only after them.
    EXPECT_EQ(mgrs[i]->filesystem().substr(0, 17), snap1_.substr(0, 16) + "_");
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(MANAGERS));
  EXPECT_EQ(points.size(), static_cast<size_t>(MANAGERS));
  EXPECT_EQ(filesystems().size(), static_cast<size_t>(MANAGERS));
  // Each manager deletes its own filesystem only, so the list is empty once all four have
  // released.
  for (auto &mgr : mgrs)
    EXPECT_TRUE(mgr->umount_and_delete());
  EXPECT_TRUE(filesystems().empty());
}
