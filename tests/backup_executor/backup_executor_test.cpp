// The backup job run by the agent program as the product runs it: the
// definition read by the module's parsers, the job made by its job creator,
// one servant child process per machine started through the servant host,
// against the vSphere simulator and the backup server stand-in. The servants
// here answer as a plan says (success, retry, failure, error, crash,
// silence, malformed results, a hang), so the executor's judgement of every
// kind of answer crosses the real process boundary.

#include "support/agent_job_run.h"
#include "support/job_site.h"
#include "support/test_files.h"
#include "support/vddk_stand_in.h"
#include "support/vcsim_login.h"

#include "catalog/catalog_operator.h"
#include "client_io/client_io_base.h"
#include "http/upstream_json_restful_client.h"
#include "job/job_activity.h"
#include "job/job_alert.h"
#include "job/job_event_log.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"
#include "vmware/common/utils.h"

#include <gtest/gtest.h>

#include <ace/Log_Priority.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  const char POOL[] = "pool-exec";
  const char HOST_UUID[] = "5b1f4c3e-9a41-4e4b-8f0f-0c2f4a7d1e01";

  using Vm = Site_Vm;

  // One simulator, one backup server, a pool and the vCenter resource for
  // the whole executable; the servant host installed as the product's
  // "starter" under the server's install root.
  struct World : Job_Site
  {
    bool ready = false;
  };

  // Made at first use; destroyed when the program ends, which stops the
  // simulator and the server and removes the server's root.
  World &world()
  {
    static std::unique_ptr<World> const w([] {
      World *world = new World();
      // Eight machines per host or pool: sixteen in all, for the run that
      // starts as many servants as it has channels.
      if (!world->start(8, POOL, "executor pool", SERVANT_HOST_PROGRAM))
        return world;
      // The virtual-disk library of every release, as the build installs it.
      std::filesystem::create_symlink(std::string(TEST_BINARY_DIR) + "/root/opt/quorvan/kestrum3/vddk",
                                      world->server.root() + "/opt/quorvan/kestrum3/vddk");
      world->ready = world->vms.size() >= 9;
      world->failure = "only " + std::to_string(world->vms.size()) + " machines";
      return world;
    }());
    return *w;
  }

  struct Run_Result
  {
    int exit_code = -1;
    std::string output;
    std::vector<json_spirit::Object> events;
    Job_Activity activity{};
    std::string component;
    std::string plan_dir;
  };

  json_spirit::Object vm_entry(const Vm &vm)
  {
    return json_spirit::Object{{"type", "VirtualMachine"}, {"moid", vm.moid}, {"name", vm.name}, {"uuid", vm.uuid}};
  }

  // One job run through the agent program: a component of its own (its
  // activity record, progress files, VDDK parameter files and servant
  // configuration), the plan of each machine, the definition.
  class Job_Run
  {
  public:
    // servant_service: the "vmware.backup" line of the servants'
    // configuration; empty for the canned servant of the plans.
    explicit Job_Run(const std::string &servant_service = std::string())
      : agent_(world().server, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, next_component(), Agent_Job_Run::BACKUP_JOB)
    {
      run_.component = agent_.conf_dir().substr(agent_.conf_dir().rfind('/') + 1);
      run_.plan_dir = agent_.conf_dir() + "/plans";
      fs::create_directories(run_.plan_dir);
      agent_.servant_service(servant_service.empty() ? "dynamic vmware.backup JSON_RPC_Handler * " CANNED_BACKUP_SERVANT
                                                       ":_make_Canned_Backup_Servant() active \"--plan " +
                                                         run_.plan_dir + "\""
                                                     : servant_service);
      agent_.host_uuid(HOST_UUID);
      agent_.output_without_log();
      definition_ = json_spirit::Object{
        {"uid", uid_},
        {"type", 1},
        {"subtype", 1},
        {"name", "executor test"},
        {"host_id", world().resource},
        {"retry_count", 0},
        {"retry_interval", 1},
        {"target", json_spirit::Object{{"uuid", POOL}, {"name", "executor pool"}}},
        {"options", json_spirit::Object{{"vddk", "7.0"}, {"channels", 3}, {"transport_mode", "nbd"}}}};
    }

    void plan(const Vm &vm, const std::vector<std::string> &modes)
    {
      std::ofstream out(run_.plan_dir + "/" + vm.moid);
      for (const std::string &mode : modes)
        out << mode << "\n";
    }

    json_spirit::Object &definition() { return definition_; }
    // Action options for the next runs (a retry run's "retry_entries").
    void action_options(const json_spirit::Object &options) { agent_.action_options(options); }
    json_spirit::Object &options() { return definition_["options"].get_obj(); }

    void entries(const json_spirit::Array &entries)
    {
      definition_["source"] =
        json_spirit::Object{{"id", world().resource}, {"name", "simulated vCenter"}, {"entries", entries}};
    }

    // The calls a machine's servants noted.
    std::vector<json_spirit::Object> calls(const Vm &vm) const
    {
      std::vector<json_spirit::Object> notes;
      std::ifstream in(run_.plan_dir + "/" + vm.moid + ".calls");
      for (std::string line; std::getline(in, line);)
      {
        json_spirit::Value value;
        if (json_spirit::read(line, value) && value.type() == json_spirit::obj_type)
          notes.push_back(value.get_obj());
      }
      return notes;
    }

    std::string vddk_params_dir() const
    {
      return world().server.root() + "/var/opt/quorvan/kestrum3/" + run_.component + "/vmware";
    }

    // Runs the agent with --run-job; on_started (when given) runs once the
    // first servant noted its request, with the agent's pid.
    const Run_Result &run(const std::function<void(pid_t)> &on_started = nullptr, const Vm *watched = nullptr)
    {
      bool started = false;
      run_.exit_code = agent_.run(definition_, run_.output, [&](pid_t pid) {
        if (on_started && !started && watched != nullptr && !calls(*watched).empty())
        {
          started = true;
          on_started(pid);
        }
      });
      if (agent_.timed_out())
        ADD_FAILURE() << "the agent did not end";
      std::string const act_dir = world().server.root() + "/var/opt/quorvan/kestrum3/" + run_.component + "/act/";
      run_.events = Job_Event_Log::read(act_dir + uid_ + ".events");
      std::ifstream act(act_dir + uid_ + ".jact", std::ios::binary);
      act.read(reinterpret_cast<char *>(&run_.activity), sizeof run_.activity);
      return run_;
    }

    // The events of one kind.
    std::vector<json_spirit::Object> events(const std::string &name) const
    {
      std::vector<json_spirit::Object> found;
      for (const json_spirit::Object &event : run_.events)
        if (event.count("event") != 0 && event.at("event").get_str() == name)
          found.push_back(event);
      return found;
    }

    // The machines' states in the last progress report, by managed-object id.
    std::map<std::string, int> final_states() const
    {
      std::map<std::string, int> states;
      std::vector<json_spirit::Object> const reports = events("vm_progress");
      if (reports.empty())
        return states;
      for (const json_spirit::Value &vm : reports.back().at("vms").get_array())
        states[vm.get_obj().at("uuid").get_str()] = static_cast<int>(vm.get_obj().at("state").get_int64());
      return states;
    }

    const std::string &uid() const { return uid_; }

  private:
    static std::string next_component()
    {
      static int counter = 0;
      return "exec" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    }

    Agent_Job_Run agent_;
    std::string uid_ = uuid_string();
    json_spirit::Object definition_;
    Run_Result run_;
  };

  // The sets of a machine in the catalogue.
  json_spirit::Array sets_of(const Vm &vm)
  {
    Catalog_Operator catalog;
    json_spirit::Value rows;
    json_spirit::Object filter{{"instance_uuid", vm.instance_uuid}, {"pool_uuid", POOL}, {"cmode", "rb_orm_rows"}};
    if (!catalog.get_view("vmware", "catalogs", filter, rows) || rows.type() != json_spirit::obj_type)
      return json_spirit::Array();
    return rows.get_obj().at("rows").get_array();
  }

  class Backup_Executor : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(world().ready) << world().failure << " " << world().server.last_error();
    }
    const Vm &vm(size_t i) const { return world().vms.at(i); }
  };
}

