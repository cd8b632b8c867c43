// Disk layouts the randomized chain does not draw, each backed up by the
// agent's backup job (a full; a change and an incremental; a merge) and
// restored by its restore job: the merge set and the incremental as new
// machines, the full by quick rollback, into the machine's own disks and to
// new disks of the machine. Every restored disk is compared with the source's
// flat file as it was at that backup, read straight from the datastore by its
// data areas; every disk of a new machine must sit on the same kind of
// controller, bus and unit, on the same datastore and with the same
// provisioning as its source.
//
// The layouts: disks on every kind of controller; more disks than one SCSI
// controller holds; disks on two datastores with names that need escaping,
// of a machine with such a name; a datastore of such a name; an NFS datastore
// read through its export ("nas"); thick and thin disks, the smallest disk
// with data in its last sector only; a 2 TiB disk with data at both ends and
// across the 4 GiB marks; independent disks, beside a snapshot of the user's
// or of a machine off; each over the transports the backup offers (VDDK's
// nbd, the datastore HTTP interface, the NFS mount).

#include "chain_site.h"
#include "layout_machine.h"
#include "sparse_image.h"

#include "support/ganesha_process.h"
#include "support/mount_table.h"
#include "support/vcsim_login.h"

#include "vmware/common/utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace
{
  const int FULL = 1, INCREMENTAL = 2, MERGE = 6;
  const int DISK_RESTORE = 23, NEW_MACHINE = 24, QUICK_ROLLBACK = 27;
  const uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB, TiB = 1024 * GiB;

  struct Layout
  {
    const char *name;
    const char *transport; // of the backups
    std::vector<Layout_Controller> controllers;
    std::vector<Layout_Disk> disks;
    bool user_snapshot = false;
    const char *nas_datastore = nullptr; // an NFS datastore of this name added first
    bool independent_backed_up = false;  // the machine off, its independent persistent disks asked for
    const char *vm_name = nullptr;       // the machine renamed to it first
    bool nfs_export = false;             // the NFS datastore exported by the NFS server, for "nas"
    const char *restore_transport = "nbd";
  };

  std::ostream &operator<<(std::ostream &out, const Layout &layout) { return out << layout.name; }

  // A thin persistent disk of size bytes with data at the start and a change
  // in its middle.
  Layout_Disk plain_disk(int controller, int unit, const std::string &datastore, const std::string &path,
                         uint64_t size)
  {
    return Layout_Disk{controller, unit, datastore, path, size, "thin", "persistent",
                       {{0, 96 * KiB}, {size - 40 * KiB, 40 * KiB}}, {{size / 2 + 512, 5000}}};
  }

  Layout every_controller_kind()
  {
    Layout layout{"every_controller_kind", "nbd",
                  {{"ParaVirtualSCSIController", 0}, {"VirtualLsiLogicController", 1}, {"VirtualAHCIController", 0},
                   {"VirtualNVMEController", 0}, {"VirtualIDEController", 1}, {"VirtualLsiLogicSASController", 3}},
                  {}};
    layout.disks = {plain_disk(0, 1, "LocalDS_0", "kinds/scsi0_1.vmdk", 2 * MiB),
                    plain_disk(1, 9, "LocalDS_0", "kinds/scsi1_9.vmdk", 3 * MiB),
                    plain_disk(2, 0, "LocalDS_0", "kinds/sata0_0.vmdk", 2 * MiB + 64 * KiB),
                    plain_disk(2, 29, "LocalDS_0", "kinds/sata0_29.vmdk", 1 * MiB),
                    plain_disk(3, 1, "LocalDS_0", "kinds/nvme0_1.vmdk", 4 * MiB),
                    plain_disk(4, 1, "LocalDS_0", "kinds/ide1_1.vmdk", 2 * MiB),
                    plain_disk(5, 15, "LocalDS_0", "kinds/scsi3_15.vmdk", 1 * MiB)};
    return layout;
  }

  Layout more_disks_than_one_controller_holds(const char *transport)
  {
    // Fifteen on one controller (unit 7 is the controller's own), two on a
    // second one.
    Layout layout{"", transport, {{"VirtualLsiLogicController", 1}, {"VirtualLsiLogicSASController", 2}}, {}};
    for (int bus = 0; bus <= 1; ++bus)
      for (int unit = 0; unit <= (bus == 0 ? 15 : 1); ++unit)
        if (unit != 7)
          layout.disks.push_back(plain_disk(bus, unit, "LocalDS_0",
                                            "many/scsi" + std::to_string(bus + 1) + "_" + std::to_string(unit) + ".vmdk",
                                            1 * MiB + 64 * KiB * static_cast<uint64_t>(unit % 3)));
    return layout;
  }

  Layout two_datastores_and_escaped_names(const char *transport)
  {
    // The configuration file stays on LocalDS_0; most disks go elsewhere.
    Layout layout{"", transport, {{"ParaVirtualSCSIController", 0}}, {}};
    layout.vm_name = transport == std::string("http") ? "Layout VM é #1 & co 100% (http)" : "Layout VM é #1 & co 100%";
    layout.disks = {plain_disk(0, 4, "LocalDS_1", "other ds/a b+c.vmdk", 2 * MiB),
                    plain_disk(0, 1, "LocalDS_1", "other ds/disque é ü ß.vmdk", 2 * MiB),
                    plain_disk(0, 2, "LocalDS_0", "odd names/x%41&y=z#1;[2].vmdk", 1 * MiB),
                    plain_disk(0, 3, "LocalDS_1", "other ds/it's (1) ~!$@.vmdk", 1 * MiB),
                    // One file name on two datastores and in two folders.
                    plain_disk(0, 5, "LocalDS_0", "same/disk.vmdk", 1 * MiB),
                    plain_disk(0, 6, "LocalDS_1", "same/disk.vmdk", 1 * MiB),
                    plain_disk(0, 8, "LocalDS_1", "other ds/same/disk.vmdk", 1 * MiB)};
    return layout;
  }

  // Datastore names are unique in a datacenter: each row names its own.
  Layout datastore_of_an_odd_name(const char *transport, const char *name)
  {
    Layout layout{"", transport, {{"ParaVirtualSCSIController", 0}}, {}};
    layout.nas_datastore = name;
    layout.disks = {plain_disk(0, 1, layout.nas_datastore, "vm dir/disk one.vmdk", 2 * MiB),
                    plain_disk(0, 2, layout.nas_datastore, "vm dir/disk two.vmdk", 1 * MiB),
                    plain_disk(0, 3, "LocalDS_0", "odd ds/disk.vmdk", 1 * MiB)};
    return layout;
  }

  // Disks on an NFS datastore read and written through the agent's local
  // mount of its export ("nas"), the others through VDDK.
  Layout nfs_datastore_over_nas()
  {
    Layout layout{"nfs_datastore_over_nas", "nas:nbd", {{"ParaVirtualSCSIController", 0}, {"VirtualAHCIController", 0}},
                  {}};
    layout.nas_datastore = "nfs layout ds";
    layout.nfs_export = true;
    layout.restore_transport = "nas:nbd";
    layout.disks = {plain_disk(0, 1, layout.nas_datastore, "vm/a b+c.vmdk", 2 * MiB),
                    plain_disk(1, 3, layout.nas_datastore, "vm/sata disk é.vmdk", 3 * MiB + 64 * KiB),
                    Layout_Disk{0, 2, layout.nas_datastore, "vm/large.vmdk", 64 * GiB, "thin", "persistent",
                                {{0, 1 * MiB}, {4 * GiB - 512, 4096}, {64 * GiB - 64 * KiB, 64 * KiB}},
                                {{32 * GiB, 70 * KiB}, {64 * GiB - 512, 512}}},
                    plain_disk(0, 3, "LocalDS_0", "nfs layout/local.vmdk", 1 * MiB)};
    return layout;
  }

  Layout provisioning_and_edge_sizes()
  {
    Layout layout{"provisioning_and_edge_sizes", "nbd", {{"ParaVirtualSCSIController", 0}}, {}};
    layout.disks = {
      plain_disk(0, 5, "LocalDS_0", "prov/thin.vmdk", 3 * MiB),
      Layout_Disk{0, 1, "LocalDS_0", "prov/lazy.vmdk", 3 * MiB, "lazy", "persistent",
                  {{64 * KiB, 100 * KiB}}, {{2 * MiB, 512}}},
      Layout_Disk{0, 2, "LocalDS_0", "prov/eager.vmdk", 3 * MiB, "eager", "persistent",
                  {{0, 512}, {3 * MiB - 512, 512}}, {{1 * MiB + 4096, 70 * KiB}}},
      // The smallest disk vSphere makes, data in its last sector only.
      Layout_Disk{0, 3, "LocalDS_0", "prov/smallest.vmdk", 1 * MiB, "thin", "persistent",
                  {{1 * MiB - 512, 512}}, {{1 * MiB - 1024, 512}}},
      // Smaller than a changed-area block and a part.
      Layout_Disk{0, 6, "LocalDS_0", "prov/tiny.vmdk", 4 * KiB, "thin", "persistent", {{3 * KiB, 512}},
                  {{0, 512}}},
      // Blank at the full, data only in its last sector at the incremental.
      Layout_Disk{0, 4, "LocalDS_0", "prov/blank.vmdk", 2 * MiB + 512, "thin", "persistent", {},
                  {{2 * MiB, 512}}}};
    return layout;
  }

  Layout large_sparse_disk(const char *transport)
  {
    Layout layout{"", transport, {{"ParaVirtualSCSIController", 0}}, {}};
    uint64_t const size = 2 * TiB;
    layout.disks = {
      Layout_Disk{0, 1, "LocalDS_0", "large/two_tib.vmdk", size, "thin", "persistent",
                  {{0, 4 * MiB}, {4 * GiB - 32 * KiB, 64 * KiB}, {size - 4 * MiB, 4 * MiB}},
                  {{8 * GiB - 512, 1024}, {1 * TiB + 12345 * 512, 3 * MiB}, {size - 512, 512}}}};
    return layout;
  }

  Layout independent_disk_beside_user_snapshot()
  {
    Layout layout{"independent_disk_beside_user_snapshot", "nbd", {{"ParaVirtualSCSIController", 0}}, {}};
    layout.disks = {plain_disk(0, 2, "LocalDS_0", "indep/system.vmdk", 2 * MiB),
                    Layout_Disk{0, 1, "LocalDS_0", "indep/scratch.vmdk", 2 * MiB, "thin", "independent_persistent",
                                {{0, 64 * KiB}}, {{1 * MiB, 64 * KiB}}}};
    layout.user_snapshot = true;
    return layout;
  }

  // The layout under its name, its files in a directory of that name: two
  // layouts of one shape must not share files.
  Layout independent_disks_of_a_machine_off()
  {
    Layout layout{"independent_disks_of_a_machine_off", "nbd", {{"ParaVirtualSCSIController", 0}}, {}};
    layout.disks = {plain_disk(0, 1, "LocalDS_0", "indep off/system.vmdk", 2 * MiB),
                    Layout_Disk{0, 2, "LocalDS_0", "indep off/data.vmdk", 2 * MiB, "thin", "independent_persistent",
                                {{0, 64 * KiB}, {2 * MiB - 512, 512}}, {{1 * MiB, 64 * KiB}}},
                    Layout_Disk{0, 3, "LocalDS_0", "indep off/scratch.vmdk", 1 * MiB, "thin",
                                "independent_nonpersistent", {{0, 4096}}, {{8192, 4096}}}};
    layout.independent_backed_up = true;
    return layout;
  }

  Layout named(Layout layout, const char *name)
  {
    layout.name = name;
    for (Layout_Disk &disk : layout.disks)
      disk.path = std::string(name) + "/" + disk.path;
    return layout;
  }

  std::vector<Layout> layouts()
  {
    return {every_controller_kind(),
            named(more_disks_than_one_controller_holds("nbd"), "more_disks_than_one_controller_holds_over_nbd"),
            named(two_datastores_and_escaped_names("nbd"), "two_datastores_and_escaped_names_over_nbd"),
            named(two_datastores_and_escaped_names("http"), "two_datastores_and_escaped_names_over_http"),
            named(datastore_of_an_odd_name("nbd", "NAS store (2) #a&b=c%20"), "datastore_of_an_odd_name_over_nbd"),
            named(datastore_of_an_odd_name("http", "NAS store (3) #a&b=c%20"), "datastore_of_an_odd_name_over_http"),
            nfs_datastore_over_nas(),
            provisioning_and_edge_sizes(),
            named(large_sparse_disk("nbd"), "large_sparse_disk_over_nbd"),
            named(large_sparse_disk("http"), "large_sparse_disk_over_http"),
            independent_disk_beside_user_snapshot(),
            independent_disks_of_a_machine_off()};
  }

}

