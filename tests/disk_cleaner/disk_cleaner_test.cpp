// The HotAdd disk cleaner against the simulator: a simulated proxy machine
// (this machine's BIOS uuid and MAC address) gets disks of another machine
// attached, as a HotAdd backup leaves them; a pass detaches only those.

#include "vmware/common/disk_cleaner.h"
#include "vmware/common/websvcs_utils.h"

#include "identity/host_manager.h"
#include "job/job_mutex.h"
#include "json_rpc/global_json_rpc_channel.h"
#include "runtime/install_root.h"
#include "runtime/mkdir_p.h"
#include "runtime/network_interface_enumerator.h"
#include "support/backup_server_environment.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include <ace/Guard_T.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace
{
  // Null until the global test environment has set it up, so it may be used from SetUp and the
  // test bodies but not during static initialization. GoogleTest owns the environment object and
  // deletes it.
  Backup_Server_Process *server = nullptr;
  ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new Backup_Server_Environment<Global_JSON_RPC_Channel>(server));

  // Serves both as the id given to Host_Manager and as the key of the job mutex. The two must
  // agree, or the lock taken in the pass test would not hold the cleaner back.
  const char *const AGENT_HOST_UUID = "agent-host-1";
  const char *const DATASTORE = "LocalDS_0";

  // This machine's BIOS uuid as the firmware table gives it, and as vSphere
  // shows it (first three groups byte-swapped).
  const char *const PROXY_PRODUCT_UUID = "4C4C4544-0042-3510-8052-B4C04F4E4B32";
  // Byte by byte, 4C4C4544 becomes 44454c4c, 0042 becomes 4200 and 3510 becomes 1035; the last two
  // groups change only in case.
  const char *const PROXY_VSPHERE_UUID = "44454c4c-4200-1035-8052-b4c04f4e4b32";

  // Starts the simulator at its first use and shares it between the tests, so machines made by one
  // test are still there in the next: give each new machine its own name and BIOS uuid. A failed
  // start is not tried again, since the pointer is already set; the running() check in SetUp then
  // stops each fixture test.
  Vcsim_Process &simulator()
  {
    static Vcsim_Process *sim = nullptr;
    if (sim == nullptr)
    {
      Vcsim_Options options;
      options.machines = 1;
      sim = new Vcsim_Process(options);
      EXPECT_TRUE(sim->start()) << sim->last_error();
    }
    return *sim;
  }

  // Puts the uuid where product_path maps the firmware table's file, with the trailing newline the
  // kernel's file has too. A failed ASSERT here leaves only this helper, not the calling test.
  void write_product_uuid(const std::string &text)
  {
    std::string const path = product_path("/sys/class/dmi/id/product_uuid");
    ASSERT_TRUE(mkdir_p(path.substr(0, path.rfind('/')), 0755));
    write_file(path, text + "\n");
  }

  // The first address is enough to make a simulated machine pass for this host. EXPECT is used
  // because ASSERT cannot return from a function with a result, and the empty check keeps front()
  // off an empty vector.
  std::string local_mac()
  {
    std::vector<std::string> macs;
    EXPECT_TRUE(Network_Interface_Enumerator::get_all_mac_addr(macs));
    EXPECT_FALSE(macs.empty());
    return macs.empty() ? std::string() : macs.front();
  }

  // Where the simulator's first machine lives: its folder, pool, host and
  // datastore take the test's machines too.
  struct Placement
  {
    VM_Info template_info;
    std::string datastore_moid;
  };

  // Reads everything from the first machine listed, so it needs a simulator with at least one. If
  // that machine has no disk area on DATASTORE, the map lookup yields an empty id rather than an
  // error.
  Placement placement(WebService_Util &ws)
  {
    Placement p;
    json_spirit::Array rows;
    EXPECT_TRUE(ws.get_vms("", "", rows, nullptr));
    EXPECT_FALSE(rows.empty());
    std::string const uuid = rows.at(0).get_obj().at("uuid").get_str();
    EXPECT_TRUE(ws.get_vm_info(uuid.c_str(), p.template_info));
    std::map<std::string, std::string> datastores;
    EXPECT_TRUE(ws.get_vm_datastores(uuid.c_str(), datastores));
    p.datastore_moid = datastores[DATASTORE];
    return p;
  }

  struct Machine
  {
    std::string uuid;
    std::string instance_uuid;
    std::string moid;
    // Device key of the machine's SCSI controller, which disks are attached by; 0 means none was
    // found.
    int scsi_key = 0;
  };

  // Creates a machine with one SCSI controller and one network card beside the template's
  // placement. Failures are recorded but do not stop the test, so a caller that depends on the
  // machine has to check its moid or uuid.
  Machine make_machine(WebService_Util &ws, const Placement &place, const std::string &name,
                       const std::string &bios_uuid, const std::string &mac)
  {
    VM_Info info;
    info.vm_name = name;
    info.vm_uuid = bios_uuid;
    info.datastore = DATASTORE;
    info.memory_size = 32;
    info.cpu_num = 1;
    info.guestos_id = "otherGuest64";
    info.firmware = "bios";
    info.folder_moid = place.template_info.folder_moid;
    info.host_moid = place.template_info.host_moid;
    info.resource_pool_moid = place.template_info.resource_pool_moid;
    VM_Controller scsi;
    scsi.type = VM_CTRL_P_SCSI;
    VM_Network nic;
    nic.type = VM_NIC_VMXNET3;
    nic.backing_type = VM_NIC_BACKING_NETWORK;
    nic.name = "VM Network";
    // A manual address is kept as given. The cleaner compares addresses with this host's, so the
    // proxy must carry exactly local_mac() and the clone must not.
    nic.mac_type = "manual";
    nic.mac = mac;
    Machine m;
    EXPECT_TRUE(ws.create_vm(info, {scsi}, {nic}, m.uuid, m.instance_uuid, m.moid));
    // The controller's key is read back from the created machine, because the specification above
    // does not set one.
    std::vector<VM_Controller> controllers;
    EXPECT_TRUE(ws.get_controllers(m.uuid.c_str(), controllers));
    for (const VM_Controller &c : controllers)
      if (c.type == VM_CTRL_P_SCSI)
        m.scsi_key = c.key;
    return m;
  }

  // Creates a new thin disk and attaches it. The unit must be free on the controller; the tests
  // use 0 to 5, below unit 7, which a SCSI controller keeps for itself.
  void add_disk(WebService_Util &ws, const Placement &place, const Machine &m, const std::string &file, int unit,
                const std::string &uuid)
  {
    std::string const name = std::string("[") + DATASTORE + "] " + file;
    ASSERT_TRUE(ws.add_disk(m.uuid.c_str(), place.datastore_moid.c_str(), name.c_str(), uuid, m.scsi_key, unit,
                            1048576, DISK_THIN_PROVISION))
      << name;
  }

  std::vector<std::string> disk_names(WebService_Util &ws, const Machine &m)
  {
    std::vector<VM_Disk_Info> disks;
    EXPECT_TRUE(ws.get_disk_info(m.uuid.c_str(), 0, disks));
    std::vector<std::string> names;
    for (const VM_Disk_Info &disk : disks)
      names.push_back(disk.disk_name);
    // Sorted so that comparisons do not depend on the order in which the devices are listed.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Gives the datastore path form vSphere uses: "source_vm/disk0.vmdk" becomes "[LocalDS_0]
  // source_vm/disk0.vmdk".
  std::string ds(const std::string &file)
  {
    return std::string("[") + DATASTORE + "] " + file;
  }

  // Prepares what a registration needs: the host id for the whole suite, then for each test the
  // simulator known to the backup server as "vc" and a login of the test's own. The tests use that
  // login to build machines and look at disks independently of the cleaner.
  class Disk_Cleaner_Test : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      Host_Manager::instance()->set(AGENT_HOST_UUID, "agent-key", "", false);
    }

    void SetUp() override
    {
      ASSERT_TRUE(simulator().running());
      vcsim_test::trust(simulator());
      const Vcsim_Process &sim = simulator();
      // The id returned must be "vc", as the tests hand that id to push, which fetches the login
      // data by it.
      ASSERT_EQ("vc", server->add_resource("vc", sim.host(), sim.port(), sim.username(), sim.password(), sim.ssl()));
      ws_ = vcsim_test::login(sim);
      place_ = placement(*ws_);
    }

    void TearDown() override
    {
      // The cleaner is a singleton, so its registration and timer would otherwise carry over into
      // the next test.
      Disk_Cleaner::close_instance();
    }

    std::unique_ptr<WebService_Util> ws_;
    Placement place_;
  };
}

