// Two jobs that write into the disks of one machine, started on one agent
// host while the first is writing: a disk restore beside a disk restore, and
// a disk restore beside a quick rollback. Each job is its own agent program
// (one component, as two jobs of one host) with the real restore servant,
// against the simulator and the backup server stand-in. The second must not
// write alongside the first: it waits, says for whom, and runs after it.
// In the end change tracking is on again (read from the simulator) and every
// disk holds exactly the second job's restore point, compared with the
// source disk files as they were at that backup; or the first job's, when
// the second job's servant is killed while it writes.

#include "backup_servant_fixture.h"

#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/test_files.h"
#include "support/vddk_stand_in.h"
#include "support/vm_restore_definition.h"
#include "support/wait_until.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using backup_test::Backup_Run;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

namespace
{
  // A servant stopped in the middle of a write, so that the job that runs it
  // is still at work whatever the speed of the other job's start; it goes
  // on when this ends.
  struct Paused_Writer
  {
    pid_t pid = 0;
    explicit Paused_Writer(pid_t writer) : pid(writer)
    {
      if (pid > 0 && ::kill(pid, SIGSTOP) != 0)
        pid = 0;
    }
    ~Paused_Writer() { resume(); }
    void resume()
    {
      if (pid > 0)
        ::kill(pid, SIGCONT);
      pid = 0;
    }
  };

  pid_t pid_in(const std::string &marker)
  {
    return static_cast<pid_t>(std::atol(read_file(marker).c_str()));
  }

}

class In_Place_Pair : public Backup_Servant_Test
{
protected:
  // A committed full backup of the machine as it is now; its set uuid.
  std::string backup_now()
  {
    Backup_Run const full = run_backup(JOB_DEFINITION_SUBTYPE_FULL);
    EXPECT_TRUE(full.succeeded()) << json_spirit::write_string(Value(full.result));
    if (!full.succeeded())
      return std::string();
    commit_whole(full);
    return full.catalog().at("uuid").get_str();
  }

  // A restore of the set into the machine's own disks: a disk restore (23)
  // or a quick rollback (27).
  Object in_place_definition(const std::string &credentials, const std::string &set_uuid, int subtype) const
  {
    VM_Info source;
    ws_->get_vm_info(instance_uuid_.c_str(), source);
    Array disks;
    for (const backup_test::Test_Disk &disk : disks_)
      disks.push_back(
        Object{{"uuid", disk.disk_uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", disk.name}});
    Object definition = vm_restore_definition(credentials, resource_uuid_, backup_test::POOL, set_uuid, source.vm_name);
    definition["subtype"] = subtype;
    definition["options"].get_obj().erase("duplicate_vm");
    definition["options"].get_obj().erase("original_restore");
    Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
    entry["target_vm_uuid"] = instance_uuid_;
    entry["disks"] = disks;
    return definition;
  }

  // Two restore points of different bytes, the second after the first;
  // the machine then moves on.
  struct Points
  {
    std::string first_set, second_set;
    std::vector<std::string> first_bytes, second_bytes;
  };
  Points two_points(unsigned seed)
  {
    Points points;
    change_blocks(seed);
    points.first_set = backup_now();
    points.first_bytes = disk_bytes();
    change_blocks(seed + 100);
    points.second_set = backup_now();
    points.second_bytes = disk_bytes();
    change_blocks(seed + 200);
    return points;
  }

  std::string add_credentials()
  {
    VMware_Login const endpoint = login();
    return server_->add_resource(uuid_string(), endpoint.host, endpoint.port, endpoint.username, endpoint.password,
                                 endpoint.ssl);
  }

  // Waits until the job's output says that it waits for the job uid; false
  // when it starts its servant or ends first.
  static bool told_to_wait(const std::string &output, const std::string &instance_uuid, const std::string &uid)
  {
    bool told = false;
    wait_until([&] {
      std::string const text = read_file(output);
      told = text.find(instance_uuid) != std::string::npos && text.find("is in use by") != std::string::npos &&
             text.find(uid) != std::string::npos;
      return told || text.find("Started servant") != std::string::npos ||
             text.find("VMs succeeded; job") != std::string::npos;
    });
    return told;
  }

  // A job of this test's agent host (one component for all of them), its
  // output to a file of its own.
  std::unique_ptr<Agent_Job_Run> agent(const std::string &output)
  {
    auto run = std::make_unique<Agent_Job_Run>(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY,
                                               "pair" + std::to_string(::getpid()));
    run->serve_restores(SERVANT_HOST_PROGRAM);
    run->output_to(output);
    return run;
  }
};

TEST_F(In_Place_Pair, a_second_in_place_job_waits_for_the_first_and_leaves_its_restore_point_with_tracking_on)
{
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());

  struct Case
  {
    const char *name;
    int first;
    int second;
  };
  // The rollback first: a disk restore ends the change ids a rollback asks
  // from, and each case backs the machine up anew.
  const Case cases[] = {{"a disk restore while a quick rollback writes", JOB_DEFINITION_SUBTYPE_VM_ROLLBACK,
                         JOB_DEFINITION_SUBTYPE_DISK},
                        {"a disk restore while a disk restore writes", JOB_DEFINITION_SUBTYPE_DISK,
                         JOB_DEFINITION_SUBTYPE_DISK}};
  int number = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const tag = std::to_string(++number);
    Points const points = two_points(1000 + 20 * number);
    ASSERT_FALSE(points.first_set.empty() || points.second_set.empty());
    ASSERT_NE(points.first_bytes, points.second_bytes);
    ASSERT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str())) << "the backups leave change tracking on";