class Disk_Layouts : public ::testing::TestWithParam<Layout>
{
protected:
  static void SetUpTestSuite()
  {
    work_dir_ = std::string(TEST_BINARY_DIR) + "/test-tmp/disk_layouts_" + std::to_string(::getpid());
    site_ = new Chain_Site;
    // Over HTTPS: the module reads disks through the datastore HTTP
    // interface only over TLS.
    if (!site_->start(work_dir_, 7, 2, true))
      failure_ = "the site did not start: " + site_->failure();
  }

  static void TearDownTestSuite()
  {
    // Whatever a failed case left mounted goes before the files under it.
    if (site_ != nullptr)
      detach_mounts_under(site_->server().root());
    delete ganesha_;
    ganesha_ = nullptr;
    delete site_;
    site_ = nullptr;
    std::filesystem::remove_all(work_dir_);
  }

  void SetUp() override
  {
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_LT(next_vm_, site_->site().vms.size()) << "no machine left for the layout";
    vm_ = site_->site().vms[next_vm_++];
    ws_ = vcsim_test::login(site_->sim());
    ASSERT_TRUE(ws_->get_vm_info(vm_.instance_uuid.c_str(), info_));
  }

  // Whether the layout's backups take the disk.
  static bool backed_up(const Made_Disk &disk)
  {
    std::string const mode = disk.layout->mode;
    return mode == "persistent" || (GetParam().independent_backed_up && mode == "independent_persistent");
  }

