/*
 * Sets up the simulated site and runs backup and restore jobs on it through agent processes,
 * turning each run into a Job_Outcome. start() must succeed first, since it creates the backup
 * agent and the job uid that later calls use. Backups share that one agent and uid, so their event
 * file grows from run to run, while a restore gets an agent and uid of its own. Both kinds of run
 * collect their errors from the event file as well as from the program's output.
 */
#include "chain_site.h"

#include "runtime/uuid_string.h"
#include "json_spirit/json_spirit_reader.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

const char Chain_Site::POOL[] = "pool-chain";

namespace
{
  const char HOST_UUID[] = "5b1f4c3e-9a41-4e4b-8f0f-0c2f4a7d1e17";

  // The process id separates test processes and the counter separates calls within one, across all
  // sites: the names run like chain4711_0, then chainrestore4711_1. The event file's path contains
  // this name.
  std::string component_name(const char *what)
  {
    static int counter = 0;
    return std::string(what) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }
}

std::string Job_Outcome::reasons() const
{
  std::istringstream in(output);
  std::string found;
  int lines = 0;
  // Leaving out the first letter matches both Error and error, Failed and failed. The first 12
  // matching lines are kept, each cut to 300 characters.
  for (std::string line; std::getline(in, line) && lines < 12;)
    if (line.find("rror") != std::string::npos || line.find("ailed") != std::string::npos ||
        line.find("VMs succeeded") != std::string::npos)
    {
      found += "    " + line.substr(0, 300) + "\n";
      ++lines;
    }
  if (timed_out)
    found += "    (the agent did not end in time)\n";
  found += logged;
  // The exit code is given only when neither the output, a timeout nor the event file had anything
  // to tell.
  return found.empty() ? "    (exit code " + std::to_string(exit_code) + ", nothing logged)\n" : found;
}

std::string Chain_Site::events_path(const Agent_Job_Run &agent, const std::string &uid) const
{
  return site_.server.root() + "/var/opt/quorvan/kestrum3/" + agent.component() + "/act/" + uid + ".events";
}

std::string Chain_Site::logged_errors(const std::string &path, uint64_t from)
{
  std::ifstream in(path);
  // from is a byte offset and must fall on the start of a line, or the first event would be cut
  // and skipped as unreadable JSON. A file that can't be opened gives no lines and so an empty
  // result.
  in.seekg(static_cast<std::streamoff>(from));
  std::string found;
  int lines = 0;
  for (std::string line; std::getline(in, line) && lines < 10;)
  {
    json_spirit::Value event;
    if (!json_spirit::read(line, event) || event.type() != json_spirit::obj_type)
      continue;
    const json_spirit::Object &fields = event.get_obj();
    auto const text = fields.find("text");
    if (text == fields.end() || text->second.type() != json_spirit::str_type)
      continue;
    std::string const &said = text->second.get_str();
    if (said.find("rror") == std::string::npos && said.find("ailed") == std::string::npos)
      continue;
    found += "    event: " + said.substr(0, 300);
    // The event's text may bring its own line end; one is added only when it is missing, which is
    // also the case when the cut at 300 characters removed it.
    if (found.back() != '\n')
      found += '\n';
    ++lines;
  }
  return found;
}

std::string Chain_Site::lines_from(const std::string &path, uint64_t from)
{
  std::ifstream in(path);
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream lines;
  lines << in.rdbuf();
  return lines.str();
}

bool Chain_Site::start(const std::string &work_dir, int machines, int datastores, bool tls)
{
  work_dir_ = work_dir;
  std::filesystem::create_directories(work_dir_);
  // The site comes first because the steps below need its server root and its simulator. On
  // failure each step stores its reason and returns false through the comma operator, leaving the
  // later members unset.
  if (!site_.start(machines, POOL, "chain pool", SERVANT_HOST_PROGRAM, datastores, tls))
    return failure_ = site_.failure + " " + site_.server.last_error(), false;
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::string(VDDK_INSTALL_ROOT) + "/opt/quorvan/kestrum3/vddk",
                                            site_.server.root() + "/opt/quorvan/kestrum3/vddk", ec);
  if (ec)
    return failure_ = "VDDK releases: " + ec.message(), false;
  vddk_.reset(new VDDK_Stand_In(work_dir_ + "/vddk"));
  if (!vddk_->map_datastores(*site_.sim))
    return failure_ = "datastore map", false;
  backup_agent_.reset(new Agent_Job_Run(site_.server, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY,
                                        component_name("chain"), Agent_Job_Run::BACKUP_JOB));
  backup_agent_->servant_service("dynamic vmware.backup JSON_RPC_Handler * " VMWARE_PROTECT_LIBRARY
                                 ":_make_VMware_Backup_Servant_Handler() active");
  backup_agent_->host_uuid(HOST_UUID);
  // Made once per site, so that every backup run belongs to the same job and later runs can build
  // on earlier ones.
  backup_uid_ = uuid_string();
  return true;
}