    // The first job's writes are slowed, and its first one names its
    // servant: the second starts while the first writes.
    std::string const marker = work_dir_ + "/pair-writer-" + tag;
    fs::remove(marker);
    ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 100", "kestrum.writeMarker = " + marker}));
    Object const first_definition = in_place_definition(credentials, points.first_set, c.first);
    Object const second_definition = in_place_definition(credentials, points.second_set, c.second);
    std::string const first_output = work_dir_ + "/pair-first-" + tag + ".out";
    std::string const second_output = work_dir_ + "/pair-second-" + tag + ".out";
    std::unique_ptr<Agent_Job_Run> const first_job = agent(first_output);
    std::unique_ptr<Agent_Job_Run> const second_job = agent(second_output);
    pid_t const first = first_job->start(first_definition);
    ASSERT_GT(first, 0);
    bool const writing = wait_until([&] { return pid_in(marker) > 0; });
    Paused_Writer paused(pid_in(marker));
    pid_t const second = second_job->start(second_definition);
    ASSERT_GT(second, 0);

    // The second tells that it waits, naming the machine and the first job
    // (a second that ran alongside ends without a word).
    std::string const first_uid = first_definition.at("uid").get_str();
    bool const told = told_to_wait(second_output, instance_uuid_, first_uid);
    stand_in_->set_knobs({});
    paused.resume();
    std::string first_text, second_text;
    int const first_code = first_job->wait(first, first_text);
    int const second_code = second_job->wait(second, second_text);
    EXPECT_TRUE(writing) << "the first job never wrote:\n" << first_text;
    EXPECT_TRUE(told) << "the second job did not say it waits for " << first_uid << ":\n" << second_text;
    EXPECT_EQ(first_code, 0) << first_text;
    EXPECT_EQ(second_code, 0) << second_text;

    // Read from the simulator: else every later backup would be full.
    EXPECT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str())) << first_text << "\n" << second_text;
    std::vector<std::string> const after = disk_bytes();
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(after[i] == points.second_bytes[i]) << disks_[i].name << " is not the second job's restore point";
    EXPECT_TRUE(product_snapshots().empty());
  }
}

// The second job's servant is killed while it writes, after it waited for
// the first: its job switches tracking on again, as it was when that servant
// began (not off, as it was while the first job wrote), and the disks hold
// the first job's restore point again.
TEST_F(In_Place_Pair, a_second_disk_restore_killed_after_it_waited_leaves_tracking_on_and_the_first_point)
{
  std::string const credentials = add_credentials();
  ASSERT_FALSE(credentials.empty());
  Points const points = two_points(1500);
  ASSERT_FALSE(points.first_set.empty() || points.second_set.empty());
  ASSERT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str()));

  std::string const first_marker = work_dir_ + "/killed-first-writer";
  std::string const second_marker = work_dir_ + "/killed-second-writer";
  fs::remove(first_marker);
  fs::remove(second_marker);
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 100", "kestrum.writeMarker = " + first_marker}));
  Object const first_definition = in_place_definition(credentials, points.first_set, JOB_DEFINITION_SUBTYPE_DISK);
  Object const second_definition = in_place_definition(credentials, points.second_set, JOB_DEFINITION_SUBTYPE_DISK);
  std::string const first_output = work_dir_ + "/killed-first.out";
  std::string const second_output = work_dir_ + "/killed-second.out";
  std::unique_ptr<Agent_Job_Run> const first_job = agent(first_output);
  std::unique_ptr<Agent_Job_Run> const second_job = agent(second_output);
  pid_t const first = first_job->start(first_definition);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_until([&] { return pid_in(first_marker) > 0; }));
  Paused_Writer paused(pid_in(first_marker));
  pid_t const second = second_job->start(second_definition);
  ASSERT_GT(second, 0);
  bool const told = told_to_wait(second_output, instance_uuid_, first_definition.at("uid").get_str());
  // Read by the second job's servant when it starts, after the first's.
  ASSERT_TRUE(stand_in_->set_knobs({"kestrum.writeDelayMs = 200", "kestrum.writeMarker = " + second_marker}));
  paused.resume();
  pid_t writer = 0;
  wait_until([&] { return (writer = pid_in(second_marker)) > 0; });
  if (writer > 0)
  {
    // A few slowed writes land before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(::kill(writer, SIGKILL), 0);
  }
  std::string first_text, second_text;
  int const first_code = first_job->wait(first, first_text);
  int const second_code = second_job->wait(second, second_text);
  stand_in_->set_knobs({});
  EXPECT_TRUE(told) << second_text;
  ASSERT_GT(writer, 0) << "the second job's servant never wrote:\n" << second_text;
  EXPECT_EQ(first_code, 0) << first_text;
  EXPECT_NE(second_code, 0) << second_text;

  EXPECT_TRUE(ws_->is_cbt_enabled(instance_uuid_.c_str())) << "change tracking is on again\n" << second_text;
  std::vector<std::string> const after = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(after[i] == points.first_bytes[i]) << disks_[i].name << " is not the first job's restore point";
  EXPECT_TRUE(product_snapshots().empty()) << second_text;
}
