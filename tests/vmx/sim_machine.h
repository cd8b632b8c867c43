/*
 * Gives tests a ready description of one virtual machine on the shared simulated vCenter.
 * find_machine() makes sure the simulator runs, logs in, picks the machine by name and then
 * resolves its configuration path and the datastore that path names. With the result a test can
 * reach the same file in two ways: through the service by its datastore path, or directly on the
 * local disk through local(). The simulator process is shared, so changes to its files or settings
 * are visible to later tests.
 */
#ifndef TESTS_VMX_SIM_MACHINE_H
#define TESTS_VMX_SIM_MACHINE_H

// One machine of the shared simulated vCenter, with what the tests of its
// files need: ids, the local paths of its datastore files, a login.

#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include "runtime/install_root.h"
#include "support/test_files.h"
#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_value.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Filled in by find_machine() step by step, so the fields may be relied on only after it has
// returned true.
struct Sim_Machine
{
  std::string name;
  std::string moid;
  std::string uuid;
  std::string instance_uuid;
  std::string config_path;     // "[LocalDS_0] DC0_H0_VM0/DC0_H0_VM0.vmx"
  std::string datastore_moid;
  std::string datastore_dir;   // local directory of the datastore
  VMware_Login login;

  // The local file behind a datastore path of this machine's datastore.
  std::string local(const std::string &datastore_path) const
  {
    // The bracketed datastore name is dropped: "[LocalDS_0] DC0_H0_VM0/DC0_H0_VM0.vmx" becomes
    // datastore_dir + "/DC0_H0_VM0/DC0_H0_VM0.vmx". The name is not compared, so a path on another
    // datastore would lead to the wrong directory.
    return datastore_dir + "/" + get_disk_path(datastore_path);
  }
  std::string cache_dir() const
  {
    return product_path("/var/cache/quorvan/kestrum3/vmware") + "/" + instance_uuid;
  }
};

inline Vcsim_Process &vcenter()
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  // The simulator's certificate must be expected before the first connection. vcenter_login()
  // comes through here, so a login made by it is covered.
  if (sim.running())
    VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                    sim.thumbprint());
  return sim;
}

inline VMware_Login vcenter_login()
{
  Vcsim_Process &sim = vcenter();
  return VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                      sim.password().c_str(), true, 6);
}

// False (with the reason) when the machine cannot be described.
inline bool find_machine(const std::string &name, Sim_Machine &machine, std::string &why)
{
  Vcsim_Process &sim = vcenter();
  if (!sim.running())
  {
    why = sim.last_error();
    return false;
  }
  machine.login = vcenter_login();
  WebService_Util ws(machine.login);
  json_spirit::Array rows;
  if (!ws.login_status() || !ws.get_vms("", "", rows, name.c_str()))
  {
    why = "cannot list the machines";
    return false;
  }
  for (const json_spirit::Value &row : rows)
  {
    const json_spirit::Object &obj = row.get_obj();
    // Only an exact match of the name counts, whatever else the listing returns.
    if (json_spirit::object_get_str_or_throw(obj, "name") != name)
      continue;
    machine.name = name;
    machine.moid = json_spirit::object_get_str_or_throw(obj, "moid");
    machine.uuid = json_spirit::object_get_str_or_throw(obj, "uuid");
    machine.instance_uuid = json_spirit::object_get_str_or_throw(obj, "instance_uuid");
  }
  // An empty moid means that no row matched. This relies on the caller passing in a fresh
  // Sim_Machine.
  if (machine.moid.empty() || !ws.get_config_path(machine.instance_uuid.c_str(), machine.config_path))
  {
    why = "no machine " + name;
    return false;
  }
  std::map<std::string, std::string> datastores;
  std::string const ds_name = get_datastore_name(machine.config_path);
  // The count is checked first because operator[] below would quietly insert an empty entry for an
  // unknown name.
  if (!ws.get_vm_datastores(machine.instance_uuid.c_str(), datastores) || datastores.count(ds_name) == 0)
  {
    why = "no datastore of " + name;
    return false;
  }
  machine.datastore_moid = datastores[ds_name];
  machine.datastore_dir = sim.datastore_dir(ds_name);
  return true;
}

#endif
