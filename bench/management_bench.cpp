// Figures of the management interface's inventory requests against a
// simulated vCenter of 1,000 machines in 2 clusters and 2 stand-alone hosts:
// JSON-RPC round trips, SOAP round trips (as the simulator counts them) and
// wall time of walking the whole "inventory" tree in the hosts view and in
// the VMs view, and of the "vm" list. Each is taken as the client sends it,
// through the backup server to the agent program (the forwarding call the
// command-line client makes), beside the list handler on a local JSON-RPC
// channel and the same vSphere reads made directly.
//
// Run: build/bin/management_bench [machines per host or cluster pool]
// (default 250: 2 clusters and 2 stand-alone hosts, 1,000 machines).

#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/json_rpc_handler_link.h"
#include "support/servant_root.h"
#include "support/vcsim_process.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include "json_rpc/global_json_rpc_channel.h"
#include "json_rpc/json_rpc_forward.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const unsigned EXCLUDE_STANDALONE_HOST_LIST = 8;

  struct Figure
  {
    bool ok = true;
    int requests = 0;
    int soap_round_trips = 0;
    size_t rows = 0;
    double milliseconds = 0;
  };

  // One listing: (type, moid) -> rows, true when it worked.
  typedef std::function<bool(const std::string &, const std::string &, Array &)> Lister;

  Figure measure(Vcsim_Process &sim, const std::function<void(Figure &)> &work)
  {
    Figure figure;
    sim.reset_call_counts();
    auto const start = std::chrono::steady_clock::now();
    work(figure);
    figure.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const auto &count : sim.call_counts())
      figure.soap_round_trips += count.second;
    return figure;
  }

  // Expands every node that has children, as a user opening the whole tree.
  void walk_tree(const Lister &list, Figure &figure)
  {
    std::deque<std::pair<std::string, std::string>> open{{"", ""}};
    while (!open.empty())
    {
      auto const node = open.front();
      open.pop_front();
      Array children;
      ++figure.requests;
      if (!list(node.first, node.second, children))
      {
        figure.ok = false;
        return;
      }
      figure.rows += children.size();
      for (const Value &child : children)
      {
        const Object &obj = child.get_obj();
        if (obj.at("has_children").get_bool())
          open.emplace_back(obj.at("type").get_str(), obj.at("moid").get_str());
      }
    }
  }

  void print(const char *what, const char *route, const Figure &figure)
  {
    std::printf("%-28s %-22s %s %5d requests %6d SOAP round trips %6zu rows %10.1f ms\n", what, route,
                figure.ok ? "ok    " : "FAILED", figure.requests, figure.soap_round_trips, figure.rows,
                figure.milliseconds);
  }
}

int main(int argc, char **argv)
{
  int const per_container = argc > 1 ? std::atoi(argv[1]) : 250;
  Vcsim_Options options;
  options.clusters = 2;
  options.standalone_hosts = 2;
  options.machines = per_container > 0 ? per_container : 250;
  Vcsim_Process sim(options);
  std::printf("Starting a simulated vCenter: 2 clusters and 2 stand-alone hosts, %d machines each ...\n",
              options.machines);
  Backup_Server_Process server(false);
  if (!sim.start() || !server.start())
  {
    std::fprintf(stderr, "cannot start: %s%s\n", sim.last_error().c_str(), server.last_error().c_str());
    return 1;
  }
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());
  Global_JSON_RPC_Channel::instance()->open(server.url(), server.access_key());
  std::string const resource =
    server.add_resource("bench-vcenter", sim.host(), sim.port(), sim.username(), sim.password(), true);

  // The agent program with the list handler, trusting the same certificate.
  pin_simulator_certificate(server, sim);
  std::string const conf = server.root() + "/bench_svc.conf";
  std::ofstream(conf) << "dynamic vmware.list JSON_RPC_Handler * " << BENCH_MODULE_LIBRARY
                      << ":_make_JSON_RPC_VMware_List_Handler() active \"\"\n";
  Agent_Process agent(server, "bench-agent", conf, "bench");
  if (!agent.start())
  {
    std::fprintf(stderr, "cannot start the agent: %s\n", agent.last_error().c_str());
    return 1;
  }
  JSON_RPC_Forward_Endpoint to;
  to.host = "127.0.0.1";
  to.port = static_cast<uint16_t>(server.port());
  to.access_key = server.access_key();
  to.channel_id = "bench-agent";
  auto through_agent = [&](const char *subtype, Object params) -> Lister {
    return [&to, &resource, subtype, params](const std::string &type, const std::string &moid, Array &rows) {
      Object request = params;
      request["uuid"] = resource;
      request["subtype"] = subtype;
      request["type"] = type;
      request["moid"] = moid;
      Value result;
      if (!json_rpc_forward_to(to, "vmware.list", request, result, json_spirit::array_type) ||
          result.type() != json_spirit::array_type)
        return false;
      rows = result.get_array();
      return true;
    };
  };

  VMware_Login const login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                           sim.password().c_str(), true, 6);
  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  auto through_handler = [&](const char *subtype, Object params) -> Lister {
    return [&link, &resource, subtype, params](const std::string &type, const std::string &moid, Array &rows) {
      Object request = params;
      request["uuid"] = resource;
      request["subtype"] = subtype;
      request["type"] = type;
      request["moid"] = moid;
      Answer const answer = link.call(request);
      if (answer.is_error || answer.result.type() != json_spirit::array_type)
        return false;
      rows = answer.result.get_array();
      return true;
    };
  };
  // The same reads without the handler: one session per request, as the
  // handler opens one.
  auto direct_tree = [&](VMware_View view) -> Lister {
    return [&login, view](const std::string &type, const std::string &moid, Array &rows) {
      WebService_Util ws(login);
      return ws.login_status() && ws.get_children(type, moid, rows, view, EXCLUDE_STANDALONE_HOST_LIST);
    };
  };

  for (const auto &view : {std::make_pair("hosts", VIEW_HOSTS), std::make_pair("vms", VIEW_VMS)})
  {
    std::string const what = std::string("inventory tree, ") + view.first + " view";
    print(what.c_str(), "direct vSphere reads", measure(sim, [&](Figure &f) { walk_tree(direct_tree(view.second), f); }));
    print(what.c_str(), "list handler channel",
          measure(sim, [&](Figure &f) { walk_tree(through_handler("inventory", Object{{"view", view.first}}), f); }));
    print(what.c_str(), "client, server, agent",
          measure(sim, [&](Figure &f) { walk_tree(through_agent("inventory", Object{{"view", view.first}}), f); }));
  }

  auto one_list = [](const Lister &list) {
    return [list](Figure &f) {
      Array rows;
      ++f.requests;
      f.ok = list("", "", rows);
      f.rows = rows.size();
    };
  };
  print("\"vm\" list of all machines", "direct vSphere reads",
        measure(sim, one_list([&](const std::string &type, const std::string &moid, Array &rows) {
          WebService_Util ws(login);
          return ws.login_status() && ws.get_vms_with_details(type, moid, rows, nullptr);
        })));
  print("\"vm\" list of all machines", "list handler channel",
        measure(sim, one_list(through_handler("vm", Object()))));
  print("\"vm\" list of all machines", "client, server, agent", measure(sim, one_list(through_agent("vm", Object()))));
  Global_JSON_RPC_Channel::close_instance();
  return 0;
}