  // The new catalogue set of a backup job of the machine; empty when the
  // run failed or made none.
  std::string backup(int subtype, const std::string &transport)
  {
    std::set<std::string> before;
    for (const json_spirit::Value &set : site_->sets_of(vm_.instance_uuid))
      before.insert(set.get_obj().at("uuid").get_str());
    json_spirit::Object options{{"vddk", "8.0"}, {"channels", 1}, {"transport_mode", transport}};
    if (GetParam().independent_backed_up)
      options["independent_disk"] = true;
    Job_Outcome const outcome = site_->backup(vm_, subtype, options);
    last_output_ = outcome.output + outcome.events;
    // The job's summary names the transports its servant used: the one asked
    // for first.
    std::string const first = transport.substr(0, transport.find(':'));
    EXPECT_NE(outcome.output.find("transport " + first), std::string::npos)
      << "the run did not go over " << first << ":\n" << outcome.output;
    EXPECT_EQ(outcome.exit_code, 0) << "backup of kind " << subtype << " over " << transport << ":\n"
                                    << outcome.reasons();
    std::string made;
    for (const json_spirit::Value &set : site_->sets_of(vm_.instance_uuid))
      if (before.count(set.get_obj().at("uuid").get_str()) == 0)
        made = set.get_obj().at("uuid").get_str();
    return outcome.exit_code == 0 ? made : std::string();
  }

