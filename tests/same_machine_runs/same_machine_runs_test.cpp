// Backup runs of one machine that overlap, as two jobs of one machine (or a
// run right after a short one) make them: started in the same second, one of
// them failing while the other commits, and a third run whose clean-up of
// leftover snapshots meets them. Each run is the real backup servant against
// the simulator and the backup server stand-in; the VDDK stand-in's read gate
// holds a run after its snapshot and its image names are made, before it
// copies. The committed sets are restored by the agent program with the real
// restore servant, and the new machines' disks are compared with the source
// disks' files; so is a set stored under the names images had before runs
// had ids.

#include "backup_servant_fixture.h"

#include "vmware/common/progress_info.h"
#include "vmware/common/snapshot_hold.h"
#include "vmware/common/utils.h"

#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/path_conf.h"
#include "runtime/uuid_string.h"

#include "support/agent_job_run.h"
#include "support/vm_restore_definition.h"
#include "support/servant_host_run.h"
#include "support/servant_requests.h"
#include "support/test_files.h"
#include "support/vddk_stand_in.h"
#include "support/wait_until.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

using backup_test::Backup_Run;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

namespace
{
  const size_t TIME_STAMP_LENGTH = 15; // "%Y%m%d_%H%M%S"

  // The time stamp of a backup snapshot's name ("Kestrum3_" and the stamp).
  std::string stamp_of_snapshot(const std::string &name)
  {
    return name.size() >= 9 + TIME_STAMP_LENGTH ? name.substr(9, TIME_STAMP_LENGTH) : std::string();
  }

  // The time stamp of a full set's image name ("..._full_" and the stamp).
  std::string stamp_of_piece(const std::string &path)
  {
    size_t const at = path.rfind("_full_");
    return at == std::string::npos ? std::string() : path.substr(at + 6, TIME_STAMP_LENGTH);
  }

  std::vector<std::string> piece_paths(const Backup_Run &run)
  {
    std::vector<std::string> paths;
    Object::const_iterator pieces = run.catalog().find("pieces");
    if (pieces != run.catalog().end())
      for (const Value &piece : pieces->second.get_array())
        paths.push_back(piece.get_obj().at("path").get_str());
    return paths;
  }

  // Sleeps to just after the clock's next whole second, so that runs started
  // at once start within one second.
  void sleep_to_next_second()
  {
    using namespace std::chrono;
    system_clock::time_point const now = system_clock::now();
    std::this_thread::sleep_until(time_point_cast<seconds>(now) + seconds(1) + milliseconds(20));
  }

}

class Same_Machine_Runs : public Backup_Servant_Test
{
protected:
  void SetUp() override
  {
    Backup_Servant_Test::SetUp();
    if (HasFatalFailure())
      return;
    // vSphere refuses to switch change tracking while the machine has a
    // snapshot: on before the runs overlap, so that no run needs to.
    ASSERT_TRUE(ws_->enable_cbt(vm_uuid_.c_str()));
    gate_ = work_dir_ + "/gate-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    close_gates();
  }

  void TearDown() override
  {
    open_gates();
    Backup_Servant_Test::TearDown();
  }

  // Gates of the test: the job's name is their suffix.
  std::string gate_of(const std::string &job) const { return gate_ + "-" + job; }
  void open_gate(const std::string &job) { std::ofstream(gate_of(job)).put('\n'); }
  void open_gates()
  {
    for (const char *job : {"a", "b"})
      open_gate(job);
  }
  void close_gates()
  {
    for (const char *job : {"a", "b"})
    {
      fs::remove(gate_of(job));
      fs::remove(gate_of(job) + ".waiting");
    }
  }

  // A backup servant run of a job of its own (job names it) with the VDDK
  // knob lines given; its answer when it ends. Its log goes to
  // "<job>.log" in the work directory.
  std::future<Backup_Run> start_backup(const std::string &job, const std::vector<std::string> &knobs)
  {
    Servant_Job_Target target = job_target();
    target.def_id += "-" + job;
    VM_Mem_Map_Handle progress;
    EXPECT_EQ(0, progress.open(target.def_id.c_str(), vm_moid_.c_str(), true, true, 0750));
    Backup_Servant_Params params =
      backup_servant_params(*server_, backup_test::POOL, login(), target, JOB_DEFINITION_SUBTYPE_FULL);
    params.job_act_id = "act-" + job;
    params.options["read_buffer_size"] = 65536;
    params.host_uuid = "host-1";
    std::string const knob_file = work_dir_ + "/knobs-" + job;
    {
      std::ofstream out(knob_file);
      for (const std::string &line : knobs)
        out << line << "\n";
    }
    std::string const request =
      json_spirit::write_string(Value(json_rpc_request("vmware.backup", params.dump(), 1)));
    std::string const set_uuid = params.backup_set_uuid;
    std::string const conf = work_dir_ + "/svc.conf";
    std::string const log = log_of(job);
    return std::async(std::launch::async, [request, set_uuid, conf, knob_file, log] {
      std::string const answer =
        run_servant_host(SERVANT_HOST_PROGRAM, conf, request, {"KESTRUM_VDDK_KNOBS=" + knob_file, "VDDK_VERSION=8.0"}, log).answer;
      Backup_Run run;
      if (!servant_result(answer, run.result, run.error))
        run.error = "no answer: " + answer;
      run.set_uuid = set_uuid;
      return run;
    });
  }

