/*
 * Builds the surroundings of the instant-recovery tests and wraps the mount and unmount tasks in
 * plain calls. A global test environment provides the server process; the first use of world()
 * then starts the simulator, registers it, creates the pool and opens both task handlers.
 * make_copy prepares a machine on disk, turns it into a snapshot, a filesystem and a copy record,
 * and mount_params describes its mount. run_mount and run_unmount start a task and wait for its
 * end, and the remaining helpers read the server's listings.
 */
#include "instant_recovery_fixture.h"

#include "support/backup_server_environment.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_login.h"

#include "http/upstream_json_restful_client.h"
#include "identity/host_manager.h"
#include "json_rpc/global_json_rpc_channel.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/subprocess.h"
#include "task_manager/task_manager.h"
#include "vmware/websvcs_agent/vmware_drop_task_handler.h"
#include "vmware/websvcs_agent/vmware_mount_task_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Handed to the environment registered below and null until that is set up, so nothing here may
  // touch it during static initialization.
  Backup_Server_Process *server_process = nullptr;

  ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(
    new Backup_Server_Environment<Upstream_JSON_RESTful_Client>(server_process));

  // Known to Host_Manager under this id, and named as the proxy in mount_params; the two must
  // agree.
  const char AGENT_UUID[] = "agent-ir";

  struct World
  {
    Vcsim_Process sim;
    std::string resource;
    ir_test::Placement placement;
    std::string data_dir;

    // ASSERT macros cannot be used in a constructor, so a failed step is reported and the
    // following ones still run.
    World()
    {
      EXPECT_TRUE(sim.start()) << sim.last_error();
      vcsim_test::trust(sim);
      // The simulator has to be running by now, since its address and port are passed on to the
      // server.
      resource = server_process->add_resource("vc-ir", sim.host(), sim.port(), sim.username(), sim.password(),
                                              sim.ssl());
      EXPECT_TRUE(Global_JSON_RPC_Channel::instance()->open(server_process->url(), server_process->access_key()));
      // Uses the same access key as the channel opened above.
      Host_Manager::instance()->set(AGENT_UUID, server_process->access_key(), "", false);
      // The ESXi hosts mount exports of the storage server's NFS service.
      EXPECT_TRUE(vcsim_controls::use_nfs_server_of(sim, *server_process));
      Value pool;
      Value body(Object{{"uuid", ir_test::POOL}});
      EXPECT_EQ(server_process->request("POST", "/q4/r/v2/pools", &body, &pool), 201);
      // The directory on disk that make_copy fills directly, without going through the server.
      data_dir = ir_test::member(pool, "data_dir").get_str();

      auto ws = vcsim_test::login(sim);
      Array vms;
      EXPECT_TRUE(ws->get_vms("", "", vms, nullptr));
      // The simulator's first machine lends its host, resource pool and folder to the machines the
      // tests create; an empty inventory would make at(0) throw.
      VM_Info vm;
      EXPECT_TRUE(ws->get_vm_info(ir_test::member(vms.at(0), "uuid").get_str().c_str(), vm));
      placement.host_moid = vm.host_moid;
      placement.pool_moid = vm.resource_pool_moid;
      placement.folder_moid = vm.folder_moid;
      // Both handlers must be open before a task is started, which is why run_mount calls world()
      // first.
      EXPECT_TRUE(VMware_Mount_Task_Handler::instance()->open());
      EXPECT_TRUE(VMware_Drop_Task_Handler::instance()->open());
      // These are static members, so the one-second polling applies to the whole process and not
      // to a single task.
      VMware_Mount_Task_Handler::search_interval_seconds = 1;
      VMware_Drop_Task_Handler::poweroff_interval_seconds = 1;
    }
  };

  World &world()
  {
    // Built on first use, after gtest has set up the environment, and kept until the process ends.
    static World *w = new World();
    return *w;
  }

  void write_file(const std::string &path, const std::string &text)
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
  }

  bool wait_task(const std::string &task_id)
  {
    Task_Manager *manager = Task_Manager_Singleton::instance();
    // Waiting comes first: the status read below would otherwise still be that of a running task.
    EXPECT_TRUE(manager->wait(task_id));
    Task_Manager::State state = Task_Manager::STATE_RUNNING;
    EXPECT_TRUE(manager->status(task_id, state));
    // Any other final state, failed or cancelled alike, counts as false.
    return state == Task_Manager::STATE_SUCCEEDED;
  }
}