  // A restore of the set to the machine's own disks, or with as_new_disks
  // to new disks the servant places on free controller units beside them.
  json_spirit::Object restore_definition(const std::string &set_uuid, int subtype,
                                         const std::vector<Made_Disk> &disks, bool as_new_disks = false) const
  {
    json_spirit::Object entry{{"catalog_uuid", set_uuid}, {"target_vm_name", info_.vm_name}};
    json_spirit::Object options{
      {"vddk", "8.0"}, {"transport_mode", GetParam().restore_transport}, {"channels", 1}, {"restore_nics", false}};
    if (subtype == NEW_MACHINE)
    {
      options["original_restore"] = true;
      options["duplicate_vm"] = "timestamp";
      // The CD-ROM drive first, on its recorded controller and unit: the
      // disks go beside it.
      options["restore_cdroms"] = true;
    }
    else
    {
      json_spirit::Array listed;
      for (const Made_Disk &disk : disks)
      {
        if (!backed_up(disk))
          continue;
        json_spirit::Object entry{
          {"uuid", disk.uuid}, {"rdm", false}, {"create", as_new_disks}, {"source_disk_name", disk.name}};
        if (as_new_disks)
        {
          std::string const provisioning = disk.layout->provisioning;
          entry["disk_name"] = "[" + disk.layout->datastore + "]";
          entry["datastore_moid"] = disk.datastore_moid;
          entry["controller_key"] = -1;
          entry["unit_number"] = -1;
          entry["provisioning"] = provisioning == "thin" ? 1 : provisioning == "lazy" ? 2 : 3;
          entry["retain_uuid"] = false;
        }
        listed.push_back(entry);
      }
      entry["target_vm_uuid"] = vm_.instance_uuid;
      entry["disks"] = listed;
    }
    return json_spirit::Object{{"type", 2},
                               {"subtype", subtype},
                               {"name", "disk layout restore"},
                               {"host_id", site_->site().resource},
                               {"target", json_spirit::Object{{"uuid", site_->site().resource}, {"name", "vCenter"}}},
                               {"options", options},
                               {"source", json_spirit::Object{{"id", site_->site().resource},
                                                              {"name", "simulated vCenter"},
                                                              {"pool_uuid", Chain_Site::POOL},
                                                              {"entries", json_spirit::Array{entry}}}}};
  }

