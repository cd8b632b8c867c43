#ifndef TESTS_VDDK_VDDK_FIXTURE_H
#define TESTS_VDDK_VDDK_FIXTURE_H

// A machine of the simulator whose first disk holds a sparse patterned disk
// that the virtual-disk library reads from the simulator's datastore
// directory.

#include "vmware/common/api_wrapper.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"

#include "support/test_files.h"
#include "support/vcsim_login.h"
#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace vddk_test
{
// 5 MiB and 3 sectors: the tail is shorter than any query chunk.
const uint64_t DISK_SECTORS = 10243;
const uint64_t DISK_BYTES = DISK_SECTORS * 512;

// Data at odd offsets, one range across a chunk boundary, one at the end.
inline std::vector<Disk_Range> disk_ranges()
{
  return {{0x1234, 777},
          {3 * 65536 + 5, 70000},
          {(1 << 20) - 100, 300},
          {(4 << 20) + 513, 3 * 4096},
          {DISK_BYTES - 1000, 1000}};
}

struct Machine
{
  std::string uuid;
  std::string disk_name;  // "[LocalDS_0] dir/disk1.vmdk"
  std::string descriptor; // its local path
};

// The machine's uuid and first disk on the simulator.
inline bool find_machine(const Vcsim_Process &sim, const char *name, Machine &machine)
{
  vcsim_test::trust(sim);
  WebService_Util ws(vcsim_test::login_for(sim));
  json_spirit::Array rows;
  if (!ws.login_status() || !ws.get_vms("", "", rows, name) || rows.empty())
    return false;
  machine.uuid = *json_spirit::object_get_str(rows[0].get_obj(), "uuid");
  std::vector<VM_Disk_Info> disks;
  if (!ws.get_disk_info(machine.uuid.c_str(), 0, disks) || disks.empty())
    return false;
  machine.disk_name = disks[0].disk_name;
  machine.descriptor = sim.datastore_dir(get_datastore_name(machine.disk_name)) + "/" + get_disk_path(machine.disk_name);
  return true;
}

inline std::string test_dir(const std::string &name)
{
  std::string const dir = std::string(TEST_BINARY_DIR) + "/test-tmp";
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + name;
}
}

class VDDK_Disk_Test : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    stand_in_ = new VDDK_Stand_In(vddk_test::test_dir("vddk-stand-in"));
  }
  static void TearDownTestSuite()
  {
    delete stand_in_;
    stand_in_ = nullptr;
  }

  void SetUp() override
  {
    ASSERT_TRUE(sim().running()) << sim().last_error();
    ASSERT_TRUE(vddk_test::find_machine(sim(), "DC0_H0_VM0", machine_));
    ASSERT_TRUE(write_sparse_disk(machine_.descriptor, vddk_test::DISK_SECTORS, vddk_test::disk_ranges(), 7));
  }

  void TearDown() override
  {
    api_wrapper_fini();
    vcsim_test::trust(sim());
  }

  // Loads the release with the knobs and the datastores of the simulator.
  bool load(const VM_Version &version, const std::vector<std::string> &knobs = {},
            const Vcsim_Process *on = nullptr)
  {
    api_wrapper_fini();
    return stand_in_->set_knobs(knobs) && stand_in_->map_datastores(on != nullptr ? *on : sim()) &&
           api_wrapper_init(version);
  }

  static Vcsim_Process &sim() { return Vcsim_Process::shared_vcenter(); }
  VMware_Login login() const { return vcsim_test::login_for(sim()); }
  std::string flat_bytes() const { return read_file(flat_path_of(machine_.descriptor)); }

  static VDDK_Stand_In *stand_in_;
  vddk_test::Machine machine_;
};

#endif
