// Power, guest shutdown, templates, removal and folder listings against the
// simulated vCenter (and, for templates, a simulated ESXi host).

#include "vm_test_env.h"

namespace
{
// The simulator is one per executable and keeps its machines between tests, so each test names its
// own machine and first brings it into the state it needs instead of relying on what an earlier
// test left.
class Power : public Vm_Test
{
protected:
  // Brings the machine into a state through the server, not the module.
  void put_in_state(const Vm_Ref &vm, VM_STATE_TYPE state)
  {
    VM_STATE_TYPE now = ws().get_vm_state(vm.moid);
    if (now == state)
      return;
    // Only a running machine can be suspended, so this goes through POWERON first; the nested call
    // takes the other branch and ends there. From POWEROFF that makes one power-on, then
    // SuspendVM_Task in a separate raw session.
    if (state == VM_STATE_SUSPENDED)
    {
      put_in_state(vm, VM_STATE_POWERON);
      Raw_Soap raw(sim());
      std::string answer;
      ASSERT_TRUE(raw.call("<SuspendVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm.moid +
                               "</_this></SuspendVM_Task>",
                           answer))
          << answer;
    }
    else
    {
      // A request for POWEROFF arrives here as false, so a suspended machine is switched off
      // directly, without being resumed.
      ASSERT_TRUE(ws().power_vm(vm.moid, state == VM_STATE_POWERON));
    }
    ASSERT_EQ(state, ws().get_vm_state(vm.moid));
  }

