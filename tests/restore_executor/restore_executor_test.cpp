// Restore jobs run by the agent program as the product runs them: the
// definition read by the module's restore parsers, the job made by its job
// creator, the target machines created in the vSphere simulator and read
// back through the module's vSphere client, one servant child process per
// target machine (answering as a plan says), the catalogue and pool of the
// backup server stand-in; and file restores into a datastore through the
// simulator's "/folder" interface and into a local directory.

#include "support/agent_job_run.h"
#include "support/job_site.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include "vmware/servant/vm_catalog_record.h"

#include "backup_set/common/vmware_backup_set.h"
#include "catalog/catalog_operator.h"
#include "client_io/client_io_ex.h"
#include "client_io/util.h"
#include "http/upstream_json_restful_client.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"
#include "utils/pool/pool_info_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  // The pool is created under this string, sets are committed with it as their pool_uuid, and the
  // servant call is expected to carry it, so these uses must stay equal.
  const char POOL[] = "pool-restore";
  const char HOST_UUID[] = "5b1f4c3e-9a41-4e4b-8f0f-0c2f4a7d1e02";
  // Used to look up the datastore's moid and its directory on disk. config_files() and the
  // datastore file test spell the same name out inside "[LocalDS_0] ..." paths, so a change here
  // has to be made there too.
  const char DATASTORE[] = "LocalDS_0";

  using Vm = Site_Vm;

  // State shared by the tests of one process. Starting the simulator and the server happens once,
  // so tests keep apart by taking different machines and by giving each job its own component, not
  // by resetting anything.
  struct World : Job_Site
  {
    // A second resource for the same simulator, with the same host, port and login but registered
    // with "protected". The machines can be reached under either resource, so a policy case picks
    // protection just by choosing the resource.
    std::string protected_resource;
    // Index of the next unused machine. It only moves forward, because a restore may have replaced
    // or renamed the machines already handed out.
    size_t next_vm = 0;
    // Becomes true only as the last step of the setup. An early return leaves it false, and
    // SetUp() then fails the test with the text in failure.
    bool ready = false;
  };

  // Made at first use; destroyed when the program ends, which stops the
  // simulator and the server and removes the server's root.
  World &world()
  {
    // The lambda is called on the spot to initialise the static, so the setup runs once. It
    // returns the object even when a step failed; world() can therefore be dereferenced in either
    // case and the caller looks at ready.
    static std::unique_ptr<World> const w([] {
      World *world = new World();
      if (!world->start(12, POOL, "restore pool", SERVANT_HOST_PROGRAM))
        return world;
      // The name of the step is stored before the step is tried, so that the early return below
      // already has its message.
      world->failure = "protected resource";
      world->protected_resource =
        world->server.add_resource(uuid_string(), world->sim->host(), world->sim->port(), world->sim->username(),
                                   world->sim->password(), false, {"protected"});
      if (world->protected_resource.empty())
        return world;
      // One machine for each fresh_vm() call of a full run: 8 policy cases, 6 counting cases and 4
      // refused-directory cases make 18, and 6 single tests take one each, 24 in all. A new test
      // or case that calls fresh_vm() needs this number raised.
      world->ready = world->vms.size() >= 18 + 6;
      // Written whether or not there are enough machines; it is shown only when ready is false.
      world->failure = "only " + std::to_string(world->vms.size()) + " machines";
      return world;
    }());
    return *w;
  }

  // A machine no other test has used.
  Vm fresh_vm()
  {
    // When the machines are used up this hands back an empty Vm instead of reading past the end,
    // and the test that asked for it fails on its first lookup.
    World &w = world();
    return w.next_vm < w.vms.size() ? w.vms[w.next_vm++] : Vm();
  }

  // Each call logs in anew and the caller owns the session. In an expression such as
  // session()->get_vm_info(...) it lives until the end of that statement, so a test with several
  // queries keeps one in a variable.
  std::unique_ptr<WebService_Util> session()
  {
    return vcsim_test::login(*world().sim);
  }

  // The machines of a folder by name.
  std::map<std::string, std::string> folder_vms(const std::string &folder)
  {
    // Maps a machine's name to its moid. Two machines of the same name in the folder would share
    // one entry, which is why the tests compare the moid as well when it matters which machine
    // holds a name.
    std::map<std::string, std::string> vms;
    EXPECT_TRUE(session()->get_all_vms(folder, vms));
    return vms;
  }

  Client_IO_Base::Options storage_options()
  {
    Client_IO_Base::Options options;
    set_access_key_to_options(options, world().server.access_key());
    return options;
  }

  // Asks the backup server for the pool rather than building the address here, so uploads go to
  // the place the server names for it.
  std::string pool_url()
  {
    Pool_Info pool;
    EXPECT_TRUE(get_pool_info(*Upstream_JSON_RESTful_Client::instance(), POOL, nullptr, pool, false, nullptr, 0, -1,
                              true));
    return pool.url;
  }

  // A file's last path component is the name it is expected under after a restore: "[LocalDS_0] vm
  // a/vm a&b #1.vmx" comes back as "vm a&b #1.vmx", without the folder "vm a".
  struct Config_File
  {
    // The number a file entry lists in "files" to ask for this file. It also forms the stored
    // name, so id 2 lies in the pool as "config_2" under the set's uuid, and ids must differ
    // within a set.
    int id;
    std::string name; // the datastore path it was backed up from
    std::string type;
    std::string content;
  };

  // Commits a backup set of the machine as the backup executor would: its
  // configuration and hardware read from the simulator, one piece per disk
  // and one per configuration file (stored in the pool under the resource).
  std::string commit_set(const Vm &vm, const std::vector<Config_File> &files = {}, bool is_template = false,
                         const std::string &resource = world().resource)
  {
    // The checks in here are EXPECT_*, since the ASSERT_* macros need a function returning void. A
    // failed step is reported but the work goes on, and a uuid is returned even if the commit
    // failed.
    auto ws = session();
    VM_Info info;
    EXPECT_TRUE(ws->get_vm_info(vm.instance_uuid.c_str(), info));
    std::vector<VM_Disk_Info> disks;
    EXPECT_TRUE(ws->get_disk_info(vm.instance_uuid.c_str(), 0, disks));
    VM_Catalog_Record record;
    record.uuid = uuid_string();
    record.backup_type = "full";
    record.start_time = ::time(nullptr);
    record.set_vm_info(info);
    EXPECT_TRUE(record.start_chain(resource, vm.instance_uuid));
    for (VM_Disk_Info &disk : disks)
    {
      // Each disk gets a single made-up partition, for example "<set uuid>/disk2000_0" for key
      // 2000. Nothing is uploaded under that path, so a test can check what the servant is told
      // about disks but not disk contents. The partitions have to be in place before the disks are
      // handed to add_disk_pieces().
      VM_Disk_Info::Partition part;
      part.remote_path = record.uuid + "/disk" + std::to_string(disk.disk_key) + "_0";
      part.storage_size = 4096;
      disk.partitions.push_back(part);
    }
    record.add_disk_pieces(disks, false);
    Client_IO_Ex client;
    // The client is connected to the resource's folder of the pool, so the stored paths below are
    // relative to it. The folder must belong to the same resource the set is committed under.
    EXPECT_TRUE(client.connect(pool_url() + "/" + resource, storage_options())) << client.error();
    for (const Config_File &file : files)
    {
      // One scratch file serves for all uploads in turn. The stream is a temporary that closes at
      // the end of its statement, so the content is complete on disk before put_file() reads it.
      std::string const local = world().sim->work_dir() + "/upload.tmp";
      std::ofstream(local, std::ios::binary) << file.content;
      std::string const stored = record.uuid + "/config_" + std::to_string(file.id);
      EXPECT_TRUE(client.put_file(local, stored, true, 524288, 8192, nullptr)) << client.error();
      // storage_size() is read after the upload it belongs to; it is recorded beside the plain
      // content size.
      record.add_config_file_piece(file.id, file.name, file.type, file.content.size(), stored,
                                   static_cast<int64_t>(client.storage_size()), false);
    }
    // This has to come before the set is filled, because controllers, network adapters and CD
    // drives are copied from the record below.
    record.read_hardware(*ws, vm.instance_uuid, vm.moid);

    VMware_Backup_Set set;
    // The set must take the record's uuid: the piece paths already begin with it.
    set.uuid = record.uuid;
    set.definition_uuid = uuid_string();
    set.resource_uuid = resource;
    set.source_uuid = resource;
    set.instance_uuid = vm.instance_uuid;
    set.vm_uuid = vm.uuid;
    set.vm_instance_uuid = vm.instance_uuid;
    set.start_time = record.start_time;
    set.create_time = record.start_time;
    set.incarnation = record.incarnation;
    set.version = record.version;
    set.parent_uuid = record.parent_uuid;
    set.vm_name = record.vm_name;
    set.instance_name = record.vm_name;
    set.minor_resource_id = record.minor_resource_id;
    set.backup_type = record.backup_type;
    set.esxi_name = info.host_name;
    set.esxi_moid = info.host_moid;
    set.esxi_uuid = info.host_uuid;
    set.resource_pool_moid = record.resource_pool_moid;
    set.firmware = record.firmware;
    set.hardware_version = record.version;
    set.guestos_id = record.guestos_id;
    set.memory_size = static_cast<uint32_t>(record.memory_size);
    set.cpu_num = static_cast<uint32_t>(record.cpu_num);
    set.cpu_cores_per_socket = static_cast<uint32_t>(record.cpu_cores_per_socket);
    set.datastore = record.datastore;
    set.folder_moid = record.folder_moid;
    // Taken from the parameter and not from the machine, so an ordinary simulated machine can be
    // recorded as the backup of a template.
    set.is_template = is_template;
    set.controllers = record.controllers;
    set.network_adapters = record.network_adapters;
    set.cd_roms = record.cd_roms;
    set.tags = record.tags;
    Backup_Set_Storage storage;
    storage.pool_uuid = POOL;
    storage.extended_attrs["impl_version"] = 1;
    set.add_storage(storage);
    // Pieces are copied last, when both the disks and the uploaded configuration files have been
    // added to the record.
    for (const VM_Catalog_Record::Piece &piece : record.pieces)
      set.add_piece(Backup_Piece(piece.path, piece.size, piece.extended_attrs));
    set.extended_attrs["version"] = 0;
    Catalog_Operator catalog;
    EXPECT_TRUE(catalog.commit(set, true)) << catalog.error();
    return set.uuid;
  }

  struct Run_Result
  {
    // Stays -1 until a run has ended, so a job that was not run cannot pass for a successful one.
    int exit_code = -1;
    std::string output;
  };

  // One job run through the agent program, with a component of its own.
  class Job_Run
  {
  public:
    Job_Run(int subtype, const std::string &resource = world().resource)
      : agent_(world().server, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, next_component())
    {
      // The plan directory lies in the component's own configuration folder. One job's plans and
      // call notes are therefore not seen by the next job, even if both restore to the same
      // machine name.
      plan_dir_ = agent_.conf_dir() + "/plans";
      fs::create_directories(plan_dir_);
      // Registers the canned servant under the service name "vmware.restore" and passes it the
      // plan directory. That directory is the only channel between test and servant: plan() writes
      // into it, calls() and all_calls() read from it.
      agent_.servant_service("dynamic vmware.restore JSON_RPC_Handler * " CANNED_RESTORE_SERVANT
                             ":_make_Canned_Restore_Servant() active \"--plan " +
                             plan_dir_ + "\"");
      agent_.host_uuid(HOST_UUID);
      // A job that hangs is cut off after three minutes, and run() turns that into a test failure.
      agent_.time_limit(std::chrono::minutes(3));
      // The definition has no "source" yet; entries() must be called before run(). "host_id" stays
      // the ordinary resource even when the job aims at the protected one, which appears as
      // "target" and later as the source's id.
      definition_ = json_spirit::Object{
        {"uid", uuid_string()},
        {"type", 2},
        {"subtype", subtype},
        {"name", "restore test"},
        {"host_id", world().resource},
        {"target", json_spirit::Object{{"uuid", resource}, {"name", "restore target"}}},
        {"options", json_spirit::Object{{"vddk", "7.0"}, {"channels", 2}, {"transport_mode", "nbd"}}}};
      resource_ = resource;
    }

    // Gives the definition's own options object, so assignments through it add or replace keys.
    // They count only if made before run().
    json_spirit::Object &options() { return definition_["options"].get_obj(); }

    // The component's state folder; the run's VDDK parameter file goes
    // into its "vmware" folder.
    std::string var_dir() const { return world().server.root() + "/var/opt/quorvan/kestrum3/" + agent_.component(); }

    // Replaces the whole "source", so a second call drops the entries of the first; a job with
    // several entries passes them in one array. Without with_pool the definition names no pool,
    // and the pool is then named only by the storage record of the backup set.
    void entries(const json_spirit::Array &entries, bool with_pool = true)
    {
      json_spirit::Object source{{"id", resource_}, {"name", "simulated vCenter"}, {"entries", entries}};
      if (with_pool)
        source["pool_uuid"] = POOL;
      definition_["source"] = source;
    }

    // The file is named after the target machine as the job will name it. A plan is therefore of
    // use only where that name is known beforehand, not where a time stamp is added.
    void plan(const std::string &target_name, const std::string &modes)
    {
      std::ofstream(plan_dir_ + "/" + target_name) << modes << "\n";
    }

    // Reads the notes the servant left for one target, one JSON object per line. If there is no
    // such file the result is empty, and that is how the tests see that no servant was called for
    // the machine.
    std::vector<json_spirit::Object> calls(const std::string &target_name) const
    {
      std::vector<json_spirit::Object> notes;
      std::ifstream in(plan_dir_ + "/" + target_name + ".calls");
      for (std::string line; std::getline(in, line);)
      {
        json_spirit::Value value;
        // Lines that are not a JSON object are passed over, so the size of the result counts whole
        // notes only.
        if (json_spirit::read(line, value) && value.type() == json_spirit::obj_type)
          notes.push_back(value.get_obj());
      }
      return notes;
    }

    // The notes of every target machine.
    std::vector<json_spirit::Object> all_calls() const
    {
      // For tests that cannot know the target's name in advance. The directory is read in no fixed
      // order, so callers must not rely on which note comes first.
      std::vector<json_spirit::Object> notes;
      for (const auto &file : fs::directory_iterator(plan_dir_))
      {
        std::string const name = file.path().filename().string();
        // 6 is the length of ".calls". "vm1.calls" has 9 characters, is compared from position 3
        // and gives the target name "vm1"; plan files, which lack the ending, are skipped.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".calls") == 0)
        {
          std::vector<json_spirit::Object> const some = calls(name.substr(0, name.size() - 6));
          notes.insert(notes.end(), some.begin(), some.end());
        }
      }
      return notes;
    }

    // The returned reference points into this object and is valid as long as the Job_Run is. The
    // exit code and the output are kept after a timeout too, so the test's own checks still run
    // and can print them.
    const Run_Result &run()
    {
      result_.exit_code = agent_.run(definition_, result_.output);
      if (agent_.timed_out())
        ADD_FAILURE() << "the agent did not end";
      return result_;
    }

  private:
    // The process id keeps test programs running side by side apart, the counter the jobs of one
    // program: process 4711 gets "restore4711_0", then "restore4711_1".
    static std::string next_component()
    {
      static int counter = 0;
      return "restore" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    }

    // Must be initialised in the constructor's list, since the body asks it for the configuration
    // folder.
    Agent_Job_Run agent_;
    std::string plan_dir_, resource_;
    json_spirit::Object definition_;
    Run_Result result_;
  };

  class Restore_Executor : public ::testing::Test
  {
  protected:
    // A fatal failure in SetUp() keeps the test body from running, so a site that did not start
    // gives its reason once per test instead of a series of follow-up errors. The first test to
    // get here also pays for the start.
    void SetUp() override { ASSERT_TRUE(world().ready) << world().failure << " " << world().server.last_error(); }
  };

  // An original-location entry for a set of the machine.
  json_spirit::Object original_entry(const std::string &catalog_uuid, const std::string &name)
  {
    // Names no host, datastore, folder or disks. The caller must set the "original_restore" option
    // as well, and the place has to come from the backup set.
    return json_spirit::Object{{"catalog_uuid", catalog_uuid}, {"target_vm_name", name}};
  }

  VM_Info info_of(const std::string &moid_or_uuid_name, const std::string &folder)
  {
    // Goes from the name to the moid by the folder listing, from the moid to the instance uuid,
    // and from that to the details, because get_vm_info() asks for an instance uuid. A name that
    // is not in the folder gives an empty VM_Info, so callers test vm_moid or compare uuids.
    VM_Info info;
    std::map<std::string, std::string> const vms = folder_vms(folder);
    auto it = vms.find(moid_or_uuid_name);
    if (it == vms.end())
      return info;
    json_spirit::Array asked{json_spirit::Object{{"moid", it->second}, {"type", "VirtualMachine"}}}, found;
    auto ws = session();
    if (ws->get_vms_instance_uuid(asked, found) && !found.empty())
      ws->get_vm_info(found.front().get_obj().at("instance_uuid").get_str().c_str(), info);
    return info;
  }
}

