#ifndef TESTS_WEBSVCS_VM_VM_TEST_ENV_H
#define TESTS_WEBSVCS_VM_VM_TEST_ENV_H

// What the machine tests share: a simulated vCenter of their own (they take
// snapshots, switch machines off, destroy them), a logged-in client, the
// machines of its inventory by name, disk data files, reconfiguration and a
// few operations the module has no binding for.

#include "support/log_capture.h"
#include "support/vcsim_login.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using Access = WebService_Util_Test_Access;

// Change tracking of the tests' simulator: 64 KiB blocks, answers covering
// 256 KiB, so that a model disk of 1 MiB takes four pages.
const uint64_t CBT_BLOCK = 64 * 1024;
const uint64_t CBT_PAGE = 256 * 1024;

// One simulator for this executable, started on first use: vCenter with one
// vApp per cluster, so that a machine in a vApp exists.
Vcsim_Process &vm_simulator();
// Another, for tests that need a simulator started with other arguments.
std::unique_ptr<Vcsim_Process> start_simulator(const Vcsim_Options &options);
using vcsim_test::login_for;

struct Vm_Ref
{
  std::string name;
  std::string moid;
  std::string uuid;          // BIOS uuid
  std::string instance_uuid;
};

// Sends SOAP bodies in a session of its own, for operations the module does
// not make (defining custom fields, suspending or cloning a machine).
class Raw_Soap
{
public:
  explicit Raw_Soap(const Vcsim_Process &sim);
  ~Raw_Soap();
  Raw_Soap(const Raw_Soap &) = delete;
  Raw_Soap &operator=(const Raw_Soap &) = delete;

  // The operation element, e.g. "<SuspendVM_Task xmlns=\"urn:vim25\">...</SuspendVM_Task>".
  // True on HTTP 200; answer holds the body either way.
  bool call(const std::string &operation, std::string &answer);
  // The text of the first <name>...</name> of an answer.
  static std::string element(const std::string &answer, const std::string &name);

private:
  void *curl_ = nullptr;
  std::string url_;
  bool logged_in_ = false;
  const Vcsim_Process &sim_;
};

class Vm_Test : public ::testing::Test
{
protected:
  void SetUp() override;

  Vcsim_Process &sim() { return *sim_; }
  WebService_Util &ws() { return *ws_; }
  // The machine of that name, looked up in the simulator's inventory.
  Vm_Ref vm(const std::string &name);
  ns1__ManagedObjectReference *moref(const std::string &type, const std::string &value);
  // The local data file of a disk ("[ds] dir/name.vmdk" -> <ds dir>/dir/name-flat.vmdk).
  std::string disk_data_file(const std::string &disk_name);
  // Writes length bytes of value at offset of a disk's data file.
  void write_disk(const std::string &disk_name, uint64_t offset, uint64_t length, char value);
  // Reconfigures a machine and waits for the task.
  bool reconfig(const std::string &vm_moid, ns1__VirtualMachineConfigSpec &spec);
  // Adds devices in one reconfiguration.
  bool add_devices(const std::string &vm_moid, const std::vector<ns1__VirtualDevice *> &devices,
                   const char *file_operation = nullptr);
  // The machine's configuration as the server gives it now.
  ns1__VirtualMachineConfigInfo *config_of(const Vm_Ref &vm);
  int calls(const std::string &method) { return sim_->call_count(method); }
  // Values that requests point at, kept as long as the test.
  std::string *text(const std::string &value);
  bool *flag(bool value);
  int *number(int value);

  Log_Capture log_;
  Vcsim_Process *sim_ = nullptr;
  std::deque<std::string> texts_;
  std::deque<bool> flags_;
  std::deque<int> numbers_;
  std::unique_ptr<WebService_Util> ws_;
};

#endif