  std::vector<Sparse_Image> images_of(const std::vector<Made_Disk> &disks)
  {
    std::vector<Sparse_Image> images(disks.size());
    for (size_t i = 0; i < disks.size(); ++i)
    {
      std::string error;
      EXPECT_TRUE(read_sparse_image(disks[i].flat, images[i], error)) << error;
    }
    return images;
  }

  std::string new_machine()
  {
    std::map<std::string, std::string> vms;
    std::string found;
    EXPECT_TRUE(ws_->get_all_vms(info_.folder_moid, vms));
    for (const auto &vm : vms)
      if (vm.first.rfind(info_.vm_name + "_", 0) == 0)
      {
        EXPECT_TRUE(found.empty()) << "a second new machine " << vm.first;
        found = vm.second;
      }
    return found;
  }

  // Every backed-up disk of the new machine machine_moid sits where its
  // source sits and holds the source's bytes of the point.
  void expect_new_machine(const std::string &machine_moid, const std::vector<Made_Disk> &disks,
                          const std::vector<Sparse_Image> &point, const Layout &layout)
  {
    json_spirit::Array asked{json_spirit::Object{{"moid", machine_moid}, {"type", "VirtualMachine"}}}, found;
    ASSERT_TRUE(ws_->get_vms_instance_uuid(asked, found));
    ASSERT_FALSE(found.empty());
    std::string const instance = found[0].get_obj().at("instance_uuid").get_str();
    std::vector<VM_Disk_Info> restored;
    std::vector<VM_Controller> controllers;
    ASSERT_TRUE(ws_->get_disk_info(instance.c_str(), 0, restored));
    ASSERT_TRUE(ws_->get_controllers(instance.c_str(), controllers));
    std::vector<VM_Disk_Info> source;
    ASSERT_TRUE(ws_->get_disk_info(vm_.instance_uuid.c_str(), 0, source));
    size_t wanted = 0;
    for (size_t i = 0; i < disks.size(); ++i)
    {
      const Made_Disk &disk = disks[i];
      if (!backed_up(disk))
        continue;
      ++wanted;
      SCOPED_TRACE(disk.name);
      const VM_Disk_Info *match = nullptr;
      for (const VM_Disk_Info &candidate : restored)
        if (candidate.disk_uuid == disk.uuid)
          match = &candidate;
      ASSERT_NE(match, nullptr) << "the new machine has no disk of uuid " << disk.uuid;
      const Layout_Controller &wanted_controller = layout.controllers[static_cast<size_t>(disk.layout->controller)];
      const VM_Controller *controller = nullptr;
      for (const VM_Controller &candidate : controllers)
        if (candidate.key == match->disk_ctrl_key)
          controller = &candidate;
      ASSERT_NE(controller, nullptr) << "no controller of key " << match->disk_ctrl_key;
      EXPECT_EQ(static_cast<int>(controller->type), controller_type_number(wanted_controller.type));
      EXPECT_EQ(controller->bus_num, wanted_controller.bus);
      EXPECT_EQ(match->disk_unit_number, disk.layout->unit);
      EXPECT_EQ(match->datastore_moid, disk.datastore_moid);
      for (const VM_Disk_Info &was : source)
      {
        if (was.disk_uuid == disk.uuid)
        {
          EXPECT_EQ(static_cast<int>(match->disk_delta_flag), static_cast<int>(was.disk_delta_flag))
            << "provisioning";
        }
      }
      std::string const flat =
        flat_path_of(machine_->datastore_dir(get_datastore_name(match->disk_name)) + "/" +
                     get_disk_path(match->disk_name));
      EXPECT_EQ(sparse_difference(point[i], flat), "") << "restored as " << match->disk_name;
    }
    EXPECT_EQ(restored.size(), wanted);
  }

  // An NFS datastore of that name on the machine's host, its files in a
  // local directory that the VDDK stand-in maps too.
  void add_nas_datastore(const std::string &name, const std::string &dir, Layout_Machine &machine)
  {
    std::filesystem::create_directories(dir);
    NAS_Datastore nas;
    nas.host = "127.0.0.1";
    nas.mountpoint = dir;
    nas.datastore_name = name;
    std::string moid;
    ASSERT_TRUE(ws_->add_nas_datastore(info_.host_moid, nas, moid));
    std::ofstream(site_->vddk().map_path(), std::ios::app) << name << "\t" << dir << "\n";
    machine.add_datastore_dir(name, dir);
  }