  // Gives the moid of the object that holds the machine, or an empty string if the property is
  // null or not an object reference.
  std::string parent_of(const Vm_Ref &vm)
  {
    ns1__DynamicProperty value;
    EXPECT_TRUE(Access::get_dynamic_property(ws(), moref(VM_STR, vm.moid), "parent", value));
    auto *ref = dynamic_cast<ns1__ManagedObjectReference *>(value.val);
    return ref != nullptr ? ref->__item : std::string();
  }
};

TEST_F(Power, PowerToEachStateFromEachState)
{
  // The new local is already in scope in its own initialiser and hides the method of the same
  // name, hence this->.
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM2");
  // In the first two rows the machine is already as requested: power_vm must answer true without
  // starting a task. The other four each need exactly one task.
  struct Case
  {
    VM_STATE_TYPE from;
    bool poweron;
    const char *task; // null: nothing is sent
    VM_STATE_TYPE to;
  } const cases[] = {
      {VM_STATE_POWERON, true, nullptr, VM_STATE_POWERON},
      {VM_STATE_POWEROFF, false, nullptr, VM_STATE_POWEROFF},
      {VM_STATE_POWEROFF, true, "PowerOnVM_Task", VM_STATE_POWERON},
      {VM_STATE_POWERON, false, "PowerOffVM_Task", VM_STATE_POWEROFF},
      {VM_STATE_SUSPENDED, true, "PowerOnVM_Task", VM_STATE_POWERON},
      {VM_STATE_SUSPENDED, false, "PowerOffVM_Task", VM_STATE_POWEROFF},
  };
  for (const Case &c : cases)
  {
    put_in_state(vm, c.from);
    // Reset only after put_in_state, whose own power tasks would otherwise be counted against the
    // row.
    sim().reset_call_counts();
    EXPECT_TRUE(ws().power_vm(vm.moid, c.poweron)) << c.from << " " << c.poweron << log_.dump();
    EXPECT_EQ(c.to, ws().get_vm_state(vm.moid)) << c.from << " " << c.poweron;
    // The sum catches a task of the wrong kind too. For SUSPENDED to off it must be 1, and the
    // check below then pins that one to PowerOffVM_Task, which leaves none for PowerOnVM_Task.
    EXPECT_EQ(c.task != nullptr ? 1 : 0, calls("PowerOnVM_Task") + calls("PowerOffVM_Task"))
        << c.from << " " << c.poweron;
    if (c.task != nullptr)
      EXPECT_EQ(1, calls(c.task)) << c.from << " " << c.poweron;
  }
}

TEST_F(Power, ShutdownGuest)
{
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM5");
  put_in_state(vm, VM_STATE_POWERON);
  EXPECT_TRUE(ws().shutdown_guest(vm.moid)) << log_.dump();
  EXPECT_EQ(VM_STATE_POWEROFF, ws().get_vm_state(vm.moid));
  // The server refuses a guest that is not running.
  EXPECT_FALSE(ws().shutdown_guest(vm.moid));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to call ShutdownGuest"));
}

TEST_F(Power, TemplatesStayOffAndMarkingNeedsAVCenter)
{
  // The machine remains a template in the shared simulator afterwards, so a test that has to
  // switch a machine on must pick another one.
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM3");
  put_in_state(vm, VM_STATE_POWEROFF);
  ASSERT_TRUE(ws().mark_as_template(vm.uuid.c_str())) << log_.dump();
  EXPECT_EQ(VM_STATE_TEMPLATE, ws().get_vm_state(vm.moid));

  sim().reset_call_counts();
  // Off is what a template already is, so this succeeds, while switching on is refused. Both are
  // settled without a power task, as the zero count below shows.
  EXPECT_TRUE(ws().power_vm(vm.moid, false));
  EXPECT_FALSE(ws().power_vm(vm.moid, true));
  EXPECT_TRUE(log_.contains(LM_ERROR, "VM " + vm.moid + " is a template, cannot power on\n"));
  EXPECT_EQ(0, calls("PowerOnVM_Task") + calls("PowerOffVM_Task"));
  EXPECT_FALSE(ws().mark_as_template(vm.uuid.c_str())); // already one

  // The host has a process and counters of its own: calls() reads the vCenter's, so the checks
  // below ask esx directly.
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running()) << esx.last_error();
  WebService_Util on_esx(login_for(esx));
  ASSERT_TRUE(on_esx.login_status());
  esx.reset_call_counts();
  // The refusal comes before the look-up by uuid, as the zero FindAllByUuid count shows, so it
  // does not matter whether the host has such a machine.
  EXPECT_FALSE(on_esx.mark_as_template("4206b3c9-aaaa-bbbb-cccc-000000000001"));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to mark VM as template in ESX/ESXi\n"));
  EXPECT_EQ(0, esx.call_count("MarkAsTemplate"));
  EXPECT_EQ(0, esx.call_count("FindAllByUuid"));
}

TEST_F(Power, DeleteSwitchesOffFirst)
{
  struct Case
  {
    const char *name;
    VM_STATE_TYPE state;
    int power_offs;
  } const cases[] = {
      {"DC0_C0_APP0_VM4", VM_STATE_POWERON, 1},
      {"DC0_C0_APP0_VM6", VM_STATE_POWEROFF, 0},
  };
  // Each row destroys its machine for good, so its name must not be one that another test needs.
  for (const Case &c : cases)
  {
    Vm_Ref vm = this->vm(c.name);
    put_in_state(vm, c.state);
    sim().reset_call_counts();
    EXPECT_TRUE(ws().delete_vm(vm.moid)) << c.name << log_.dump();
    EXPECT_EQ(c.power_offs, calls("PowerOffVM_Task")) << c.name;
    EXPECT_EQ(1, calls("Destroy_Task")) << c.name;
    // A destroyed machine reads as UNKNOWN, the same answer as for a moid that was never there.
    EXPECT_EQ(VM_STATE_UNKNOWN, ws().get_vm_state(vm.moid)) << c.name;
    EXPECT_FALSE(ws().vm_exists(vm.uuid.c_str(), false)) << c.name;
  }

  // Gone already: the power-off finds no machine, nothing is destroyed.
  sim().reset_call_counts();
  EXPECT_FALSE(ws().delete_vm("vm-404"));
  EXPECT_EQ(0, calls("Destroy_Task"));
}