TEST_F(Backup_Executor, judges_every_kind_of_servant_answer_and_commits_only_what_succeeded)
{
  Job_Run job;
  job.definition()["retry_count"] = 2;
  // Per case: what the servant answers on each attempt, the calls it gets,
  // whether the machine ends succeeded with a set in the catalogue.
  struct Case
  {
    const char *what;
    std::vector<std::string> plan;
    size_t calls;
    bool succeeded;
  };
  std::vector<Case> const cases = {
    {"succeeds", {"success"}, 1, true},
    {"asks for a retry, then succeeds", {"retry", "success"}, 2, true},
    {"fails without retry", {"fail"}, 1, false},
    {"answers an error", {"error"}, 1, false},
    {"crashes", {"crash"}, 1, false},
    {"says nothing and ends", {"silent"}, 1, false},
    {"answers without alerts", {"malformed"}, 1, false},
    {"answers a record without pieces", {"no_pieces"}, 1, false},
    // Without its configuration file and hardware, a set would not restore
    // as the machine: not committed, tried again.
    {"answers a record a restore cannot rebuild the machine from", {"no_config"}, 3, false},
  };
  ASSERT_LE(cases.size(), world().vms.size());
  json_spirit::Array entries;
  for (size_t i = 0; i < cases.size(); ++i)
  {
    job.plan(vm(i), cases[i].plan);
    entries.push_back(vm_entry(vm(i)));
  }
  // A machine that is not there: an alert and a failed machine, no task.
  entries.push_back(json_spirit::Object{
    {"type", "VirtualMachine"}, {"moid", "vm-gone"}, {"name", "gone"}, {"uuid", "00000000-dead-beef-0000-000000000000"}});
  job.entries(entries);

  const Run_Result &run = job.run();
  EXPECT_EQ(1, run.exit_code) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("2/10 VMs succeeded; job failure")) << run.output;

  std::map<std::string, int> const states = job.final_states();
  for (size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].what);
    std::vector<json_spirit::Object> const calls = job.calls(vm(i));
    ASSERT_EQ(cases[i].calls, calls.size());
    // A retry sends the same set uuid again, and the VDDK parameter file
    // exists while the servants run.
    for (const json_spirit::Object &call : calls)
    {
      EXPECT_EQ(calls.front().at("backup_set_uuid").get_str(), call.at("backup_set_uuid").get_str());
      EXPECT_EQ("7.0", call.at("vddk_version").get_str());
      EXPECT_TRUE(call.at("vddk_params_exist").get_bool());
      EXPECT_EQ(1, call.at("backup_type").get_int64());
    }
    json_spirit::Array const sets = sets_of(vm(i));
    ASSERT_EQ(cases[i].succeeded ? 1u : 0u, sets.size());
    if (cases[i].succeeded)
    {
      const json_spirit::Object &set = sets.front().get_obj();
      EXPECT_EQ(calls.front().at("backup_set_uuid").get_str(), set.at("uuid").get_str());
      EXPECT_EQ(3u, set.at("pieces").get_array().size());
      EXPECT_EQ(0, set.at("extended_attrs").get_obj().at("version").get_int64());
      const json_spirit::Object &storage = set.at("storages").get_array().front().get_obj();
      EXPECT_EQ(1, storage.at("extended_attrs").get_obj().at("impl_version").get_int64());
      EXPECT_EQ(0u, storage.at("extended_attrs").get_obj().count("type"));
    }
    // Every machine ends in a final state: none is left pending or running
    // (a servant that crashed or never answered left its record running).
    EXPECT_TRUE(states.at(vm(i).moid) == 2 || states.at(vm(i).moid) == 3) << states.at(vm(i).moid);
    if (cases[i].succeeded)
      EXPECT_EQ(2, states.at(vm(i).moid));
  }
  EXPECT_EQ(uint64_t(2) * (3 << 20), run.activity.size);
  EXPECT_EQ(uint64_t(2) * (1 << 20), run.activity.set_storage_size);
  // The parameter file goes with the run.
  EXPECT_TRUE(fs::is_empty(job.vddk_params_dir()));

  int empty_disk_alerts = 0, missing_vm_alerts = 0;
  for (const json_spirit::Object &alert : job.events("alert"))
  {
    if (alert.at("code").get_int64() == AGENT_VMWARE_CODE_EMPTY_DISK)
    {
      ++empty_disk_alerts;
      EXPECT_EQ(0, alert.at("flag").get_int64());
      EXPECT_TRUE(alert.count("params") == 0 || alert.at("params").is_null());
    }
    missing_vm_alerts += alert.at("code").get_int64() == AGENT_VMWARE_CODE_GET_VM_FAILED ? 1 : 0;
  }
  // One per answer that carried alerts: all but the error, the crash, the
  // silence and the answer without alerts; the retried machine twice, the
  // record a restore cannot use three times.
  EXPECT_EQ(8, empty_disk_alerts);
  EXPECT_EQ(1, missing_vm_alerts);
}