TEST_F(Restore_Executor, a_new_machine_at_a_new_location_gets_the_backup_hardware_and_the_mapped_disks)
{
  Vm const source = fresh_vm();
  std::string const set = commit_set(source);
  auto ws = session();
  // Everything about the source is read before the job starts, to have figures to compare the new
  // machine with.
  VM_Info original;
  ASSERT_TRUE(ws->get_vm_info(source.instance_uuid.c_str(), original));
  std::vector<VM_Controller> controllers;
  ASSERT_TRUE(ws->get_controllers(source.instance_uuid.c_str(), controllers));
  std::vector<VM_Network> nics;
  ASSERT_TRUE(ws->get_network_adapters(source.instance_uuid.c_str(), nics));
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(ws->get_disk_info(source.instance_uuid.c_str(), 0, disks));
  ASSERT_FALSE(disks.empty());

  // Each network is mapped to itself: the simulator's own networks serve as targets, and the check
  // is on the number of adapters created.
  json_spirit::Array networks;
  for (const VM_Network &nic : nics)
    networks.push_back(json_spirit::Object{{"source_name", nic.name}, {"target_name", nic.name}});
  // CPU count and memory are given in the entry, so the values found later must be 2 and 64
  // whatever the backup holds. The disk is addressed by the source's uuid and carries the source's
  // controller key.
  json_spirit::Object entry{{"catalog_uuid", set},
                            {"target_vm_name", "restored copy"},
                            {"host_moid", original.host_moid},
                            {"resource_pool_moid", original.resource_pool_moid},
                            {"datastore_name", DATASTORE},
                            {"vm_folder_moid", original.folder_moid},
                            {"cpu_num", 2},
                            {"memory_size", 64},
                            {"networks", networks},
                            {"disks", json_spirit::Array{json_spirit::Object{
                                        {"uuid", disks[0].disk_uuid},
                                        {"rdm", false},
                                        {"create", true},
                                        {"source_disk_name", disks[0].disk_name},
                                        {"disk_name", std::string("[") + DATASTORE + "]"},
                                        {"datastore_moid", disks[0].datastore_moid},
                                        {"controller_key", disks[0].disk_ctrl_key},
                                        {"unit_number", 0},
                                        {"provisioning", 1},
                                        {"retain_uuid", false}}}}};
  Job_Run job(24);
  job.entries(json_spirit::Array{entry});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code, 0) << result.output;

  VM_Info restored = info_of("restored copy", original.folder_moid);
  ASSERT_FALSE(restored.vm_moid.empty()) << result.output;
  EXPECT_EQ(restored.cpu_num, 2u);
  EXPECT_EQ(restored.memory_size, 64u);
  // Neither retain option is set in this job, so the copy must get uuids of its own; the source is
  // still registered with the old ones.
  EXPECT_NE(restored.instance_uuid, source.instance_uuid);
  EXPECT_NE(restored.vm_uuid, source.uuid);
  std::vector<VM_Controller> created;
  ASSERT_TRUE(ws->get_controllers(restored.instance_uuid.c_str(), created));
  EXPECT_EQ(created.size(), controllers.size());
  std::vector<VM_Network> created_nics;
  ASSERT_TRUE(ws->get_network_adapters(restored.instance_uuid.c_str(), created_nics));
  EXPECT_EQ(created_nics.size(), nics.size());

  std::vector<json_spirit::Object> const calls = job.calls("restored copy");
  // One target machine means one servant call. The job's subtype 24 must arrive in it as
  // restore_type 24.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("restore_type").get_int64(), 24);
  EXPECT_EQ(calls[0].at("pool_uuid").get_str(), POOL);
  EXPECT_EQ(calls[0].at("instance_uuid").get_str(), restored.instance_uuid);
  EXPECT_EQ(calls[0].at("vm_moid").get_str(), restored.vm_moid);
  const json_spirit::Object &sent = calls[0].at("catalogs").get_array().at(0).get_obj();
  // The servant must be told the uuid and moid of the machine just created, not those in the
  // backup; otherwise it would write to the source.
  EXPECT_EQ(sent.at("target_vm_uuid").get_str(), restored.instance_uuid);
  EXPECT_FALSE(sent.at("is_template").get_bool());
  // The entry named a controller of the source machine. What reaches the servant has to be a key
  // that exists among the controllers of the new machine, hence the search through the created
  // ones.
  int const mapped = static_cast<int>(sent.at("disks").get_array().at(0).get_obj().at("controller_key").get_int64());
  bool found = false;
  for (const VM_Controller &controller : created)
    found = found || controller.key == mapped;
  EXPECT_TRUE(found) << "the disk's controller key is the created machine's";
}