  std::string log_of(const std::string &job) const { return work_dir_ + "/" + job + ".log"; }

  static std::string text_of(const Backup_Run &run)
  {
    return run.error + json_spirit::write_string(Value(run.result));
  }

  // Waits until the machine has count snapshots of the product; their names.
  std::vector<std::string> wait_for_snapshots(size_t count)
  {
    std::vector<std::string> names;
    wait_until([&] { return (names = product_snapshots()).size() >= count; });
    return names;
  }

  // Restores the set to a new machine beside the source through the agent
  // program; every disk of the new machine holds the bytes expected of the
  // source disk with its uuid. The new machine is removed afterwards.
  void expect_restored(const std::string &set_uuid, const std::vector<std::string> &expected)
  {
    SCOPED_TRACE("restore of set " + set_uuid);
    VMware_Login const endpoint = login();
    std::string const credentials = server_->add_resource(uuid_string(), endpoint.host, endpoint.port,
                                                          endpoint.username, endpoint.password, endpoint.ssl);
    ASSERT_FALSE(credentials.empty());
    VM_Info source;
    ASSERT_TRUE(ws_->get_vm_info(instance_uuid_.c_str(), source));
    Object const definition =
      vm_restore_definition(credentials, resource_uuid_, backup_test::POOL, set_uuid, source.vm_name);
    Agent_Job_Run agent(*server_, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, "same" + std::to_string(::getpid()));
    agent.serve_restores(SERVANT_HOST_PROGRAM);
    std::string output;
    EXPECT_EQ(agent.run(definition, output), 0) << output;
    ASSERT_FALSE(agent.timed_out());

    std::map<std::string, std::string> vms;
    ASSERT_TRUE(ws_->get_all_vms(source.folder_moid, vms));
    std::string new_moid;
    for (const auto &vm : vms)
      if (vm.first.rfind(source.vm_name + "_", 0) == 0)
        new_moid = vm.second;
    ASSERT_FALSE(new_moid.empty()) << output;
    expect_disks_of(new_moid, expected, output);
    EXPECT_TRUE(ws_->delete_vm(new_moid));
  }

  // Opens the gates as it goes, before the runs' futures wait for their
  // ends.
  struct Gate_Opener
  {
    Same_Machine_Runs &test;
    ~Gate_Opener() { test.open_gates(); }
  };

  std::string gate_;
};

TEST_F(Same_Machine_Runs, two_runs_of_one_second_hold_their_own_snapshots_and_both_sets_restore)
{
  std::vector<std::string> const source = disk_bytes();
  // The two runs must start in one second: a pair that did not is let go
  // and started again.
  Backup_Run first, second;
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    close_gates();
    sleep_to_next_second();
    std::future<Backup_Run> a = start_backup("a", {"kestrum.readGate = " + gate_of("a")});
    std::future<Backup_Run> b = start_backup("b", {"kestrum.readGate = " + gate_of("b")});
    Gate_Opener const opener{*this};
    // Both wait at their gates, their snapshots taken.
    std::vector<std::string> const snapshots = wait_for_snapshots(2);
    ASSERT_EQ(snapshots.size(), 2u);
    bool const one_second = stamp_of_snapshot(snapshots[0]) == stamp_of_snapshot(snapshots[1]);
    if (!one_second)
    {
      open_gates();
      EXPECT_TRUE(a.get().succeeded());
      EXPECT_TRUE(b.get().succeeded());
      ASSERT_LT(attempt, 2) << "no two runs started in one second";
      continue;
    }
    EXPECT_NE(snapshots[0], snapshots[1]) << "runs of one second take snapshots of one name";
    for (const std::string &name : snapshots)
      EXPECT_TRUE(Snapshot_Hold::is_held(instance_uuid_, name)) << name;

    // a ends first; b's snapshot stays held, and a third run's sweep of the
    // machine's leftover snapshots keeps it.
    open_gate("a");
    first = a.get();
    ASSERT_TRUE(first.succeeded()) << text_of(first);
    std::vector<std::string> const left = product_snapshots();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(Snapshot_Hold::is_held(instance_uuid_, left[0])) << left[0];
    Backup_Run const third = start_backup("c", {}).get();
    ASSERT_TRUE(third.succeeded()) << text_of(third);
    EXPECT_EQ(product_snapshots(), left);

    open_gate("b");
    second = b.get();
    ASSERT_TRUE(second.succeeded()) << text_of(second);
    EXPECT_TRUE(product_snapshots().empty());
    break;
  }

  std::vector<std::string> const a_pieces = piece_paths(first), b_pieces = piece_paths(second);
  ASSERT_FALSE(a_pieces.empty());
  ASSERT_FALSE(b_pieces.empty());
  EXPECT_EQ(stamp_of_piece(a_pieces[0]), stamp_of_piece(b_pieces[0]));
  std::set<std::string> all(a_pieces.begin(), a_pieces.end());
  all.insert(b_pieces.begin(), b_pieces.end());
  EXPECT_EQ(all.size(), a_pieces.size() + b_pieces.size()) << "the runs share image names";

  commit_whole(first);
  commit_whole(second);
  expect_restored(first.set_uuid, source);
  expect_restored(second.set_uuid, source);
}