TEST_F(Power, UnknownMoids)
{
  EXPECT_EQ(VM_STATE_UNKNOWN, ws().get_vm_state("vm-404"));
  EXPECT_FALSE(ws().power_vm("vm-404", true));
  EXPECT_FALSE(ws().shutdown_guest("vm-404"));
  EXPECT_FALSE(ws().mark_as_template("00000000-0000-4000-8000-0000000000f0"));

  // A client built without login data has no session; its methods refuse with an emergency line
  // instead of trying the server.
  WebService_Util logged_out;
  EXPECT_FALSE(logged_out.power_vm("vm-1", true));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "inited_ is false"));
  EXPECT_FALSE(logged_out.delete_vm("vm-1"));
}

TEST_F(Power, MachinesOfAFolder)
{
  Vm_Ref vm = this->vm("DC0_H0_VM0");
  std::string folder = parent_of(vm);
  ASSERT_FALSE(folder.empty());

  // The entry put in beforehand shows that get_all_vms adds to the map and does not clear it.
  std::map<std::string, std::string> machines = {{"kept", "vm-0"}};
  ASSERT_TRUE(ws().get_all_vms(folder, machines)) << log_.dump();
  EXPECT_EQ("vm-0", machines["kept"]);
  // Names map to moids. A missing name would make [] insert an empty string, so the comparison
  // fails cleanly; the vApp machine below is checked with count, which inserts nothing.
  EXPECT_EQ(vm.moid, machines["DC0_H0_VM0"]);
  EXPECT_EQ(this->vm("DC0_C0_RP0_VM7").moid, machines["DC0_C0_RP0_VM7"]);
  EXPECT_EQ(0u, machines.count("DC0_C0_APP0_VM0")); // in a vApp, not in the folder

  // A folder that holds no machine, and one that does not exist.
  std::string datacenter;
  ns1__DynamicProperty value;
  // Goes up from the machine folder to its datacenter and down again to the folder for hosts,
  // which is a real folder without machines.
  ASSERT_TRUE(Access::get_dynamic_property(ws(), moref("Folder", folder), "parent", value));
  datacenter = dynamic_cast<ns1__ManagedObjectReference *>(value.val)->__item;
  ASSERT_TRUE(Access::get_dynamic_property(ws(), moref("Datacenter", datacenter), "hostFolder", value));
  std::string host_folder = dynamic_cast<ns1__ManagedObjectReference *>(value.val)->__item;
  std::map<std::string, std::string> none;
  EXPECT_TRUE(ws().get_all_vms(host_folder, none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ws().get_all_vms("", none));
}

TEST_F(Power, MachineOfATask)
{
  // The preset moid shows at the end that neither failed call has written to it.
  std::string uuid, instance_uuid, moid = "kept";
  EXPECT_FALSE(Access::get_vm_uuids_from_task(ws(), nullptr, uuid, instance_uuid, moid));
  EXPECT_TRUE(log_.contains(LM_EMERGENCY, "task_moref is NULL"));

  // A power task finishes without a result.
  Vm_Ref vm = this->vm("DC0_C0_APP0_VM7");
  put_in_state(vm, VM_STATE_POWEROFF);
  // Sent through Access because the test needs the task reference, which power_vm does not hand
  // out.
  ns1__PowerOnVMRequestType req;
  req._USCOREthis = moref(VM_STR, vm.moid);
  _ns1__PowerOnVM_USCORETaskResponse res;
  ASSERT_TRUE(Access::poweron_vm_task(ws(), &req, res));
  // Waiting first makes sure that the next call fails on a finished task with no machine in it,
  // not on one still running.
  ASSERT_TRUE(Access::wait_for_task(ws(), res.returnval));
  EXPECT_FALSE(Access::get_vm_uuids_from_task(ws(), res.returnval, uuid, instance_uuid, moid));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to get create VM task info\n"));
  EXPECT_EQ("kept", moid);
}
}