// The three fields after the name are the job's input, the last three what must be true
// afterwards. The rows are filled by position, so a field added in the middle shifts the bools
// after it without a compile error.
struct Policy_Case
{
  const char *name;
  const char *duplicate_vm;   // null: the option is not given
  // Sent with each case, also when false. It decides only where duplicate_vm is null: with
  // "ignore" the row sets it to true and the original still stays.
  bool overwrite_vm;
  bool protected_resource;
  bool new_machine;           // a new machine is made
  bool original_stays;        // the original machine is still registered, unchanged
  bool job_succeeds;
};

class Restore_Duplicate_Policy : public Restore_Executor, public ::testing::WithParamInterface<Policy_Case>
{
};

TEST_P(Restore_Duplicate_Policy, decides_about_the_machine_of_the_same_name)
{
  const Policy_Case &c = GetParam();
  Vm const source = fresh_vm();
  // The set is committed under the same resource the job is run for, since both the catalogue
  // entry and the pool folder go by resource.
  std::string const resource = c.protected_resource ? world().protected_resource : world().resource;
  std::string const set = commit_set(source, {}, false, resource);
  VM_Info original;
  ASSERT_TRUE(session()->get_vm_info(source.instance_uuid.c_str(), original));

  Job_Run job(24, resource);
  job.options()["original_restore"] = true;
  job.options()["retain_uuid"] = true;
  job.options()["retain_instance_uuid"] = true;
  if (c.duplicate_vm != nullptr)
    job.options()["duplicate_vm"] = c.duplicate_vm;
  job.options()["overwrite_vm"] = c.overwrite_vm;
  job.entries(json_spirit::Array{original_entry(set, source.name)});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code == 0, c.job_succeeds) << result.output;

  std::map<std::string, std::string> const vms = folder_vms(original.folder_moid);
  // The name alone proves nothing, because after an overwrite the successor bears it. Only the old
  // moid shows that it is the original; count() comes first so that at() cannot throw.
  bool const original_there = vms.count(source.name) != 0 && vms.at(source.name) == source.moid;
  EXPECT_EQ(original_there, c.original_stays) << result.output;
  // A new machine has another moid and either the source's name or that name followed by "_". The
  // underscore matters: without it "VM1" would also match its neighbour "VM10".
  EXPECT_EQ(std::any_of(vms.begin(), vms.end(),
                          [&](const std::pair<const std::string, std::string> &vm) {
                            return vm.second != source.moid &&
                                   (vm.first == source.name || vm.first.rfind(source.name + "_", 0) == 0);
                          }),
            c.new_machine)
    << result.output;
  // The null test must come before the std::string is built, which is not allowed from a null
  // pointer. The "overwrite_flag" row has no duplicate_vm and so skips this block.
  if (c.new_machine && c.duplicate_vm != nullptr && std::string(c.duplicate_vm) == "overwrite")
  {
    // The successor took the name and, on an original-location restore
    // asked to keep them, the uuids.
    VM_Info restored = info_of(source.name, original.folder_moid);
    EXPECT_EQ(restored.instance_uuid, source.instance_uuid);
    EXPECT_EQ(restored.vm_uuid, source.uuid);
    EXPECT_NE(restored.vm_moid, source.moid);
    // During an overwrite the original may stand aside under a name with "_replaced_"; after a
    // successful job none may be left in the folder.
    size_t replaced = 0;
    for (const auto &vm : vms)
      replaced += vm.first.find("_replaced_") != std::string::npos ? 1 : 0;
    EXPECT_EQ(replaced, 0u) << "the replaced machine is removed";
  }
}