TEST_F(Same_Machine_Runs, a_run_failing_beside_a_committed_run_of_its_second_removes_none_of_its_images)
{
  std::vector<std::string> const source = disk_bytes();
  Backup_Run good, failed;
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    close_gates();
    sleep_to_next_second();
    // b names its images and waits at its first read; once let go, every
    // read fails and so does the run.
    std::future<Backup_Run> b = start_backup("b", {"kestrum.readGate = " + gate_of("b"), "kestrum.fail = Read"});
    std::future<Backup_Run> a = start_backup("a", {});
    Gate_Opener const opener{*this};
    good = a.get();
    ASSERT_TRUE(good.succeeded()) << text_of(good);
    ASSERT_TRUE(wait_until([this] { return fs::exists(gate_of("b") + ".waiting"); }));
    std::vector<std::string> const snapshots = product_snapshots();
    ASSERT_EQ(snapshots.size(), 1u) << "only the waiting run's snapshot is left";
    ASSERT_FALSE(piece_paths(good).empty());
    bool const one_second = stamp_of_snapshot(snapshots[0]) == stamp_of_piece(piece_paths(good)[0]);
    if (one_second)
      commit_whole(good);
    open_gate("b");
    failed = b.get();
    EXPECT_FALSE(failed.succeeded()) << text_of(failed);
    if (one_second)
      break;
    ASSERT_LT(attempt, 2) << "no two runs started in one second";
  }
  EXPECT_TRUE(product_snapshots().empty());
  for (const std::string &piece : piece_paths(good))
    EXPECT_TRUE(fs::exists(piece_path(piece))) << piece << " of the committed set is gone";
  expect_restored(good.set_uuid, source);
}

TEST_F(Same_Machine_Runs, a_run_that_cannot_hold_its_snapshot_fails_without_taking_one)
{
  // A file where the holds' directory belongs: no hold can be made.
  std::string const holds = Path_Conf::expand("/var/opt/quorvan/kestrum3/$COMPONENT/vmware/snapshots");
  ASSERT_FALSE(holds.empty());
  fs::remove_all(holds);
  fs::create_directories(fs::path(holds).parent_path());
  std::ofstream(holds) << "not a directory\n";
  Backup_Run const run = start_backup("a", {}).get();
  fs::remove(holds);
  EXPECT_FALSE(run.succeeded()) << text_of(run);
  EXPECT_TRUE(run.result.count("catalog") == 0 || run.catalog().empty());
  EXPECT_TRUE(product_snapshots().empty());
  std::string const log = read_file(log_of("a"));
  EXPECT_NE(log.find("the run cannot hold it"), std::string::npos) << log;
}

TEST_F(Same_Machine_Runs, a_set_stored_under_names_without_a_run_id_still_restores)
{
  std::vector<std::string> const source = disk_bytes();
  Backup_Run run = start_backup("a", {}).get();
  ASSERT_TRUE(run.succeeded()) << text_of(run);
  // The names of sets stored before runs had ids: the time stamp, then the
  // compression suffix.
  for (Value &piece : run.result["catalog"].get_obj()["pieces"].get_array())
  {
    std::string const path = piece.get_obj()["path"].get_str();
    size_t const stamp_end = path.rfind("_full_") + 6 + TIME_STAMP_LENGTH;
    ASSERT_EQ(path.compare(stamp_end, 1, "_"), 0) << path;
    std::string const older = path.substr(0, stamp_end) + path.substr(stamp_end + 13);
    fs::rename(piece_path(path), piece_path(older));
    piece.get_obj()["path"] = older;
  }
  commit_whole(run);
  expect_restored(run.set_uuid, source);
}
