#ifndef TESTS_WEBSVCS_INVENTORY_INVENTORY_FIXTURE_H
#define TESTS_WEBSVCS_INVENTORY_INVENTORY_FIXTURE_H

// Shared helpers of the inventory tests: logging in to a simulator, reading
// rows of JSON answers, and the few changes the tests make to an inventory
// (machine uuids, power, templates) through the call wrappers.

#include "support/log_capture.h"
#include "support/vcsim_login.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace inventory_test
{
using Access = WebService_Util_Test_Access;

using vcsim_test::login;

// The shared simulators of this executable; tests that change an inventory
// start their own.
inline Vcsim_Process &vcenter()
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  EXPECT_TRUE(sim.running()) << sim.last_error();
  return sim;
}

// A larger vCenter, read only: two clusters (DRS off on the second), one vApp
// per cluster, and the datacenter inside a folder.
inline Vcsim_Process &rich_vcenter()
{
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.clusters = 2;
    options.folders = 1;
    options.extra_args = {"-app", "1", "-drs-off", "DC0_C1"};
    return options;
  }());
  static bool started = sim.start();
  EXPECT_TRUE(started) << sim.last_error();
  return sim;
}

inline Vcsim_Process &esx()
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  EXPECT_TRUE(sim.running()) << sim.last_error();
  return sim;
}

inline std::string str(const json_spirit::Object &row, const std::string &key)
{
  const std::string *value = json_spirit::object_get_str(row, key);
  return value != nullptr ? *value : std::string("<missing>");
}

inline bool has(const json_spirit::Object &row, const std::string &key)
{
  return row.find(key) != row.end();
}

// The values of one key over the rows, in order.
inline std::vector<std::string> column(const json_spirit::Array &rows, const std::string &key)
{
  std::vector<std::string> values;
  for (const json_spirit::Value &row : rows)
    values.push_back(row.type() == json_spirit::obj_type ? str(row.get_obj(), key) : "<not an object>");
  return values;
}

inline std::multiset<std::string> column_set(const json_spirit::Array &rows, const std::string &key)
{
  std::vector<std::string> values = column(rows, key);
  return std::multiset<std::string>(values.begin(), values.end());
}

// A row of a listing table: the scope listed (type and moid, empty for the
// whole inventory), the name filter, and the names expected.
struct Scope_Case
{
  std::string type;
  std::string moid;
  const char *needle;
  std::multiset<std::string> names;
};

// The first row whose key has the value; null when there is none.
inline const json_spirit::Object *find_row(const json_spirit::Array &rows, const std::string &key,
                                           const std::string &value)
{
  for (const json_spirit::Value &row : rows)
    if (row.type() == json_spirit::obj_type && str(row.get_obj(), key) == value)
      return &row.get_obj();
  return nullptr;
}

inline std::vector<std::string> children_names(const VM_Managed_Entity &node)
{
  std::vector<std::string> names;
  for (const VM_Managed_Entity &child : node.children)
    names.push_back(child.name);
  return names;
}

// A reference that lives in the object's SOAP context, as answers do.
inline ns1__ManagedObjectReference *moref(WebService_Util &ws, const std::string &type, const std::string &value)
{
  ns1__ManagedObjectReference *ref = soap_new_ns1__ManagedObjectReference(Access::soap(ws));
  ref->type = type;
  ref->__item = value;
  return ref;
}

// The moid of the named object of one type, through a flat listing.
inline std::string moid_of(WebService_Util &ws, const std::string &type, const std::string &name)
{
  json_spirit::Array rows;
  if (!ws.get_name_from_container(nullptr, type, rows, nullptr))
    return std::string();
  const json_spirit::Object *row = find_row(rows, "name", name);
  return row != nullptr ? str(*row, "moid") : std::string();
}

inline std::string vm_moid(WebService_Util &ws, const std::string &name)
{
  json_spirit::Array rows;
  if (!ws.get_vms("", "", rows, nullptr))
    return std::string();
  const json_spirit::Object *row = find_row(rows, "name", name);
  return row != nullptr ? str(*row, "moid") : std::string();
}

// Sets a machine's BIOS and/or instance uuid (empty: unchanged).
inline bool set_vm_uuids(WebService_Util &ws, const std::string &moid, const std::string &uuid,
                         const std::string &instance_uuid)
{
  ns1__VirtualMachineConfigSpec spec;
  std::string bios = uuid;
  std::string instance = instance_uuid;
  if (!uuid.empty())
    spec.uuid = &bios;
  if (!instance_uuid.empty())
    spec.instanceUuid = &instance;
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", moid);
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  return Access::reconfig_vm_task(ws, &req, res) && Access::wait_for_task(ws, res.returnval);
}

inline bool power_off(WebService_Util &ws, const std::string &moid)
{
  ns1__PowerOffVMRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", moid);
  _ns1__PowerOffVM_USCORETaskResponse res;
  return Access::poweroff_vm_task(ws, &req, res) && Access::wait_for_task(ws, res.returnval);
}

inline bool make_template(WebService_Util &ws, const std::string &moid)
{
  if (!power_off(ws, moid))
    return false;
  ns1__MarkAsTemplateRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", moid);
  _ns1__MarkAsTemplateResponse res;
  return Access::mark_as_template(ws, &req, res);
}
}

#endif