// On the protected resource "timestamp" still works, as it leaves the original alone, while
// "overwrite" must fail and change nothing. The name of a row becomes part of the test's name, so
// it must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  Cases, Restore_Duplicate_Policy,
  ::testing::Values(Policy_Case{"no_policy_no_overwrite", nullptr, false, false, false, true, false},
                    Policy_Case{"ignore", "ignore", true, false, false, true, false},
                    Policy_Case{"timestamp", "timestamp", false, false, true, true, true},
                    Policy_Case{"timestamp_protected", "timestamp", false, true, true, true, true},
                    Policy_Case{"overwrite", "overwrite", false, false, true, false, true},
                    Policy_Case{"overwrite_flag", nullptr, true, false, true, false, true},
                    Policy_Case{"overwrite_protected", "overwrite", false, true, false, true, false},
                    Policy_Case{"unregister", "unregister", false, false, true, false, true}),
  [](const ::testing::TestParamInfo<Policy_Case> &info) { return std::string(info.param.name); });

TEST_F(Restore_Executor, a_failed_overwrite_restore_brings_the_original_back)
{
  Vm const source = fresh_vm();
  std::string const set = commit_set(source);
  VM_Info original;
  ASSERT_TRUE(session()->get_vm_info(source.instance_uuid.c_str(), original));

  // The job fails once in the servant, after the new machine was made, and once in the creation
  // itself. Both passes use the same machine and set, so the second one can only work if the first
  // really put the original back.
  for (const char *how : {"servant", "creation"})
  {
    SCOPED_TRACE(how);
    // A new Job_Run per pass: the "fail" plan of the first pass lies in that job's directory and
    // does not reach the second.
    Job_Run job(24);
    job.options()["original_restore"] = true;
    job.options()["duplicate_vm"] = "overwrite";
    job.entries(json_spirit::Array{original_entry(set, source.name)});
    if (std::string(how) == "servant")
      job.plan(source.name, "fail");
    else
      ASSERT_TRUE(world().sim->fail_with_fault("CreateVM_Task", 1, "no room on the host"));
    Run_Result const &result = job.run();
    EXPECT_NE(result.exit_code, 0) << result.output;

    std::map<std::string, std::string> const vms = folder_vms(original.folder_moid);
    ASSERT_EQ(vms.count(source.name), 1u) << result.output;
    // Compared by uuid and not by moid, since a machine that is registered again may get a new
    // moid.
    VM_Info back = info_of(source.name, original.folder_moid);
    EXPECT_EQ(back.instance_uuid, source.instance_uuid) << "the original, registered again";
    EXPECT_EQ(back.vm_uuid, source.uuid);
    // Neither a set-aside original nor a half-made successor may be left under a name built from
    // the source's.
    for (const auto &vm : vms)
      EXPECT_NE(vm.first.rfind(source.name + "_", 0), 0u) << vm.first;
  }
}