  // The NFS server exports dir; the agents of the jobs mount it for their
  // servants (through the mount stand-in) on "vmware.mount.datastore".
  static void export_over_nfs(const std::string &dir)
  {
    std::filesystem::create_directories(dir);
    ganesha_ = new Ganesha_Process;
    ASSERT_TRUE(ganesha_->start({{dir}})) << ganesha_->last_error();
    ASSERT_TRUE(ganesha_->wait_for_export(dir));
    use_nfs_mount_standin(*ganesha_, site_->server().root() + "/mount_commands.log");
    site_->agent_service("dynamic vmware.mount.datastore JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
                         ":_make_JSON_RPC_VMware_Mount_NFS_Handler() active");
    nfs_export_ = dir;
  }

  // The disks the machine has beyond those it had (present) hold the
  // sources' bytes of the point, one new disk for each backed-up source.
  void expect_new_disks(const std::vector<VM_Disk_Info> &present, const std::vector<Made_Disk> &disks,
                        const std::vector<Sparse_Image> &point)
  {
    std::vector<VM_Disk_Info> after;
    ASSERT_TRUE(ws_->get_disk_info(vm_.instance_uuid.c_str(), 0, after));
    std::set<int> old_keys;
    for (const VM_Disk_Info &disk : present)
      old_keys.insert(disk.disk_key);
    std::vector<bool> matched(disks.size(), false);
    size_t added = 0, wanted = 0;
    for (size_t i = 0; i < disks.size(); ++i)
      wanted += backed_up(disks[i]) ? 1 : 0;
    for (const VM_Disk_Info &disk : after)
    {
      if (old_keys.count(disk.disk_key) != 0)
        continue;
      ++added;
      std::string const flat = flat_path_of(machine_->datastore_dir(get_datastore_name(disk.disk_name)) + "/" +
                                            get_disk_path(disk.disk_name));
      bool found = false;
      for (size_t i = 0; i < disks.size() && !found; ++i)
        if (backed_up(disks[i]) && !matched[i] && sparse_difference(point[i], flat).empty())
          found = matched[i] = true;
      EXPECT_TRUE(found) << "the new disk " << disk.disk_name << " on controller " << disk.disk_ctrl_key << " unit "
                         << disk.disk_unit_number << " holds the bytes of no source disk";
    }
    EXPECT_EQ(added, wanted);
  }

  static Chain_Site *site_;
  static Ganesha_Process *ganesha_;
  static std::string nfs_export_;
  static std::string work_dir_;
  static std::string failure_;
  static size_t next_vm_;

  Site_Vm vm_;
  VM_Info info_;
  std::unique_ptr<WebService_Util> ws_;
  const Layout_Machine *machine_ = nullptr;
  std::string last_output_;
};

Chain_Site *Disk_Layouts::site_ = nullptr;
Ganesha_Process *Disk_Layouts::ganesha_ = nullptr;
std::string Disk_Layouts::nfs_export_;
std::string Disk_Layouts::work_dir_;
std::string Disk_Layouts::failure_;
size_t Disk_Layouts::next_vm_ = 0;

