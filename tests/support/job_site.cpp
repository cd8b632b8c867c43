/*
 * Brings the test site up in one pass: server, simulator, stored resource and pool, servant link,
 * catalogue client, then the machine list. Later steps use the url, key, host or root of processes
 * started earlier, so the order matters.
 */
#include "support/job_site.h"

#include "support/servant_root.h"
#include "support/vcsim_login.h"

#include "http/upstream_json_restful_client.h"
#include "runtime/uuid_string.h"

#include <filesystem>

bool Job_Site::start(int machines, const std::string &pool, const std::string &pool_name,
                     const std::string &servant_host_program, int datastores, bool tls)
{
  // Set before each group of steps, so an early return leaves the right name behind; only a full
  // pass clears it.
  failure = "backup server";
  if (!server.start())
    return false;
  failure = "simulator";
  Vcsim_Options options;
  options.tls = tls;
  options.machines = machines;
  options.datastores = datastores;
  sim.reset(new Vcsim_Process(options));
  if (!sim->start())
    return false;
  failure = "resource or pool";
  if (tls)
    pin_simulator_certificate(server, *sim);
  resource = server.add_resource(uuid_string(), sim->host(), sim->port(), sim->username(), sim->password(), tls);
  json_spirit::Value const body(json_spirit::Object{{"uuid", pool}, {"name", pool_name}});
  if (resource.empty() || server.request("POST", "/q4/r/v2/pools", &body, nullptr) != 201)
    return false;
  std::string const bin = server.root() + "/opt/quorvan/kestrum3/bin";
  // These filesystem calls take no error_code, so a failure, such as a link that already exists,
  // throws instead of returning false.
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(servant_host_program, bin + "/starter");
  failure = "catalogue client";
  if (!Upstream_JSON_RESTful_Client::instance()->open(server.url(), server.access_key()))
    return false;
  failure = "machines";
  auto ws = vcsim_test::login(*sim);
  json_spirit::Array listed;
  if (!ws->get_vms("", "", listed, nullptr))
    return false;
  for (const json_spirit::Value &vm : listed)
  {
    const json_spirit::Object &o = vm.get_obj();
    // The order follows Site_Vm's members: moid, name, uuid, instance_uuid.
    vms.push_back({o.at("moid").get_str(), o.at("name").get_str(), o.at("uuid").get_str(),
                   o.at("instance_uuid").get_str()});
  }
  failure.clear();
  return true;
}