void Chain_Site::agent_service(const std::string &line)
{
  // Kept for the agents that restore() creates later, while the backup agent already exists and
  // takes the line at once. Calling this before start() would dereference a null agent.
  agent_services_.push_back(line);
  backup_agent_->extra_service(line);
}

Job_Outcome Chain_Site::backup(const Site_Vm &vm, int subtype, const json_spirit::Object &options)
{
  json_spirit::Object definition{
    {"uid", backup_uid_},
    {"type", 1},
    {"subtype", subtype},
    {"name", "random chain"},
    {"host_id", site_.resource},
    {"retry_count", 0},
    {"retry_interval", 1},
    {"target", json_spirit::Object{{"uuid", POOL}, {"name", "chain pool"}}},
    {"options", options},
    {"source", json_spirit::Object{{"id", site_.resource},
                                   {"name", "simulated vCenter"},
                                   {"entries", json_spirit::Array{json_spirit::Object{{"type", "VirtualMachine"},
                                                                                      {"moid", vm.moid},
                                                                                      {"name", vm.name},
                                                                                      {"uuid", vm.uuid}}}}}}};
  std::string const events = events_path(*backup_agent_, backup_uid_);
  std::error_code ec;
  // The size before the run marks where its own events begin: with 8000 bytes from earlier runs,
  // reading starts at byte 8000, so an old error is not reported again. Before the first run there
  // is no file and the offset is 0.
  uint64_t const from = std::filesystem::exists(events) ? std::filesystem::file_size(events, ec) : 0;
  Job_Outcome outcome;
  outcome.exit_code = backup_agent_->run(definition, outcome.output);
  outcome.timed_out = backup_agent_->timed_out();
  outcome.logged = logged_errors(events, from);
  outcome.events = lines_from(events, from);
  return outcome;
}

Job_Outcome Chain_Site::restore(json_spirit::Object definition)
{
  // The definition is taken by value, so the new uid does not reach the caller's copy. With a
  // fresh uid and component the event file holds this run alone and is read from offset 0.
  definition["uid"] = uuid_string();
  Agent_Job_Run agent(site_.server, AGENT_PROGRAM, VMWARE_PROTECT_LIBRARY, component_name("chainrestore"));
  agent.serve_restores(SERVANT_HOST_PROGRAM);
  agent.host_uuid(HOST_UUID);
  for (const std::string &line : agent_services_)
    agent.extra_service(line);
  Job_Outcome outcome;
  outcome.exit_code = agent.run(definition, outcome.output);
  outcome.timed_out = agent.timed_out();
  outcome.logged = logged_errors(events_path(agent, definition.at("uid").get_str()), 0);
  outcome.events = lines_from(events_path(agent, definition.at("uid").get_str()), 0);
  std::error_code ec;
  // Comes after the events are read; a failure to remove the directory is ignored and does not
  // change the outcome.
  std::filesystem::remove_all(agent.conf_dir(), ec);
  ++restores_;
  return outcome;
}

json_spirit::Array Chain_Site::sets_of(const std::string &instance_uuid)
{
  json_spirit::Value const body(json_spirit::Object{{"instance_uuid", instance_uuid}, {"pool_uuid", POOL}});
  json_spirit::Value answer;
  if (site_.server.request("POST", "/q4/r/catalog/views/vmware/catalogs", &body, &answer) != 200)
    return json_spirit::Array();
  // The rows are accepted as a bare array or under "rows" in an object. An empty result can
  // therefore mean no sets, a status other than 200 or an answer of another shape.
  if (answer.type() == json_spirit::array_type)
    return answer.get_array();
  if (answer.type() == json_spirit::obj_type && answer.get_obj().count("rows") != 0)
    return answer.get_obj().at("rows").get_array();
  return json_spirit::Array();
}