TEST(Disk_Cleaner_Bios_Uuid, Read_In_Both_Forms)
{
  struct Case
  {
    std::string file;
    bool valid;
    const char *original;
    const char *adjusted;
  };
  // A file far longer than a uuid is refused like a short bad one.
  std::string const long_text(200000, 'a');
  // Besides plain garbage, the bad rows cover a uuid one digit short and a valid uuid followed by
  // more text, short or very long: a good beginning is not enough.
  const Case cases[] = {
    {PROXY_PRODUCT_UUID, true, "4c4c4544-0042-3510-8052-b4c04f4e4b32", PROXY_VSPHERE_UUID},
    {"00112233-4455-6677-8899-AABBCCDDEEFF", true, "00112233-4455-6677-8899-aabbccddeeff",
     "33221100-5544-7766-8899-aabbccddeeff"},
    {"not a uuid", false, "", ""},
    {"00112233-4455-6677-8899-AABBCCDDEEF", false, "", ""},
    {"00112233-4455-6677-8899-AABBCCDDEEFF trailing", false, "", ""},
    {long_text, false, "", ""},
    {"00112233-4455-6677-8899-AABBCCDDEEFF" + long_text, false, "", ""},
  };
  for (const Case &c : cases)
  {
    write_product_uuid(c.file);
    // Opened before the uuid is read, so that it catches the error logged on the way. The messages
    // below cut the text to 80 characters because two rows are over 200000 long.
    Log_Capture log;
    Disk_Cleaner *cleaner = Disk_Cleaner::instance();
    EXPECT_EQ(c.valid, cleaner->get_bios_uuid()) << c.file.substr(0, 80);
    if (c.valid)
    {
      EXPECT_EQ(c.original, cleaner->original_bios_uuid());
      EXPECT_EQ(c.adjusted, cleaner->adjusted_bios_uuid());
    }
    else
      EXPECT_TRUE(log.contains(LM_ERROR, "The bios uuid is invalid.")) << c.file.substr(0, 80);
    // Each row must start from a new instance, not from the uuids of the row before.
    Disk_Cleaner::close_instance();
  }
  ::unlink(product_path("/sys/class/dmi/id/product_uuid").c_str());
  // With the file gone the read itself fails, which is logged differently from a file with bad
  // content.
  Log_Capture log;
  EXPECT_FALSE(Disk_Cleaner::instance()->get_bios_uuid());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get bios uuid."));
  Disk_Cleaner::close_instance();
}