namespace ir_test
{
  Backup_Server_Process &server()
  {
    return *server_process;
  }

  Vcsim_Process &vcenter()
  {
    return world().sim;
  }

  const std::string &resource()
  {
    return world().resource;
  }

  std::unique_ptr<WebService_Util> session()
  {
    return vcsim_test::login(world().sim);
  }

  const Placement &placement()
  {
    return world().placement;
  }

  // The order matters: the files are written first, then the snapshot freezes them, the filesystem
  // is made from the snapshot, and the record points at both. Calling this again empties the
  // pool's data but leaves the filesystems of earlier copies.
  Copy make_copy(const std::string &tag)
  {
    Copy copy;
    copy.uuid = "copy-" + tag;
    copy.vm_name = "vm" + tag;
    // A copy holds one machine: the pool's data is emptied first.
    for (const auto &entry : std::filesystem::directory_iterator(world().data_dir))
      std::filesystem::remove_all(entry.path());
    std::string const dir = world().data_dir + "/" + tag;
    std::filesystem::create_directories(dir + "/" + copy.vm_name);
    std::string const base = dir + "/" + copy.vm_name + "/" + copy.vm_name;
    // The configuration names its disk by bare file name, so the machine finds it in whatever
    // datastore the directory is mounted as.
    write_file(base + ".vmx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"13\"\n"
                              "displayName = \"" + copy.vm_name + "\"\nmemsize = \"64\"\nnumvcpus = \"1\"\n"
                              "guestOS = \"otherlinux-64\"\nscsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" + copy.vm_name + ".vmdk\"\n");
    // 3 MiB with data at odd offsets and holes between.
    uint64_t const size = 3 * 1024 * 1024;
    int fd = ::open((base + "-flat.vmdk").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0640);
    EXPECT_GE(fd, 0);
    // Sets the full size without writing, so whatever the loop below leaves untouched stays a hole
    // that reads as zeros.
    EXPECT_EQ(ftruncate(fd, size), 0);
    // The offsets are 4097, 1048910 and 2162689, none on a sector boundary. Their remainders by 26
    // are 15, 18 and 9, so the blocks are filled with "p", "s" and "j", and the leading tag makes
    // each copy's disk differ.
    for (uint64_t offset : {uint64_t(4097), uint64_t(1048577 + 333), uint64_t(2 * 1048576 + 65537)})
    {
      std::string const data(9000, static_cast<char>('a' + offset % 26));
      EXPECT_EQ(pwrite(fd, (tag + data).data(), tag.size() + data.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(tag.size() + data.size()));
    }
    ::close(fd);
    // The extent is counted in sectors of 512 bytes: 3145728 / 512 = 6144.
    write_file(base + ".vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                               "createType=\"vmfs\"\n\nRW " + std::to_string(size / 512) + " VMFS \"" + copy.vm_name +
                               "-flat.vmdk\"\n\nddb.adapterType = \"lsilogic\"\n");
    copy.flat_file = base + "-flat.vmdk";

    // The pool's data as it is now becomes a snapshot, and the copy's
    // filesystem is made from it.
    Value snapshot;
    EXPECT_EQ(server().request("POST", std::string("/q4/r/v2/pools/") + POOL + "/snapshots", nullptr, &snapshot), 201);
    // For tag "m1" this is "cm1_fs"; the tests recognise the mount's datastore by the part up to
    // the underscore.
    copy.filesystem = "c" + tag + "_fs";
    Value fs(Object{{"name", copy.filesystem}, {"snapshot_id", member(snapshot, "id")}});
    EXPECT_EQ(server().request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems", &fs, nullptr), 201);
    // The job id given here comes back as "definition_uuid" in the record of a mount.
    Value record(Object{{"uuid", copy.uuid},
                        {"pool_uuid", POOL},
                        {"filesystem", copy.filesystem},
                        {"snapshot_uuid", member(snapshot, "id")},
                        {"job_uuid", "job-" + tag}});
    EXPECT_EQ(server().request("POST", "/q4/r/v2/cdm/copies", &record, nullptr), 201);
    // The files as the filesystem holds them.
    std::filesystem::path const data(world().data_dir);
    // From here on the path leads into the copy's own filesystem, beside the pool's data
    // directory, because the file written above disappears with the next copy.
    copy.flat_file = (data.parent_path() / "filesystems" / copy.filesystem / tag / copy.vm_name /
                      (copy.vm_name + "-flat.vmdk"))
                       .string();
    return copy;
  }

  Object mount_params(const Copy &copy, const std::string &target_name)
  {
    const Placement &p = placement();
    // "res-ir" is what records() filters by, and "user-1" is the default user of run_unmount;
    // changing one side alone breaks the pairing.
    return Object{{"copy_uuid", copy.uuid},
                  {"host_uuid", resource()},
                  {"host_moid", p.host_moid},
                  // The host's address: the only client the export admits.
                  {"host_name", "127.0.0.1"},
                  {"resource_pool_moid", p.pool_moid},
                  {"vm_folder_moid", p.folder_moid},
                  {"target_vm_name", target_name},
                  {"redirect_snapshot", false},
                  {"start_vm", true},
                  {"use_nfs4", false},
                  {"proxy_uuid", AGENT_UUID},
                  {"uid", "user-1"},
                  {"resource_uuid", "res-ir"},
                  {"duplicate_vm", "ignore"}};
  }

  bool run_mount(const Object &params)
  {
    // Called for its effect: the first call opens the task handlers.
    world();
    std::string task_id;
    // False means either that the task was refused at the start or that it ran and failed; callers
    // cannot tell which.
    if (!VMware_Mount_Task_Handler::instance()->mount(params, task_id))
      return false;
    return wait_task(task_id);
  }

  bool run_unmount(uint64_t catalog_id, const std::string &uid)
  {
    std::string task_id;
    // JSON integers are signed here, hence the cast of the id.
    Object params{{"catalog_id", static_cast<int64_t>(catalog_id)}, {"uid", uid}};
    if (!VMware_Drop_Task_Handler::instance()->unmount(params, task_id))
      return false;
    return wait_task(task_id);
  }

  Array rows(const std::string &path)
  {
    Value answer;
    EXPECT_EQ(server().request("GET", path, nullptr, &answer), 200) << path;
    const Value &list = member(answer, "rows");
    // A missing or non-array "rows" gives an empty list. A status other than 200 is reported as a
    // test failure above.
    return list.type() == json_spirit::array_type ? list.get_array() : Array();
  }

  Array records()
  {
    Array mine;
    // The type is checked first because get_str throws on a value that is not a string.
    for (const Value &row : rows("/q4/r/instant_recovery/catalogs"))
      if (member(row, "resource_uuid").type() == json_spirit::str_type &&
          member(row, "resource_uuid").get_str() == "res-ir")
        mine.push_back(row);
    return mine;
  }

  uint64_t record_id(const Value &record)
  {
    const Value &id = member(record, "id");
    // Falls back to 0 when the id is missing or not an integer.
    return id.type() == json_spirit::int_type ? static_cast<uint64_t>(id.get_int64()) : 0;
  }

  bool nfs_listing_answers(const std::string &path, int version)
  {
    Value info;
    server().request("GET", "/q4/r/v2/nfs/server", nullptr, &info);
    // NFS 3 finds the export through a separate mount service and needs its port as well; version
    // 4 uses the NFS port alone. The result is "?nfsport=N&mountport=M" or "?nfsport=N&version=4".
    std::string url = "nfs://127.0.0.1" + path + "?nfsport=" + std::to_string(member(info, "nfs_port").get_int());
    url += version == 4 ? "&version=4" : "&mountport=" + std::to_string(member(info, "mount_port").get_int());
    int status = 0;
    // Both must hold: the program could be run, and it ended with exit code 0.
    return subprocess({"nfs-ls", url}, status) && subprocess_exit_code(status) == 0;
  }
}