TEST_F(Restore_Executor, a_template_backup_is_passed_on_as_one_under_a_timestamped_name)
{
  Vm const source = fresh_vm();
  // Only the flag in the backup set says template; the machine in the simulator is an ordinary
  // one. The servant's is_template must therefore come from the catalogue.
  std::string const set = commit_set(source, {}, true);
  Job_Run job(24);
  job.options()["original_restore"] = true;
  job.options()["duplicate_vm"] = "timestamp";
  job.options()["convert_template"] = true;
  job.entries(json_spirit::Array{original_entry(set, source.name)});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The target's name holds the time of the run, so the note is looked for among all targets and
  // the name is taken from it.
  std::vector<json_spirit::Object> const calls = job.all_calls();
  ASSERT_EQ(calls.size(), 1u) << result.output;
  const json_spirit::Object &sent = calls[0].at("catalogs").get_array().at(0).get_obj();
  EXPECT_TRUE(sent.at("is_template").get_bool());
  std::string const name = sent.at("target_vm_name").get_str();
  EXPECT_EQ(name.rfind(source.name + "_", 0), 0u) << name;
  // The suffix is "_" and 15 more characters, so a name of 10 characters grows to 26.
  EXPECT_EQ(name.size(), source.name.size() + 16) << name;
  EXPECT_TRUE(calls[0].at("options").get_obj().at("convert_template").get_bool());
}