TEST(Disk_Cleaner_Bios_Uuid, Reverse_Hex_Bytes_Leaves_Bad_Ranges_Alone)
{
  std::string text = "0123456789";
  // Both ends of the range are included: positions 0 to 7 hold the bytes 01 23 45 67, which turn
  // into 67 45 23 01, while 89 stays.
  Disk_Cleaner::reverse_hex_bytes(text, 0, 7);
  EXPECT_EQ("6745230189", text);
  // In turn: seven digits, which is no whole number of bytes; a single digit; an end before its
  // start; and an end of 11 where the last position is 9.
  for (auto range : {std::make_pair(0, 6), std::make_pair(4, 4), std::make_pair(6, 2), std::make_pair(8, 11)})
  {
    std::string same = "0123456789";
    Disk_Cleaner::reverse_hex_bytes(same, range.first, range.second);
    EXPECT_EQ("0123456789", same) << range.first << "-" << range.second;
  }
}

TEST(Disk_Cleaner_Timer, Opens_Once_With_A_Valid_Interval)
{
  write_product_uuid(PROXY_PRODUCT_UUID);
  Disk_Cleaner *cleaner = Disk_Cleaner::instance();
  // These lie just outside the limits; the calls with 1 and 1440 further down take the limits
  // themselves.
  for (unsigned int interval : {0u, 1441u})
  {
    Log_Capture log;
    EXPECT_FALSE(cleaner->open(interval));
    EXPECT_TRUE(log.contains(LM_ERROR, "Invalid VMware clean disks interval: " + std::to_string(interval) +
                                         ", must be in [1, 1440]"));
  }
  EXPECT_TRUE(cleaner->open(1));
  EXPECT_TRUE(cleaner->timer_scheduled());
  Log_Capture log;
  // 1440 is a valid interval, so only the running timer can be the reason here. The same value is
  // accepted once close has ended that timer.
  EXPECT_FALSE(cleaner->open(1440));
  EXPECT_TRUE(log.contains(LM_ERROR, "VMware disk cleaner timer is already running."));
  EXPECT_TRUE(cleaner->close());
  EXPECT_FALSE(cleaner->timer_scheduled());
  EXPECT_TRUE(cleaner->open(1440));
  Disk_Cleaner::close_instance();
}