TEST_F(Backup_Executor, a_failed_machine_shows_its_servants_first_error_in_the_events_and_the_summary)
{
  // Many lines, then the reason, then the answer at once: every run, the
  // reason reaches the job's events as an error and the summary line.
  for (int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE(round);
    Job_Run job;
    job.plan(vm(0), {"chatter"});
    job.entries(json_spirit::Array{vm_entry(vm(0))});
    const Run_Result &run = job.run();
    EXPECT_EQ(1, run.exit_code) << run.output;
    std::string const reason = "Failed to open the disk of VM " + vm(0).moid + ": the host refused the connection";
    int progress_lines = 0, reasons = 0;
    for (const json_spirit::Object &line : job.events("log"))
    {
      std::string const text = line.at("text").get_str();
      if (text.find("Reading block") != std::string::npos)
        ++progress_lines;
      if (text.find(reason) == std::string::npos)
        continue;
      ++reasons;
      EXPECT_EQ(LM_ERROR, line.at("priority").get_int64());
      ASSERT_EQ(1u, line.count("source"));
      EXPECT_EQ(vm(0).moid, line.at("source").get_str());
    }
    EXPECT_EQ(2000, progress_lines);
    EXPECT_EQ(1, reasons);
    std::istringstream lines(run.output);
    bool summarized = false;
    for (std::string line; std::getline(lines, line);)
      summarized = summarized || (line.find(" failed ") != std::string::npos &&
                                  line.find(", error: " + reason) != std::string::npos);
    EXPECT_TRUE(summarized) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("0/1 VMs succeeded")) << run.output;
  }
}

TEST_F(Backup_Executor, a_failed_commit_fails_the_machine_and_adds_nothing_to_the_totals)
{
  Job_Run job;
  job.plan(vm(0), {"success"});
  job.plan(vm(1), {"success"});
  job.entries(json_spirit::Array{vm_entry(vm(0))});
  ASSERT_TRUE(world().server.set_fault("/q4/r/catalog/sets", 500, "{\"message\": \"catalogue offline\"}"));
  const Run_Result &run = job.run();
  ASSERT_TRUE(world().server.set_fault("/q4/r/catalog/sets", 0, ""));
  EXPECT_EQ(1, run.exit_code) << run.output;
  EXPECT_EQ(0u, run.activity.size);
  EXPECT_EQ(0u, run.activity.set_size);
  EXPECT_EQ(0u, run.activity.set_storage_size);
  bool commit_alert = false;
  for (const json_spirit::Object &alert : job.events("alert"))
    commit_alert = commit_alert || alert.at("code").get_int64() == AGENT_VMWARE_CODE_COMMIT_CATALOG_FAILED;
  EXPECT_TRUE(commit_alert);
  EXPECT_NE(std::string::npos, run.output.find("0/1 VMs succeeded")) << run.output;
}

TEST_F(Backup_Executor, a_run_whose_entries_cannot_be_prepared_leaves_no_parameter_file)
{
  Job_Run job;
  json_spirit::Object no_uuid = vm_entry(vm(0));
  no_uuid.erase("uuid");
  job.entries(json_spirit::Array{no_uuid});
  const Run_Result &run = job.run();
  EXPECT_EQ(1, run.exit_code) << run.output;
  ASSERT_TRUE(fs::exists(job.vddk_params_dir()));
  EXPECT_TRUE(fs::is_empty(job.vddk_params_dir()));
}

