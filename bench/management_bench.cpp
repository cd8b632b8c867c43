// Figures of the management interface's inventory requests against a
// simulated vCenter of 1,000 machines in 2 clusters and 2 stand-alone hosts:
// JSON-RPC round trips, SOAP round trips (as the simulator counts them) and
// wall time of walking the whole "inventory" tree in the hosts view and in
// the VMs view, and of the "vm" list. Each is taken as the client sends it,
// through the backup server to the agent program (the forwarding call the
// command-line client makes), beside the list handler on a local JSON-RPC
// channel and the same vSphere reads made directly.
//
// First, the module beside govmomi's client (bench/govmomi_peer, a Go program
// timed inside its own process) doing the same on the same simulator: vSphere
// sessions (login, one property read, logout) and the walks of the hosts and
// VMs views with one session per tree request, as the list handler makes them.
//
// Run: build/bin/management_bench [machines per host or cluster pool]
// (default 250: 2 clusters and 2 stand-alone hosts, 1,000 machines).

#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/json_rpc_handler_link.h"
#include "support/servant_root.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include "json_rpc/global_json_rpc_channel.h"
#include "json_rpc/json_rpc_forward.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <unistd.h>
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

  // One run of the govmomi peer; its own "ms <t> requests <n> rows <n>" line
  // as a figure (its process start not counted).
  Figure run_peer(Vcsim_Process &sim, const std::string &arguments, const std::string &input)
  {
    Figure figure;
    figure.ok = false;
    std::string const nodes = sim.work_dir() + "/peer_nodes.txt";
    std::ofstream(nodes) << input;
    std::string const command = std::string(BENCH_GOVMOMI_PEER) + " -url " + sim.url() + " -user " + sim.username() +
                                " -password " + sim.password() + " -ca " + sim.cert_path() + " " + arguments +
                                " < " + nodes;
    sim.reset_call_counts();
    if (FILE *out = ::popen(command.c_str(), "r"))
    {
      char line[256] = {0};
      if (std::fgets(line, sizeof line, out) != nullptr)
        figure.ok = std::sscanf(line, "ms %lf requests %d rows %zu", &figure.milliseconds, &figure.requests,
                                &figure.rows) == 3;
      figure.ok = ::pclose(out) == 0 && figure.ok;
    }
    for (const auto &count : sim.call_counts())
      figure.soap_round_trips += count.second;
    return figure;
  }

  void print_ratio(const char *what, const Figure &module, const Figure &peer)
  {
    std::printf("%-28s module / govmomi        %.2fx\n", what,
                peer.milliseconds > 0 ? module.milliseconds / peer.milliseconds : 0.0);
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

  // ---- the module beside govmomi's client ----
  int const sessions = 20;
  std::printf("module beside govmomi (one session per request, TLS verified by both)\n");
  Figure const module_sessions = measure(sim, [&](Figure &f) {
    for (int i = 0; i < sessions && f.ok; ++i)
    {
      ++f.requests;
      WebService_Util ws(login);
      ns1__ServiceContent *content = WebService_Util_Test_Access::service_content(ws);
      ns1__DynamicProperty name;
      f.ok = ws.login_status() && content != nullptr &&
             WebService_Util_Test_Access::get_dynamic_property(ws, content->rootFolder, "name", name);
    }
  });
  Figure const peer_sessions = run_peer(sim, "-runs " + std::to_string(sessions) + " session", "");
  print("session (login, read, logout)", "module", module_sessions);
  print("session (login, read, logout)", "govmomi", peer_sessions);
  print_ratio("session (login, read, logout)", module_sessions, peer_sessions);
  for (const auto &view : {std::make_pair("hosts", VIEW_HOSTS), std::make_pair("vms", VIEW_VMS)})
  {
    std::string const what = std::string("walk, ") + view.first + " view";
    // The nodes the module expands, in its order, for the peer to expand too.
    std::ostringstream nodes;
    Lister const direct = direct_tree(view.second);
    auto module_walk_once = [&] {
      nodes.str("");
      return measure(sim, [&](Figure &f) {
        walk_tree([&](const std::string &type, const std::string &moid, Array &rows) {
          nodes << (type.empty() ? "-" : type + " " + moid) << "\n";
          return direct(type, moid, rows);
        }, f);
      });
    };
    // A first walk of each, untimed: the simulator's first answers of a view
    // cost more than the later ones.
    module_walk_once();
    run_peer(sim, std::string("walk ") + view.first, nodes.str());
    Figure const module_walk = module_walk_once();
    Figure const peer_walk = run_peer(sim, std::string("walk ") + view.first, nodes.str());
    print(what.c_str(), "module", module_walk);
    print(what.c_str(), "govmomi", peer_walk);
    print_ratio(what.c_str(), module_walk, peer_walk);
  }
  std::printf("\n");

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