TEST_F(Disk_Cleaner_Test, A_Machine_That_Is_Not_In_vSphere_Registers_Nothing)
{
  // No machine of the simulator has this uuid in either byte order. Not being a virtual machine
  // there is an ordinary case, hence an info message and not an error.
  write_product_uuid("11111111-2222-3333-4444-555555555555");
  Disk_Cleaner *cleaner = Disk_Cleaner::instance();
  ASSERT_TRUE(cleaner->get_bios_uuid());
  Log_Capture log;
  EXPECT_FALSE(cleaner->push("vc"));
  EXPECT_TRUE(log.contains(LM_INFO, "This host does not belong to VMware '" + simulator().host() + "'."));
  EXPECT_TRUE(cleaner->empty());
}

TEST_F(Disk_Cleaner_Test, A_Clone_With_Other_MAC_Addresses_Is_Not_The_Proxy)
{
  // Each of the swapped groups repeats one byte, so both forms of this uuid are the same. The
  // lookup by uuid therefore finds the clone, and only the comparison of MAC addresses can turn it
  // down.
  write_product_uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  Machine const clone = make_machine(*ws_, place_, "proxy_clone", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                                     "00:50:56:3f:00:99");
  ASSERT_FALSE(clone.moid.empty());
  Disk_Cleaner *cleaner = Disk_Cleaner::instance();
  ASSERT_TRUE(cleaner->get_bios_uuid());
  Log_Capture log;
  EXPECT_FALSE(cleaner->push("vc"));
  EXPECT_TRUE(log.contains(LM_WARNING, "does not match that of the current host")) << log.dump();
  EXPECT_TRUE(cleaner->empty());
  Log_Capture unknown;
  // An id the backup server does not know fails earlier, at fetching the login data.
  EXPECT_FALSE(cleaner->push("no-such-resource"));
  EXPECT_TRUE(unknown.contains(LM_ERROR, "Failed to get VMware login info of no-such-resource."));
}