TEST_F(Backup_Executor, cancelling_the_job_ends_a_servant_that_never_answers)
{
  Job_Run job;
  job.plan(vm(2), {"hang"});
  job.entries(json_spirit::Array{vm_entry(vm(2))});
  auto const started = std::chrono::steady_clock::now();
  const Run_Result &run = job.run([](pid_t agent) { ::kill(agent, SIGTERM); }, &vm(2));
  EXPECT_EQ(1, run.exit_code) << run.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  EXPECT_FALSE(job.events("canceled").empty());
  EXPECT_EQ(3, job.final_states().at(vm(2).moid));
  EXPECT_TRUE(sets_of(vm(2)).empty());
}

TEST_F(Backup_Executor, a_run_of_successful_machines_succeeds_and_lists_them_in_its_result)
{
  Job_Run job;
  job.options()["channels"] = 1;
  job.plan(vm(3), {"success"});
  job.plan(vm(4), {"success"});
  job.entries(json_spirit::Array{vm_entry(vm(3)), vm_entry(vm(4))});
  const Run_Result &run = job.run();
  EXPECT_EQ(0, run.exit_code) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("2/2 VMs succeeded; job success")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(vm(3).name)) << run.output;
  EXPECT_EQ(1u, sets_of(vm(3)).size());
  EXPECT_EQ(1u, sets_of(vm(4)).size());
  // The servants got the server's address and the pool's url.
  json_spirit::Object const call = job.calls(vm(3)).at(0);
  EXPECT_EQ("127.0.0.1", call.at("backupd_host").get_str());
  EXPECT_NE(std::string::npos, call.at("target_uri").get_str().find(POOL));
  // A full run's images are compressed even where the job names no method.
  EXPECT_EQ(static_cast<int>(COMPR_AUTO), call.at("client_io_options").get_obj().at("compression_method").get_int());
}

namespace
{
  uint64_t pieces_size(const json_spirit::Object &set)
  {
    uint64_t total = 0;
    for (const json_spirit::Value &piece : set.at("pieces").get_array())
      total += piece.get_obj().at("size").get_uint64();
    return total;
  }

  void overwrite(const std::string &path, uint64_t offset, size_t length, char fill)
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    std::string const bytes(length, fill);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST_F(Backup_Executor, backs_up_a_two_disk_machine_full_incremental_and_cumulative_through_the_real_servant)
{
  const Vm &machine = world().vms.back();
  auto ws = vcsim_test::login(*world().sim);
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws->get_disk_info(machine.uuid.c_str(), 0, disks));
  ASSERT_FALSE(disks.empty());
  std::string const ds_dir = world().sim->datastore_dir(get_datastore_name(disks[0].disk_name));
  std::string const vm_dir = get_disk_path(disks[0].disk_name).substr(0, get_disk_path(disks[0].disk_name).rfind('/'));
  uint64_t const second_size = 3 << 20;
  if (disks.size() == 1)
  {
    std::string const second = "[" + get_datastore_name(disks[0].disk_name) + "] " + vm_dir + "/second.vmdk";
    ASSERT_TRUE(ws->add_disk(machine.uuid.c_str(), disks[0].datastore_moid.c_str(), second.c_str(),
                             "6000C290-0000-0000-0000-0000000e2e02", disks[0].disk_ctrl_key, 1, second_size,
                             DISK_THIN_PROVISION));
    disks.clear();
    ASSERT_TRUE(ws->get_disk_info(machine.uuid.c_str(), 0, disks));
  }
  ASSERT_EQ(2u, disks.size());
  std::vector<std::string> descriptors;
  unsigned seed = 21;
  for (const VM_Disk_Info &disk : disks)
  {
    std::string const descriptor = ds_dir + "/" + get_disk_path(disk.disk_name);
    uint64_t const bytes = disk.disk_size;
    ASSERT_GE(bytes, uint64_t(1) << 20);
    // Data at odd offsets, holes between, one range at the very end.
    ASSERT_TRUE(write_sparse_disk(descriptor, bytes / 512,
                                  {{0x1234, 5000}, {bytes / 2 + 77, 70000}, {bytes - 4096, 4096}}, seed++));
    descriptors.push_back(descriptor);
  }
  VDDK_Stand_In stand_in(world().server.root() + "/vddk-stand-in");
  ASSERT_TRUE(stand_in.map_datastores(*world().sim));

  Job_Run job("dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
              ":_make_VMware_Backup_Servant_Handler() active");
  job.entries(json_spirit::Array{vm_entry(machine)});
  const Run_Result &full = job.run();
  ASSERT_EQ(0, full.exit_code) << full.output;
  json_spirit::Array sets = sets_of(machine);
  ASSERT_EQ(1u, sets.size());
  json_spirit::Object const full_set = sets.front().get_obj();
  EXPECT_EQ("full", full_set.at("backup_type").get_str());
  EXPECT_LE(2u, full_set.at("pieces").get_array().size());
  uint64_t const full_bytes = pieces_size(full_set);
  EXPECT_GT(full_bytes, 0u);
  EXPECT_EQ(full_set.at("act_size").get_uint64(), full.activity.size);