TEST_F(Restore_Executor, two_entries_of_one_machine_under_timestamp_get_two_free_names)
{
  Vm const source = fresh_vm();
  std::string const set = commit_set(source);
  VM_Info original;
  ASSERT_TRUE(session()->get_vm_info(source.instance_uuid.c_str(), original));
  Job_Run job(24);
  job.options()["original_restore"] = true;
  job.options()["duplicate_vm"] = "timestamp";
  // Within one second both get the same time stamp.
  job.entries(json_spirit::Array{original_entry(set, source.name), original_entry(set, source.name)});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code, 0) << result.output;

  std::vector<json_spirit::Object> const calls = job.all_calls();
  ASSERT_EQ(calls.size(), 2u) << result.output;
  // A set drops equal names, so two calls with the same name would leave a size of 1. Each name
  // must also exist in the folder, which shows that two machines were made and not one used twice.
  std::set<std::string> names;
  for (const json_spirit::Object &call : calls)
    names.insert(call.at("catalogs").get_array().at(0).get_obj().at("target_vm_name").get_str());
  ASSERT_EQ(names.size(), 2u);
  std::map<std::string, std::string> const vms = folder_vms(original.folder_moid);
  for (const std::string &name : names)
  {
    EXPECT_EQ(name.rfind(source.name + "_", 0), 0u) << name;
    EXPECT_EQ(vms.count(name), 1u) << name;
  }
  EXPECT_EQ(vms.count(source.name), 1u) << "the original stays";
}

// An entry that lacks its target or its disks has to fail the job, not be skipped in silence. Each
// row leaves out one of the two, and the complete row shows that the same entry works otherwise.
struct Count_Case
{
  const char *name;
  int subtype;
  bool with_target; // the entry names an existing machine
  bool with_disks;
  bool job_succeeds;
};

class Restore_Counting : public Restore_Executor, public ::testing::WithParamInterface<Count_Case>
{
};