TEST_F(Disk_Cleaner_Test, A_Pass_Detaches_Only_Disks_Of_Other_Machines)
{
  write_product_uuid(PROXY_PRODUCT_UUID);
  Machine const proxy = make_machine(*ws_, place_, "proxy_vm", PROXY_VSPHERE_UUID, local_mac());
  // The cleaner finds the proxy by this uuid, so the simulator must have kept the one asked for.
  ASSERT_EQ(PROXY_VSPHERE_UUID, proxy.uuid);
  // The proxy's own disks, in two directories.
  ASSERT_TRUE(mkdir_p(simulator().datastore_dir(DATASTORE) + "/proxy_data", 0755));
  // These two disks are what the registration records. Their directories matter later: disks that
  // turn up in either one are taken for the user's.
  add_disk(*ws_, place_, proxy, "proxy_vm/system.vmdk", 0, "6000C290-0000-0000-0000-000000000001");
  add_disk(*ws_, place_, proxy, "proxy_data/data.vmdk", 1, "6000C290-0000-0000-0000-000000000002");
  Machine const source = make_machine(*ws_, place_, "source_vm", "", "00:50:56:3f:00:01");
  add_disk(*ws_, place_, source, "source_vm/disk0.vmdk", 0, "6000C290-0000-0000-0000-0000000000a0");
  add_disk(*ws_, place_, source, "source_vm/disk1.vmdk", 1, "6000C290-0000-0000-0000-0000000000a1");

  Disk_Cleaner *cleaner = Disk_Cleaner::instance();
  // The test does not wait for the timer; it calls handle_timeout itself below.
  ASSERT_TRUE(cleaner->open(60));
  Log_Capture registration;
  // Must come before the HotAdd disks are attached, since the disks present now count as the
  // proxy's own.
  ASSERT_TRUE(cleaner->push("vc")) << registration.dump();
  EXPECT_TRUE(registration.contains(LM_DEBUG, "Detected 2 non-RDM disks on VMware"));
  // With a registration in place, push succeeds even for an id the backup server has never heard
  // of, which fails when nothing is registered.
  EXPECT_FALSE(cleaner->empty());
  // A second job's registration changes nothing.
  EXPECT_TRUE(cleaner->push("another-endpoint"));

  // A HotAdd backup of source_vm attaches its disks to the proxy and leaves
  // them; the user adds disks to the proxy in both of its directories.
  ASSERT_TRUE(ws_->add_existing_disk(proxy.moid, place_.datastore_moid.c_str(), ds("source_vm/disk0.vmdk").c_str(),
                                     proxy.scsi_key, 2));
  ASSERT_TRUE(ws_->add_existing_disk(proxy.moid, place_.datastore_moid.c_str(), ds("source_vm/disk1.vmdk").c_str(),
                                     proxy.scsi_key, 3));
  add_disk(*ws_, place_, proxy, "proxy_vm/user1.vmdk", 4, "6000C290-0000-0000-0000-000000000003");
  add_disk(*ws_, place_, proxy, "proxy_data/user2.vmdk", 5, "6000C290-0000-0000-0000-000000000004");
  std::vector<std::string> const attached = disk_names(*ws_, proxy);
  // Two disks of the proxy's own, two left by the backup and two added by the user.
  ASSERT_EQ(6u, attached.size());

  // While a job of this host runs, the pass does nothing.
  {
    // The read lock plays the running job. The pass runs on this same thread, so it has to give up
    // at once when the lock is taken; waiting for it would hang the test. The block's end releases
    // the lock for the real pass.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> job(Job_Mutex::get_rw(AGENT_HOST_UUID));
    ASSERT_TRUE(job.locked());
    cleaner->handle_timeout(ACE_Time_Value::zero, nullptr);
    EXPECT_EQ(attached, disk_names(*ws_, proxy));
    // The registration must outlive a skipped pass, or the disks would never be detached later.
    EXPECT_FALSE(cleaner->empty());
  }

  Log_Capture pass;
  cleaner->handle_timeout(ACE_Time_Value::zero, nullptr);
  // In the order disk_names sorts them, with proxy_data before proxy_vm. Both source_vm disks are
  // gone, and the user's disks stay although they were not there at registration.
  std::vector<std::string> const expected = {ds("proxy_data/data.vmdk"), ds("proxy_data/user2.vmdk"),
                                             ds("proxy_vm/system.vmdk"), ds("proxy_vm/user1.vmdk")};
  EXPECT_EQ(expected, disk_names(*ws_, proxy)) << pass.dump();
  EXPECT_TRUE(pass.contains(LM_DEBUG, "Disk '" + ds("proxy_data/user2.vmdk") + "' may have been added by user"));
  EXPECT_TRUE(pass.contains(LM_DEBUG, "Disk '" + ds("proxy_vm/user1.vmdk") + "' may have been added by user"));
  EXPECT_TRUE(pass.contains(LM_DEBUG, "Successfully removed disk '" + ds("source_vm/disk0.vmdk") + "'"));
  EXPECT_TRUE(cleaner->empty()) << "the registration ends with the pass";
  // Detached, not deleted: the other machine still has its files.
  std::string const dir = simulator().datastore_dir(DATASTORE);
  // Looks at the files directly in the simulator's local datastore directory, because the proxy's
  // disk list cannot tell a detached disk from a deleted one.
  EXPECT_EQ(0, ::access((dir + "/source_vm/disk0.vmdk").c_str(), F_OK));
  EXPECT_EQ(0, ::access((dir + "/source_vm/disk1.vmdk").c_str(), F_OK));
  EXPECT_EQ(2u, disk_names(*ws_, source).size());

  // Nothing registered: the next pass does not even log in.
  Log_Capture idle;
  // The message checked for belongs to the start of a check, so its absence shows that the pass
  // ended before that.
  cleaner->handle_timeout(ACE_Time_Value::zero, nullptr);
  EXPECT_FALSE(idle.contains("Checking VMware residual HotAdd disks"));
}