  // 64 KiB changed in the second disk, a few bytes in the first.
  overwrite(flat_path_of(descriptors[1]), 1 << 20, 65536, 'x');
  overwrite(flat_path_of(descriptors[0]), 0x1234, 16, 'y');
  job.definition()["subtype"] = 2;
  const Run_Result &incremental = job.run();
  ASSERT_EQ(0, incremental.exit_code) << incremental.output;
  sets = sets_of(machine);
  ASSERT_EQ(2u, sets.size());
  json_spirit::Object incremental_set;
  for (const json_spirit::Value &set : sets)
    if (set.get_obj().at("uuid").get_str() != full_set.at("uuid").get_str())
      incremental_set = set.get_obj();
  ASSERT_FALSE(incremental_set.empty());
  EXPECT_EQ("incremental", incremental_set.at("backup_type").get_str());
  EXPECT_EQ(full_set.at("uuid").get_str(), incremental_set.at("parent_uuid").get_str());
  EXPECT_LT(pieces_size(incremental_set), full_bytes);
  EXPECT_NE(std::string::npos, incremental.output.find("1/1 VMs succeeded; job success")) << incremental.output;

  // A cumulative run continues from the full, whatever came between.
  overwrite(flat_path_of(descriptors[0]), 3 * 65536, 4096, 'z');
  job.definition()["subtype"] = 3;
  const Run_Result &cumulative = job.run();
  ASSERT_EQ(0, cumulative.exit_code) << cumulative.output;
  sets = sets_of(machine);
  ASSERT_EQ(3u, sets.size());
  bool found = false;
  for (const json_spirit::Value &set : sets)
  {
    if (set.get_obj().at("backup_type").get_str() != "cumulative")
      continue;
    found = true;
    EXPECT_EQ(full_set.at("uuid").get_str(), set.get_obj().at("parent_uuid").get_str());
    EXPECT_LT(pieces_size(set.get_obj()), full_bytes);
  }
  EXPECT_TRUE(found);
}

TEST_F(Backup_Executor, a_set_that_cannot_be_committed_leaves_nothing_of_its_run_in_the_pool)
{
  const Vm &machine = world().vms.back();
  auto ws = vcsim_test::login(*world().sim);
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws->get_disk_info(machine.uuid.c_str(), 0, disks));
  ASSERT_FALSE(disks.empty());
  std::string const ds_dir = world().sim->datastore_dir(get_datastore_name(disks[0].disk_name));
  for (const VM_Disk_Info &disk : disks)
    ASSERT_TRUE(write_sparse_disk(ds_dir + "/" + get_disk_path(disk.disk_name), disk.disk_size / 512,
                                  {{0x1234, 5000}, {disk.disk_size - 4096, 4096}}, 31));
  VDDK_Stand_In stand_in(world().server.root() + "/vddk-stand-in");
  ASSERT_TRUE(stand_in.map_datastores(*world().sim));
  std::string const pool_dir = world().server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL;
  std::string const images_dir = pool_dir + "/data/" + world().resource + "/" + machine.instance_uuid;
  auto sorted_names = [](const std::string &dir) {
    std::vector<std::string> names = directory_names(dir);
    std::sort(names.begin(), names.end());
    return names;
  };

  Job_Run job("dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
              ":_make_VMware_Backup_Servant_Handler() active");
  job.entries(json_spirit::Array{vm_entry(machine)});
  for (int subtype : {1, 6})
  {
    SCOPED_TRACE(subtype);
    std::vector<std::string> const images_before = sorted_names(images_dir);
    std::vector<std::string> const snapshots_before = sorted_names(pool_dir + "/snapshots");
    // A first merge's filesystem, left without any snapshot, goes too.
    std::vector<std::string> const filesystems_before = sorted_names(pool_dir + "/filesystems");
    size_t const sets_before = sets_of(machine).size();
    job.definition()["subtype"] = subtype;
    ASSERT_TRUE(world().server.set_fault("/q4/r/catalog/sets", 500, "{\"message\": \"catalogue offline\"}"));
    const Run_Result &run = job.run();
    ASSERT_TRUE(world().server.set_fault("/q4/r/catalog/sets", 0, ""));
    EXPECT_EQ(1, run.exit_code) << run.output;
    EXPECT_EQ(sets_before, sets_of(machine).size());
    EXPECT_EQ(images_before, sorted_names(images_dir));
    EXPECT_EQ(snapshots_before, sorted_names(pool_dir + "/snapshots"));
    EXPECT_EQ(filesystems_before, sorted_names(pool_dir + "/filesystems"));
  }
}