TEST_P(Disk_Layouts, backs_up_and_restores_every_disk_byte_for_byte_in_its_place)
{
  const Layout &layout = GetParam();
  Layout_Machine machine(site_->sim(), *ws_, vm_.moid, vm_.instance_uuid);
  machine_ = &machine;
  if (layout.independent_backed_up)
  {
    ASSERT_TRUE(machine.power_off()) << machine.error();
  }
  if (layout.vm_name != nullptr)
  {
    ASSERT_TRUE(machine.rename(layout.vm_name)) << machine.error();
    ASSERT_TRUE(ws_->get_vm_info(vm_.instance_uuid.c_str(), info_));
    // vCenter keeps a name's "%" escaped, so that it never reads as a path.
    std::string kept;
    for (const char *c = layout.vm_name; *c != '\0'; ++c)
      kept += *c == '%' ? std::string("%25") : std::string(1, *c);
    ASSERT_EQ(info_.vm_name, kept);
    vm_.name = info_.vm_name;
  }
  if (layout.nfs_export)
  {
    ASSERT_NO_FATAL_FAILURE(export_over_nfs(site_->server().root() + "/nfs/layouts"));
    ASSERT_NO_FATAL_FAILURE(add_nas_datastore(layout.nas_datastore, nfs_export_, machine));
  }
  else if (layout.nas_datastore != nullptr)
  {
    ASSERT_NO_FATAL_FAILURE(add_nas_datastore(layout.nas_datastore, work_dir_ + "/nas/" + std::to_string(next_vm_),
                                              machine));
  }
  ASSERT_TRUE(machine.build(layout.controllers, layout.disks)) << machine.error();
  ASSERT_TRUE(machine.write_first(1)) << machine.error();
  const std::vector<Made_Disk> &disks = machine.disks();

  std::vector<Sparse_Image> const at_full = images_of(disks);
  std::string const full = backup(FULL, layout.transport);
  ASSERT_FALSE(full.empty()) << last_output_;
  for (const Made_Disk &disk : disks)
  {
    if (!backed_up(disk))
    {
      EXPECT_NE(last_output_.find("independent"), std::string::npos)
        << "the run does not say it left out " << disk.name << ":\n" << last_output_;
    }
  }

  // The user's snapshot once change tracking is on (vSphere turns it on
  // only on a machine without snapshots): the incremental reads the disks'
  // current state above it.
  if (layout.user_snapshot)
  {
    ASSERT_TRUE(machine.take_user_snapshot("before the update")) << machine.error();
  }
  ASSERT_TRUE(machine.write_change(2)) << machine.error();
  std::vector<Sparse_Image> const at_incremental = images_of(disks);
  std::string const incremental = backup(INCREMENTAL, layout.transport);
  ASSERT_FALSE(incremental.empty()) << last_output_;

  {
    // A merge backup set holds each disk whole in the pool's filesystem.
    SCOPED_TRACE("a merge backup restored as a new machine");
    std::string const merged = backup(MERGE, layout.transport);
    ASSERT_FALSE(merged.empty()) << last_output_;
    Job_Outcome const outcome = site_->restore(restore_definition(merged, NEW_MACHINE, disks));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.reasons();
    std::string const made = new_machine();
    ASSERT_FALSE(made.empty()) << outcome.reasons();
    expect_new_machine(made, disks, at_incremental, layout);
    EXPECT_TRUE(ws_->delete_vm(made));
  }
  {
    SCOPED_TRACE("the incremental restored as a new machine");
    Job_Outcome const outcome = site_->restore(restore_definition(incremental, NEW_MACHINE, disks));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.reasons();
    std::string const made = new_machine();
    ASSERT_FALSE(made.empty()) << outcome.reasons();
    expect_new_machine(made, disks, at_incremental, layout);
    EXPECT_TRUE(ws_->delete_vm(made));
  }
  {
    // Only what changed since the full is written back, through the
    // changed areas of the disks' change ids.
    SCOPED_TRACE("the full restored by quick rollback");
    std::vector<Sparse_Image> const before = images_of(disks);
    Job_Outcome const outcome = site_->restore(restore_definition(full, QUICK_ROLLBACK, disks));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.reasons();
    for (size_t i = 0; i < disks.size(); ++i)
      EXPECT_EQ(sparse_difference(backed_up(disks[i]) ? at_full[i] : before[i], disks[i].flat), "")
        << disks[i].name << (backed_up(disks[i]) ? "" : " (not backed up: untouched)");
    std::vector<VM_Snapshot_Info> snapshots;
    ASSERT_TRUE(ws_->get_snapshot_list(vm_.instance_uuid.c_str(), snapshots));
    EXPECT_EQ(snapshots.size(), layout.user_snapshot ? 1u : 0u);
  }
  ASSERT_TRUE(machine.write_change(3)) << machine.error();

  if (layout.user_snapshot)
  {
    // Switching change tracking off is refused while the user's snapshot
    // is there: the restore refuses clearly and leaves disks and snapshot.
    SCOPED_TRACE("the full restored into the disks of a machine with the user's snapshot");
    std::vector<Sparse_Image> const before = images_of(disks);
    // A running machine: the restore would power it off first.
    ASSERT_TRUE(ws_->power_vm(vm_.moid, true));
    Job_Outcome const outcome = site_->restore(restore_definition(full, DISK_RESTORE, disks));
    EXPECT_NE(outcome.exit_code, 0);
    EXPECT_NE(outcome.output.find("snapshot"), std::string::npos) << outcome.reasons();
    // Refused before the machine was powered off.
    EXPECT_EQ(ws_->get_vm_state(vm_.moid), VM_STATE_POWERON);
    for (size_t i = 0; i < disks.size(); ++i)
      EXPECT_EQ(sparse_difference(before[i], disks[i].flat), "") << disks[i].name;
    std::vector<VM_Snapshot_Info> snapshots;
    ASSERT_TRUE(ws_->get_snapshot_list(vm_.instance_uuid.c_str(), snapshots));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].name, "before the update");
  }
  else
  {
    SCOPED_TRACE("the full restored into the machine's own disks");
    std::vector<Sparse_Image> const before = images_of(disks);
    Job_Outcome const outcome = site_->restore(restore_definition(full, DISK_RESTORE, disks));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.reasons();
    for (size_t i = 0; i < disks.size(); ++i)
      EXPECT_EQ(sparse_difference(backed_up(disks[i]) ? at_full[i] : before[i], disks[i].flat), "")
        << disks[i].name << (backed_up(disks[i]) ? "" : " (not backed up: untouched)");
  }
  if (!layout.user_snapshot)
  {
    SCOPED_TRACE("the full restored to new disks of the machine");
    std::vector<VM_Disk_Info> present;
    ASSERT_TRUE(ws_->get_disk_info(vm_.instance_uuid.c_str(), 0, present));
    Job_Outcome const outcome = site_->restore(restore_definition(full, DISK_RESTORE, disks, true));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.reasons();
    expect_new_disks(present, disks, at_full);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Disk_Layouts, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// The simulator refuses what a host refuses, so that a restore rebuilding
// such a layout could not pass here: each of these is refused whole, and the
// machine keeps the devices it had.
TEST(Disk_Layouts_Refused, a_disk_on_a_slot_a_host_refuses_is_refused)
{
  struct Refused
  {
    const char *what;
    std::vector<Layout_Controller> controllers;
    Layout_Disk disk;
  };
  auto disk = [](int controller, int unit) {
    return Layout_Disk{controller, unit, "LocalDS_0", "refused/disk_" + std::to_string(unit) + ".vmdk", 1 * MiB,
                       "thin", "persistent", {}, {}};
  };
  std::vector<Refused> const cases = {
    {"SCSI unit 7, the controller's own", {{"ParaVirtualSCSIController", 0}}, disk(0, 7)},
    {"SCSI unit 16", {{"ParaVirtualSCSIController", 0}}, disk(0, 16)},
    {"the unit of the CD-ROM drive", {{"ParaVirtualSCSIController", 0}}, disk(0, 0)},
    {"IDE unit 2", {{"VirtualIDEController", 0}}, disk(0, 2)},
    {"SATA unit 30", {{"VirtualAHCIController", 0}}, disk(0, 30)},
    {"NVMe unit 15", {{"VirtualNVMEController", 0}}, disk(0, 15)},
    {"a second SCSI controller on bus 0", {{"VirtualLsiLogicController", 0}}, disk(0, 1)},
    {"SCSI bus 4", {{"VirtualLsiLogicController", 4}}, disk(0, 1)},
  };
  Vcsim_Options options;
  options.machines = 1;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  auto ws = vcsim_test::login(sim);
  json_spirit::Array listed;
  ASSERT_TRUE(ws->get_vms("", "", listed, nullptr));
  ASSERT_FALSE(listed.empty());
  std::string const moid = listed[0].get_obj().at("moid").get_str();
  std::string const instance = listed[0].get_obj().at("instance_uuid").get_str();
  std::vector<VM_Disk_Info> model;
  ASSERT_TRUE(ws->get_disk_info(instance.c_str(), 0, model));
  for (const VM_Disk_Info &disk : model)
    ASSERT_TRUE(ws->remove_disk(moid, disk.disk_key, 0, true));
  for (const Refused &refused : cases)
  {
    SCOPED_TRACE(refused.what);
    std::vector<VM_Device> before, after;
    ASSERT_TRUE(ws->get_all_devices(instance.c_str(), before));
    Layout_Machine machine(sim, *ws, moid, instance);
    EXPECT_FALSE(machine.build(refused.controllers, {refused.disk}));
    EXPECT_NE(machine.error().find("InvalidDeviceSpec"), std::string::npos) << machine.error();
    ASSERT_TRUE(ws->get_all_devices(instance.c_str(), after));
    EXPECT_EQ(after.size(), before.size()) << "a device was added";
  }
}
