// Figures of the inventory reads against a simulated vCenter of 1,000
// machines: SOAP round trips (as the simulator counts them) and wall time to
// list every machine with its state, to read the state of all of them as a
// batch, and to read one machine's configuration, disks and devices.
//
// Run: build/bin/inventory_bench [machines per host or cluster pool]
// (default 200: one standalone host and four clusters, 1,000 machines).

#include "support/vcsim_process.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
struct Figure
{
  int round_trips = 0;
  std::string by_method;
  double milliseconds = 0;
  bool ok = false;
};

Figure measure(Vcsim_Process &sim, const std::function<bool()> &step)
{
  Figure figure;
  sim.reset_call_counts();
  auto const start = std::chrono::steady_clock::now();
  figure.ok = step();
  auto const end = std::chrono::steady_clock::now();
  figure.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
  for (const auto &count : sim.call_counts())
  {
    figure.round_trips += count.second;
    figure.by_method += (figure.by_method.empty() ? "" : " ") + count.first + "=" + std::to_string(count.second);
  }
  return figure;
}

void print(const char *what, const Figure &figure, const std::string &result)
{
  std::printf("%-46s %s  %3d round trips  %9.1f ms  %s  [%s]\n", what, figure.ok ? "ok    " : "FAILED",
              figure.round_trips, figure.milliseconds, result.c_str(), figure.by_method.c_str());
}
}

int main(int argc, char **argv)
{
  int const per_container = argc > 1 ? std::atoi(argv[1]) : 200;
  Vcsim_Options options;
  options.clusters = 4;
  options.standalone_hosts = 1;
  options.machines = per_container > 0 ? per_container : 200;
  Vcsim_Process sim(options);
  std::printf("Starting a simulated vCenter: 1 standalone host and 4 clusters, %d machines each ...\n",
              options.machines);
  if (!sim.start())
  {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.last_error().c_str());
    return 1;
  }
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());

  std::unique_ptr<WebService_Util> ws;
  Figure login = measure(sim, [&] {
    ws.reset(new WebService_Util(VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()),
                                              sim.username().c_str(), sim.password().c_str(), true, 6)));
    return ws->login_status();
  });
  print("log in", login, "");
  if (!login.ok)
    return 1;

  // Every machine with its state, as the management interface lists them.
  json_spirit::Array vms;
  Figure list = measure(sim, [&] { return ws->get_vms("", "", vms, nullptr); });
  std::map<std::string, int> states;
  for (const json_spirit::Value &row : vms)
  {
    const std::string *state = json_spirit::object_get_str(row.get_obj(), "state");
    ++states[state != nullptr ? *state : "?"];
  }
  std::string summary = std::to_string(vms.size()) + " machines:";
  for (const auto &state : states)
    summary += " " + state.first + " " + std::to_string(state.second);
  print("list all machines with their state", list, summary);

  json_spirit::Array details;
  Figure detailed = measure(sim, [&] { return ws->get_vms_with_details("", "", details, nullptr); });
  print("list all machines with guest and storage", detailed, std::to_string(details.size()) + " machines");

  // The same machines by moid, as a batch of the backup job.
  json_spirit::Array refs;
  for (const json_spirit::Value &row : vms)
    refs.push_back(json_spirit::Object{{"moid", row.get_obj().at("moid")}, {"type", json_spirit::Value("VirtualMachine")}});
  json_spirit::Array info;
  Figure batch = measure(sim, [&] { return ws->get_vms_info(refs, info); });
  print("state, size and uuids of all by moid", batch, std::to_string(info.size()) + " rows");

  json_spirit::Array tree;
  Figure step = measure(sim, [&] { return ws->get_children("", "", tree, VIEW_HOSTS, EXCLUDE_STANDALONE_HOST); });
  print("one inventory step (root)", step, std::to_string(tree.size()) + " rows");

  if (vms.empty())
    return 1;
  const json_spirit::Object &last = vms.back().get_obj();
  std::string const uuid = last.at("instance_uuid").get_str();
  std::printf("\nOne machine: %s (%s)\n", last.at("name").get_str().c_str(), uuid.c_str());

  ns1__ManagedObjectReference *moref = nullptr;
  print("find by instance uuid", measure(sim, [&] { return ws->get_vm_moref(uuid.c_str(), moref); }), "");
  std::string const bios = last.at("uuid").get_str();
  print("find by BIOS uuid", measure(sim, [&] { return ws->get_vm_moref(bios.c_str(), moref); }), "");

  // Each figure is taken before its result is printed.
  VM_Info vm_info;
  Figure figure = measure(sim, [&] { return ws->get_vm_info(uuid.c_str(), vm_info); });
  print("configuration (get_vm_info)", figure,
        std::to_string(vm_info.cpu_num) + " CPUs, " + std::to_string(vm_info.memory_size) + " MB");
  std::vector<VM_Disk_Info> disks;
  figure = measure(sim, [&] { return ws->get_disk_info(uuid.c_str(), 0, disks); });
  print("disks (get_disk_info)", figure, std::to_string(disks.size()) + " disks");
  std::vector<VM_Device> devices;
  figure = measure(sim, [&] { return ws->get_all_devices(uuid.c_str(), devices); });
  print("devices (get_all_devices)", figure, std::to_string(devices.size()) + " devices");
  std::vector<VM_Controller> controllers;
  figure = measure(sim, [&] { return ws->get_controllers(uuid.c_str(), controllers); });
  print("controllers (get_controllers)", figure, std::to_string(controllers.size()) + " controllers");
  std::vector<VM_Network> networks;
  figure = measure(sim, [&] { return ws->get_network_adapters(uuid.c_str(), networks); });
  print("network adapters (get_network_adapters)", figure, std::to_string(networks.size()) + " adapters");
  std::vector<VM_CDROM> cdroms;
  figure = measure(sim, [&] { return ws->get_cdrom_info(uuid.c_str(), cdroms); });
  print("CD-ROMs (get_cdrom_info)", figure, std::to_string(cdroms.size()) + " CD-ROMs");

  // All of it together, as a restore reads one machine.
  figure = measure(sim, [&] {
    VM_Info i;
    std::vector<VM_Disk_Info> d;
    std::vector<VM_Device> v;
    std::vector<VM_Controller> c;
    std::vector<VM_Network> n;
    std::vector<VM_CDROM> r;
    return ws->get_vm_info(uuid.c_str(), i) && ws->get_disk_info(uuid.c_str(), 0, d) &&
           ws->get_all_devices(uuid.c_str(), v) && ws->get_controllers(uuid.c_str(), c) &&
           ws->get_network_adapters(uuid.c_str(), n) && ws->get_cdrom_info(uuid.c_str(), r);
  });
  print("configuration, disks and devices together", figure, "");
  return 0;
}