TEST_F(Backup_Executor, chooses_the_vddk_release_and_writes_a_parameter_file_only_when_one_is_loaded)
{
  struct Row
  {
    const char *vddk;
    const char *transport;
    int exit_code;
    const char *servant_version; // null: no servant ran
    bool parameter_file;
  };
  // The simulator reports vSphere 6.5.
  const Row rows[] = {
    {"auto", "nbd", 0, "6.5", true},
    {"6.7", "nbdssl", 0, "6.7", true},
    {"7.0", "http", 0, "0.0", false},
    {"", "nbd", 1, nullptr, false},
    {"seven", "nbd", 1, nullptr, false},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(testing::Message() << "vddk \"" << row.vddk << "\", transport " << row.transport);
    Job_Run job;
    job.options() = json_spirit::Object{{"transport_mode", row.transport}};
    if (*row.vddk != '\0')
      job.options()["vddk"] = row.vddk;
    job.entries(json_spirit::Array{vm_entry(vm(5))});
    const Run_Result &run = job.run();
    EXPECT_EQ(row.exit_code, run.exit_code) << run.output;
    std::vector<json_spirit::Object> const calls = job.calls(vm(5));
    if (row.servant_version == nullptr)
    {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(row.servant_version, calls[0].at("vddk_version").get_str());
    EXPECT_EQ(row.parameter_file, !calls[0].at("vddk_params").get_str().empty());
    EXPECT_EQ(row.parameter_file, calls[0].at("vddk_params_exist").get_bool());
    EXPECT_TRUE(fs::is_empty(job.vddk_params_dir()));
  }
}

TEST_F(Backup_Executor, a_retry_run_backs_up_only_the_machines_that_failed)
{
  Job_Run job;
  job.plan(vm(6), {"fail", "success"});
  job.plan(vm(7), {"success"});
  job.entries(json_spirit::Array{vm_entry(vm(6)), vm_entry(vm(7))});
  const Run_Result &first = job.run();
  EXPECT_EQ(1, first.exit_code) << first.output;
  EXPECT_NE(std::string::npos, first.output.find("1/2 VMs succeeded")) << first.output;

  job.action_options(json_spirit::Object{
    {"retry_entries", json_spirit::Array{json_spirit::Object{{"id", vm(6).moid}, {"type", "VirtualMachine"}}}}});
  const Run_Result &retry = job.run();
  EXPECT_EQ(0, retry.exit_code) << retry.output;
  // The retried machine only: the other one is skipped, not counted.
  EXPECT_NE(std::string::npos, retry.output.find("1/1 VMs succeeded; job success")) << retry.output;
  EXPECT_EQ(2u, job.calls(vm(6)).size());
  EXPECT_EQ(1u, job.calls(vm(7)).size());
  EXPECT_EQ(4, job.final_states().at(vm(7).moid));
}

namespace
{
  // What the "together" servants of a run noted (start and end, by machine):
  // how many servants had started when each one noted its line.
  struct Together
  {
    std::map<std::string, int> started_at_start, started_at_end;
  };

  Together together_of(const std::string &plan_dir)
  {
    Together notes;
    std::ifstream in(plan_dir + "/together");
    for (std::string what, vm, ms, started; in >> what >> vm >> ms >> started;)
      (what == "start" ? notes.started_at_start : notes.started_at_end)[vm] = std::stoi(started);
    return notes;
  }
}

// Passes of the scheduler follow one another while they start servants: a
// run reaches its channels and its machines per host at once, each servant
// here waiting (a minute at most) until all of the run's have started.
TEST_F(Backup_Executor, a_run_starts_as_many_servants_as_its_limits_allow_at_once)
{
  auto ws = vcsim_test::login(*world().sim);
  std::map<std::string, std::vector<Vm>> by_host;
  for (const Vm &machine : world().vms)
  {
    VM_Info info;
    ASSERT_TRUE(ws->get_vm_info(machine.instance_uuid.c_str(), info)) << machine.name;
    by_host[info.host_moid].push_back(machine);
  }
  std::vector<Vm> one_host;
  for (const auto &host : by_host)
    if (host.second.size() >= 2)
      one_host = {host.second[0], host.second[1]};
  ASSERT_EQ(2u, one_host.size());
  ASSERT_GE(world().vms.size(), 16u);
  std::vector<Vm> const sixteen(world().vms.begin(), world().vms.begin() + 16);

  struct Row
  {
    const char *what;
    std::vector<Vm> machines;
    int channels, per_host;
  } const rows[] = {
      {"two machines of one host, channels 2, two per host", one_host, 2, 2},
      {"sixteen machines, channels 16", sixteen, 16, 16},
  };
  for (const Row &row : rows)
  {
    Job_Run job;
    job.options()["channels"] = row.channels;
    job.options()["parallel_vms_per_host"] = row.per_host;
    json_spirit::Array entries;
    std::string const mode = "together " + std::to_string(row.machines.size());
    for (const Vm &machine : row.machines)
    {
      job.plan(machine, {mode});
      entries.push_back(vm_entry(machine));
    }
    job.entries(entries);
    const Run_Result &run = job.run();
    Together const notes = together_of(run.plan_dir);
    int const all = static_cast<int>(row.machines.size());
    EXPECT_EQ(row.machines.size(), notes.started_at_start.size()) << row.what << "\n" << run.output;
    EXPECT_EQ(row.machines.size(), notes.started_at_end.size()) << row.what;
    // Every servant saw all of them started before it ended: they ran at
    // once, none waited for another's end.
    for (const auto &end : notes.started_at_end)
      EXPECT_EQ(all, end.second) << row.what << ": " << end.first;
    // No set is stored: the servants fail once they met.
    for (const Vm &machine : row.machines)
      EXPECT_EQ(1u, job.calls(machine).size()) << row.what << ": " << machine.name;
  }
}

TEST_F(Backup_Executor, a_merge_set_is_stored_as_a_filesystem_snapshot)
{
  Job_Run job;
  job.definition()["subtype"] = 6;
  job.plan(vm(8), {"merge"});
  job.entries(json_spirit::Array{vm_entry(vm(8))});
  const Run_Result &run = job.run();
  EXPECT_EQ(0, run.exit_code) << run.output;
  EXPECT_EQ(6, job.calls(vm(8)).at(0).at("backup_type").get_int64());
  // Its images are raw, as the snapshot's export serves them to a host as
  // disks; the other kinds compress.
  EXPECT_EQ(static_cast<int>(COMPR_NONE),
            job.calls(vm(8)).at(0).at("client_io_options").get_obj().at("compression_method").get_int());
  json_spirit::Array const sets = sets_of(vm(8));
  ASSERT_EQ(1u, sets.size());
  const json_spirit::Object &set = sets.front().get_obj();
  EXPECT_EQ("merge-" + vm(8).moid, set.at("merge_backup_id").get_str());
  const json_spirit::Object &attrs = set.at("storages").get_array().front().get_obj().at("extended_attrs").get_obj();
  EXPECT_EQ(1, attrs.at("impl_version").get_int64());
  EXPECT_EQ("filesystem", attrs.at("type").get_str());
  EXPECT_EQ("0123456789abcdef0123456789abcdef", attrs.at("snapshot_id").get_str());
}

TEST_F(Backup_Executor, a_definition_that_cannot_be_read_or_run_ends_the_agent_with_its_own_status)
{
  struct Row
  {
    const char *what;
    std::function<void(Job_Run &)> change;
    int exit_code;
    const char *said = nullptr;
  };
  const Row rows[] = {
    {"no uid", [](Job_Run &job) { job.definition().erase("uid"); }, 6},
    {"channels 0", [](Job_Run &job) { job.options()["channels"] = 0; }, 6},
    {"entries that are no array", [](Job_Run &job) { job.definition()["source"].get_obj()["entries"] = "vm-1"; }, 6},
    {"a storage job", [](Job_Run &job) { job.definition()["type"] = 4; }, 7},
    {"a standby job", [](Job_Run &job) { job.definition()["type"] = 3; }, 7},
    {"an unknown resource", [](Job_Run &job) { job.definition()["host_id"] = "no-such-resource"; }, 1},
    {"an unknown pool",
     [](Job_Run &job) { job.definition()["target"] = json_spirit::Object{{"uuid", "no-such-pool"}, {"name", "x"}}; }, 1},
    {"no source", [](Job_Run &job) { job.definition().erase("source"); }, 1, "definition has no source"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.what);
    Job_Run job;
    job.entries(json_spirit::Array{vm_entry(vm(5))});
    row.change(job);
    const Run_Result &run = job.run();
    EXPECT_EQ(row.exit_code, run.exit_code) << run.output;
    if (row.said != nullptr)
    {
      // The job's failure event carries the reason.
      bool said = false;
      for (const json_spirit::Object &event : run.events)
        if (event.count("message") != 0 && event.at("message").type() == json_spirit::str_type)
          said = said || event.at("message").get_str().find(row.said) != std::string::npos;
      EXPECT_TRUE(said) << run.output;
    }
    EXPECT_TRUE(job.calls(vm(5)).empty());
  }
}

namespace
{
  const char REAL_BACKUP_SERVANT[] =
    "dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY ":_make_VMware_Backup_Servant_Handler() active";

  // Gives the machine a disk of its own for the test, filled with bytes
  // that do not compress: far more than one read of the servant, and than a
  // small pool holds. The machine's disks, the new one last.
  std::vector<VM_Disk_Info> add_data_disk(const Vm &machine, uint64_t bytes, const std::string &disk_uuid,
                                          unsigned seed)
  {
    auto ws = vcsim_test::login(*world().sim);
    std::vector<VM_Disk_Info> disks;
    EXPECT_TRUE(ws->get_disk_info(machine.uuid.c_str(), 0, disks));
    if (disks.empty())
      return disks;
    const VM_Disk_Info &first = disks.front();
    std::string const path = get_disk_path(first.disk_name);
    std::string const name =
      "[" + get_datastore_name(first.disk_name) + "] " + path.substr(0, path.rfind('/')) + "/data.vmdk";
    EXPECT_TRUE(ws->add_disk(machine.uuid.c_str(), first.datastore_moid.c_str(), name.c_str(), disk_uuid,
                             first.disk_ctrl_key, static_cast<int>(disks.size()), bytes, DISK_THIN_PROVISION));
    std::string const descriptor = world().sim->datastore_dir(get_datastore_name(name)) + "/" + get_disk_path(name);
    EXPECT_TRUE(write_sparse_disk(descriptor, bytes / 512, {{0, bytes}}, seed)) << descriptor;
    disks.clear();
    EXPECT_TRUE(ws->get_disk_info(machine.uuid.c_str(), 0, disks));
    return disks;
  }

  // The process id the stand-in's marker file names, 0 until it is there.
  pid_t marked_pid(const std::string &marker)
  {
    std::ifstream in(marker);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
  }

  // The parent a process has now, 0 when it is gone.
  pid_t parent_of(pid_t pid)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string::size_type const name_end = stat.rfind(')');
    if (name_end == std::string::npos)
      return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    return state == 'Z' ? 0 : static_cast<pid_t>(parent);
  }

  // A process that ended (reaped, or a zombie its new parent has not reaped).
  bool ended(pid_t pid)
  {
    return (::kill(pid, 0) != 0 && errno == ESRCH) || parent_of(pid) == 0;
  }

  // The names in a pool directory, hidden partial uploads included.
  std::vector<std::string> sorted_names(const std::string &dir)
  {
    std::vector<std::string> names = directory_names(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
}

// The agent killed while its servant copies: the servant, whose caller is
// gone, cleans up as a cancelled run does and ends.
TEST_F(Backup_Executor, a_servant_whose_agent_is_killed_mid_copy_removes_its_snapshot_and_images_and_ends)
{
  const Vm &machine = vm(10);
  ASSERT_EQ(2u, add_data_disk(machine, 8 << 20, "6000C290-0000-0000-0000-00000000a710", 41).size());
  auto ws = vcsim_test::login(*world().sim);
  int const snapshots_before = ws->get_number_of_snapshot(machine.instance_uuid.c_str());
  std::string const images_dir = world().server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL +
                                 "/data/" + world().resource + "/" + machine.instance_uuid;
  std::vector<std::string> const images_before = sorted_names(images_dir);

  // Slowed reads, the first naming the servant.
  VDDK_Stand_In stand_in(world().server.root() + "/vddk-stand-in");
  ASSERT_TRUE(stand_in.map_datastores(*world().sim));
  std::string const marker = world().server.root() + "/reader.pid";
  fs::remove(marker);
  ASSERT_TRUE(stand_in.set_knobs({"kestrum.readDelayMs = 200", "kestrum.readMarker = " + marker}));

  Job_Run job(REAL_BACKUP_SERVANT);
  job.entries(json_spirit::Array{vm_entry(machine)});
  std::atomic<pid_t> servant(0);
  std::atomic<bool> finished(false);
  std::thread killer([&] {
    while (!finished && servant == 0)
    {
      pid_t const reader = marked_pid(marker);
      pid_t const agent = reader > 0 ? parent_of(reader) : 0;
      if (agent > 1 && agent != ::getpid())
      {
        servant = reader;
        ::kill(agent, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Run_Result &run = job.run();
  finished = true;
  killer.join();
  ASSERT_GT(servant.load(), 0) << "the servant never read its disks: " << run.output;
  EXPECT_NE(0, run.exit_code);

  // A bound far above the few seconds it takes, not a measure of them.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended(servant) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool const servant_ended = ended(servant);
  if (!servant_ended)
    ::kill(servant, SIGKILL);
  stand_in.set_knobs({});
  ASSERT_TRUE(servant_ended) << "the servant runs on without its agent";
  EXPECT_EQ(snapshots_before, ws->get_number_of_snapshot(machine.instance_uuid.c_str()));
  EXPECT_EQ(images_before, sorted_names(images_dir));
  EXPECT_TRUE(sets_of(machine).empty());
}

// A pool on a filesystem too small for the machine: the job's messages and
// an alert give the server's reason, not the transfer's end alone.
TEST_F(Backup_Executor, a_backup_to_a_full_pool_says_why_in_its_messages_and_an_alert)
{
  const char FULL_POOL[] = "pool-exec-full";
  json_spirit::Value const body(json_spirit::Object{{"uuid", FULL_POOL}, {"name", "full pool"}});
  int const created = world().server.request("POST", "/q4/r/v2/pools", &body, nullptr);
  ASSERT_TRUE(created == 201 || created == 409) << created;
  std::string const data_dir =
    world().server.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + FULL_POOL + "/data";
  std::string const mount = "mount -t tmpfs -o size=2m tmpfs '" + data_dir + "' 2>/dev/null";
  if (::geteuid() != 0 || std::system(mount.c_str()) != 0)
    GTEST_SKIP() << "a small filesystem needs root";
  struct Unmount
  {
    std::string dir;
    ~Unmount()
    {
      if (std::system(("umount '" + dir + "' 2>/dev/null").c_str()) != 0)
        std::system(("umount -l '" + dir + "'").c_str());
    }
  } const unmount{data_dir};

  const Vm &machine = vm(11);
  std::vector<VM_Disk_Info> const disks =
    add_data_disk(machine, 6 << 20, "6000C290-0000-0000-0000-00000000a711", 51);
  ASSERT_EQ(2u, disks.size());
  VDDK_Stand_In stand_in(world().server.root() + "/vddk-stand-in");
  ASSERT_TRUE(stand_in.map_datastores(*world().sim));
  Job_Run job(REAL_BACKUP_SERVANT);
  job.definition()["target"] = json_spirit::Object{{"uuid", FULL_POOL}, {"name", "full pool"}};
  job.entries(json_spirit::Array{vm_entry(machine)});
  const Run_Result &run = job.run();
  EXPECT_EQ(1, run.exit_code) << run.output;

  const char REASON[] = "No space left on device";
  bool logged = false;
  for (const json_spirit::Object &line : job.events("log"))
    logged = logged || (line.at("text").get_str().find(REASON) != std::string::npos &&
                        line.at("priority").get_int64() == LM_ERROR);
  EXPECT_TRUE(logged) << run.output;
  int alerts = 0;
  for (const json_spirit::Object &alert : job.events("alert"))
  {
    if (alert.at("code").get_int64() != AGENT_VMWARE_CODE_STORAGE_WRITE_FAILED)
      continue;
    ++alerts;
    EXPECT_EQ(LV_ERROR, alert.at("level").get_int64());
    const json_spirit::Array &params = alert.at("params").get_array();
    ASSERT_EQ(3u, params.size());
    EXPECT_EQ(machine.name, params[0].get_str());
    bool const a_disk = std::any_of(disks.begin(), disks.end(), [&](const VM_Disk_Info &disk) {
      return disk.disk_name == params[1].get_str();
    });
    EXPECT_TRUE(a_disk) << params[1].get_str();
    EXPECT_NE(std::string::npos, params[2].get_str().find(REASON)) << params[2].get_str();
  }
  EXPECT_LE(1, alerts);
  EXPECT_GE(static_cast<int>(disks.size()), alerts);
  EXPECT_TRUE(sets_of(machine).empty());
}