TEST_P(Restore_Counting, every_entry_counts)
{
  const Count_Case &c = GetParam();
  Vm const target = fresh_vm();
  std::string const set = commit_set(target);
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(session()->get_disk_info(target.instance_uuid.c_str(), 0, disks));
  // The target's name is given in all cases, but it is no substitute for target_vm_uuid: the rows
  // without a target must fail. Missing parts are left out of the entry altogether, not sent
  // empty.
  json_spirit::Object entry{{"catalog_uuid", set}, {"target_vm_name", target.name}};
  if (c.with_target)
    entry["target_vm_uuid"] = target.instance_uuid;
  if (c.with_disks)
    entry["disks"] = json_spirit::Array{json_spirit::Object{{"uuid", disks.at(0).disk_uuid},
                                                            {"rdm", false},
                                                            {"create", false},
                                                            {"source_disk_name", disks.at(0).disk_name}}};
  Job_Run job(c.subtype);
  job.entries(json_spirit::Array{entry});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code == 0, c.job_succeeds) << result.output;
  // The servant is called once for a complete entry and not at all for an incomplete one. With
  // disks but no target, for instance, 0 notes are expected, so the entry must be turned down
  // before a servant starts.
  EXPECT_EQ(job.calls(target.name).size(), c.with_target && c.with_disks ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Restore_Counting,
                         ::testing::Values(Count_Case{"disk_restore", 23, true, true, true},
                                           Count_Case{"disk_without_target", 23, false, true, false},
                                           Count_Case{"disk_without_disks", 23, true, false, false},
                                           Count_Case{"rollback", 27, true, true, true},
                                           Count_Case{"rollback_without_target", 27, false, true, false},
                                           Count_Case{"rollback_without_disks", 27, true, false, false}),
                         [](const ::testing::TestParamInfo<Count_Case> &info) { return std::string(info.param.name); });

TEST_F(Restore_Executor, a_vddk_parameter_file_that_cannot_be_written_ends_the_run_before_any_servant)
{
  // The run ends before it touches a machine, so a used one serves.
  const Vm &target = world().vms.front();
  std::vector<VM_Disk_Info> disks;
  ASSERT_TRUE(session()->get_disk_info(target.instance_uuid.c_str(), 0, disks));
  Job_Run job(23);
  // No file can be made in /proc/self, not even by root.
  fs::create_directories(job.var_dir());
  // The link takes the place of the "vmware" folder, so it must be made before the run. Creating
  // it would throw if the name existed; the component is new for each job, so it does not.
  fs::create_directory_symlink("/proc/self", job.var_dir() + "/vmware");
  job.entries(json_spirit::Array{json_spirit::Object{
    {"catalog_uuid", uuid_string()},
    {"target_vm_name", target.name},
    {"target_vm_uuid", target.instance_uuid},
    {"disks", json_spirit::Array{json_spirit::Object{{"uuid", disks.at(0).disk_uuid},
                                                     {"rdm", false},
                                                     {"create", false},
                                                     {"source_disk_name", disks.at(0).disk_name}}}}}});
  Run_Result const &result = job.run();
  EXPECT_NE(result.exit_code, 0) << result.output;
  // A failed exit alone could also come from the servant; the absence of notes shows that the run
  // ended before it.
  EXPECT_TRUE(job.all_calls().empty()) << result.output;
}

namespace
{
  std::vector<Config_File> config_files()
  {
    // Binary content with zero bytes and bytes above 127: the values run 0, 131, 11, 142 and so on
    // and repeat after 251 bytes. As 251 does not divide the usual block sizes, a block lost,
    // doubled or put in the wrong place changes the content. The string is built with its length,
    // so the zeros count.
    std::string nvram(70000, '\0');
    for (size_t i = 0; i < nvram.size(); ++i)
      nvram[i] = static_cast<char>((i * 131) % 251);
    // The ids 1, 2 and 3 are the default list of file_entry(). The names hold a blank, "&" and
    // "#", which must be escaped in a URL: an unescaped "#" would cut off the rest as a fragment.
    return {{1, "[LocalDS_0] vm a/vm a&b #1.vmx", "config", "displayName = \"vm a&b #1\"\nmemsize = \"64\"\n"},
            {2, "[LocalDS_0] vm a/vm a&b #1.nvram", "nvram", nvram},
            {3, "[LocalDS_0] vm a/vm a&b #1.vmdk", "vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"}};
  }

  // Returns an empty string if the machine has nothing on DATASTORE.
  std::string datastore_moid_of(const Vm &vm)
  {
    std::map<std::string, std::string> datastores;
    EXPECT_TRUE(session()->get_vm_datastores(vm.instance_uuid.c_str(), datastores));
    return datastores.count(DATASTORE) != 0 ? datastores.at(DATASTORE) : std::string();
  }

  json_spirit::Object file_entry(const std::string &set, const std::string &type, const std::string &path,
                                 const json_spirit::Array &files = {1, 2, 3})
  {
    // What path means depends on type: "[LocalDS_0] folder" for "datastore", a directory of this
    // computer for "local". For a datastore the caller adds "datastore_moid" itself.
    return json_spirit::Object{{"catalog_uuid", set}, {"files", files}, {"type", type}, {"path", path}};
  }

  std::string local_dir(const std::string &name)
  {
    // Starts each test with an empty directory, so the tests can count what they find there. It
    // lies under the server's root and is removed with it.
    std::string const dir = world().server.root() + "/file-restore/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  size_t upload_dirs_left()
  {
    // The cache directory is not divided by component, so a leftover of an earlier job of this
    // program is counted as well. The exists() test is needed because directory_iterator throws
    // for a missing directory.
    size_t left = 0;
    fs::path const cache = fs::path(world().server.root()) / "var/cache/quorvan/kestrum3/vmware";
    if (fs::exists(cache))
      for (const auto &entry : fs::directory_iterator(cache))
        left += entry.path().filename().string().rfind("restore-", 0) == 0 ? 1 : 0;
    return left;
  }
}

TEST_F(Restore_Executor, files_go_into_a_datastore_folder_whose_names_hold_blanks_ampersands_and_hashes)
{
  Vm const source = fresh_vm();
  std::vector<Config_File> const files = config_files();
  std::string const set = commit_set(source, files);
  // The test does not create this folder; the job has to make it before it can put files there.
  json_spirit::Object in_folder = file_entry(set, "datastore", "[LocalDS_0] restored files & #1");
  in_folder["datastore_moid"] = datastore_moid_of(source);
  // Only file 2, and no folder after the brackets: the file belongs at the top of the datastore.
  // Both entries run in one job.
  json_spirit::Object at_top = file_entry(set, "datastore", "[LocalDS_0]", {2});
  at_top["datastore_moid"] = in_folder["datastore_moid"];
  Job_Run job(26);
  job.entries(json_spirit::Array{in_folder, at_top});
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code, 0) << result.output;

  // The result is read from the simulator's directory on disk and not through the vSphere client,
  // so a name escaped wrongly on the way shows up as a missing file.
  std::string const ds = world().sim->datastore_dir(DATASTORE);
  // The expected path is put together from the extension: ".vmx" without its dot gives "restored
  // files & #1/vm a&b #1.vmx". The folder "vm a" of the backup must not appear.
  for (const Config_File &file : files)
    EXPECT_EQ(read_file(ds + "/restored files & #1/vm a&b #1." + fs::path(file.name).extension().string().substr(1)),
              file.content)
      << file.name;
  EXPECT_EQ(read_file(ds + "/vm a&b #1.nvram"), files[1].content);
  EXPECT_EQ(upload_dirs_left(), 0u) << "the run's upload directory is removed";
}

TEST_F(Restore_Executor, files_go_into_a_local_directory_replacing_a_link_without_following_it)
{
  Vm const source = fresh_vm();
  std::vector<Config_File> const files = config_files();
  std::string const set = commit_set(source, files);
  std::string const dir = local_dir("plain");
  // Lies beside the target directory. If the job wrote through the link made below, "keep" would
  // be overwritten here.
  std::string const outside = world().server.root() + "/file-restore/outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir + "/vm a&b #1.vmx");
  // An ordinary file is in the way too, and it must be replaced as a whole.
  std::ofstream(dir + "/vm a&b #1.nvram") << "old contents, longer than nothing";

  Job_Run job(26);
  job.entries(json_spirit::Array{file_entry(set, "local", dir)}, false);
  Run_Result const &result = job.run();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(read_file(outside), "keep") << "the link's target is untouched";
  EXPECT_FALSE(fs::is_symlink(dir + "/vm a&b #1.vmx"));
  EXPECT_EQ(read_file(dir + "/vm a&b #1.vmx"), files[0].content);
  EXPECT_EQ(read_file(dir + "/vm a&b #1.nvram"), files[1].content);
  EXPECT_EQ(read_file(dir + "/vm a&b #1.vmdk"), files[2].content);
  // A name that begins with a dot adds 100, so 3 can only mean three visible files. One hidden
  // leftover would give 103 and show in the message what went wrong.
  size_t entries = 0;
  for (const auto &entry : fs::directory_iterator(dir))
    entries += entry.path().filename().string()[0] == '.' ? 100 : 1;
  EXPECT_EQ(entries, 3u) << "no temporary file is left";
}

struct Refused_Directory_Case
{
  // Becomes part of the test's name and of the directory's name, so the cases do not share a
  // directory.
  const char *name;
  const char *how; // "link", "dot_dot", "relative", "missing_ids"
};

class Restore_File_Refused : public Restore_Executor, public ::testing::WithParamInterface<Refused_Directory_Case>
{
};

TEST_P(Restore_File_Refused, writes_nothing_and_fails_the_job)
{
  std::string const how = GetParam().how;
  Vm const source = fresh_vm();
  std::string const set = commit_set(source, config_files());
  // The real directory is the one inspected at the end, whatever path the job is given.
  std::string const real = local_dir(std::string("real_") + GetParam().name);
  std::string path = real;
  // The path cases ask for files the set does hold, so that the path alone is the reason to
  // refuse. The missing_ids case keeps the good path and asks for 1 and 7, of which the set has
  // only 1.
  json_spirit::Array ids{1, 2, 3};
  if (how == "link")
  {
    // remove() takes away a link left from before without touching the directory it points to, and
    // does not mind if there is none; create_symlink() would throw if the name were taken.
    path = world().server.root() + "/file-restore/link_" + GetParam().name;
    fs::remove(path);
    fs::create_symlink(real, path);
  }
  else if (how == "dot_dot")
    path = real + "/../" + fs::path(real).filename().string();
  else if (how == "relative")
    path = "file-restore/" + fs::path(real).filename().string();
  else
    ids = {1, 7};
  Job_Run job(26);
  job.entries(json_spirit::Array{file_entry(set, "local", path, ids)}, false);
  Run_Result const &result = job.run();
  EXPECT_NE(result.exit_code, 0) << result.output;
  size_t written = 0;
  for (const auto &entry : fs::directory_iterator(real))
    written += entry.path().filename().string()[0] == '.' ? 100 : 1;
  // With missing_ids the file that exists is still restored and the job fails because of id 7,
  // hence 1. In the path cases nothing may be written, not even a hidden temporary file.
  EXPECT_EQ(written, how == "missing_ids" ? 1u : 0u) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, Restore_File_Refused,
                         ::testing::Values(Refused_Directory_Case{"link", "link"},
                                           Refused_Directory_Case{"dot_dot", "dot_dot"},
                                           Refused_Directory_Case{"relative", "relative"},
                                           Refused_Directory_Case{"missing_ids", "missing_ids"}),
                         [](const ::testing::TestParamInfo<Refused_Directory_Case> &info) {
                           return std::string(info.param.name);
                         });
