/*
 * Builds and drives a complete backup site for one fault experiment: a backup server, a TCP relay
 * in front of it, a simulated vCenter with one machine, and agent jobs run against them. start()
 * brings the parts up, make_machine() gives the machine known disks, and the start_ methods hand a
 * job to an agent that reaches the server through the relay, with wait() collecting its result.
 * Faults are struck by dropping the relay, killing the server, filling the pool or delaying
 * answers. The remaining methods ask the simulator, the server, its database and the disk what was
 * left behind. Fallible setup steps return false and put the reason in failure_.
 */
#include "fault_site.h"

#include "fault_processes.h"

#include "support/free_port.h"
#include "support/instant_recovery_mount.h"
#include "support/json_member.h"
#include "support/vcsim_extension_controls.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include "http/upstream_json_restful_client.h"
#include "identity/host_manager.h"
#include "json_rpc/global_json_rpc_channel.h"
#include "json_spirit/json_spirit_reader.h"
#include "task_manager/task_manager.h"
#include "vmware/websvcs_agent/vmware_drop_task_handler.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/uuid_string.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace fs = std::filesystem;

// Serves both as the pool's uuid in requests and as the name of its directory under backupd/pools,
// so the two must stay equal.
const char Fault_Site::POOL[] = "pool-faults";
const char Fault_Site::COMMIT_PATH[] = "/q4/r/catalog/sets";

namespace
{
  const int NEW_MACHINE_RESTORE = 24;
  // Lies among the pool's own data, so pool_files() must leave it out by this name.
  const char FILLER[] = ".fault-table-filler";
  // The disk's index is appended to complete the last group, so only a single digit fits.
  // compare_machine() finds restored disks by this identity and not by their order.
  const char DISK_UUID_PREFIX[] = "6000C29f-7ab1-4c00-9e00-00000000000";

  // Writes a byte sequence fixed by the seed, so the same seed gives the same content again. The
  // file is opened without truncation: bytes outside the range stay, which change_disks() needs to
  // alter only part of a disk. A short write counts as failure.
  bool fill_random(const std::string &path, uint64_t offset, uint64_t bytes, unsigned seed)
  {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
      return false;
    std::mt19937_64 generator(seed);
    std::vector<uint64_t> chunk((1 << 20) / 8);
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes; done += chunk.size() * 8)
    {
      for (uint64_t &word : chunk)
        word = generator();
      // The last chunk may be partial: for 2.5 MiB the writes are 1 MiB, 1 MiB and 512 KiB, though
      // a whole chunk is generated each time.
      size_t const n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 8, bytes - done));
      ok = ::pwrite(fd, chunk.data(), n, static_cast<off_t>(offset + done)) == static_cast<ssize_t>(n);
    }
    // close comes first in the condition so that the descriptor is released even when a write
    // failed.
    return ::close(fd) == 0 && ok;
  }

  // "" when the files hold the same bytes, else where they part.
  std::string difference(const std::string &expected, const std::string &found)
  {
    std::error_code ec;
    uint64_t const want = fs::file_size(expected, ec);
    uint64_t const have = fs::file_size(found, ec);
    if (ec)
      return "no restored file " + found;
    // Sizes are compared before contents, so the loop below can walk both files by one offset.
    if (want != have)
      return std::to_string(have) + " bytes where the source had " + std::to_string(want);
    std::ifstream a(expected, std::ios::binary), b(found, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (uint64_t offset = 0; offset < want; offset += x.size())
    {
      a.read(x.data(), static_cast<std::streamsize>(x.size()));
      b.read(y.data(), static_cast<std::streamsize>(y.size()));
      std::streamsize const n = a.gcount();
      if (n != b.gcount())
        return "cannot read at byte " + std::to_string(offset);
      if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
      {
        // memcmp has already found a difference in this chunk, so the scan needs no bound. With a
        // chunk starting at 1048576 and the sixth byte differing, it reports byte 1048581.
        uint64_t at = offset;
        while (x[at - offset] == y[at - offset])
          ++at;
        return "differs at byte " + std::to_string(at);
      }
    }
    return std::string();
  }

  bool contains_any(const std::string &line, std::initializer_list<const char *> words)
  {
    for (const char *word : words)
      if (line.find(word) != std::string::npos)
        return true;
    return false;
  }

  bool tells_of_failure(const std::string &line)
  {
    // Most words lack their first letter so that both cases match: "rror" finds "Error" and
    // "error". The second list takes out summary lines, since "failed: 0" would otherwise match
    // "ailed" and a good run would seem to report an error.
    return contains_any(line, {"rror", "ailed", "annot", "Canceled", "No space", "without answering", "killed",
                               "timed out", "refused", "Unexpected"}) &&
           !contains_any(line, {"VMs succeeded", "failed: 0", "succeeded: "});
  }

  std::string trimmed(const std::string &line)
  {
    size_t const start = line.find_first_not_of(" \t\r\n");
    size_t const end = line.find_last_not_of(" \t\r\n");
    // A line of nothing but blanks has no start and gives an empty string; otherwise an end is
    // sure to exist too.
    return start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
  }

  // The first event of the job's event file whose text tells of a failure.
  std::string first_event_error(const std::string &path)
  {
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
    {
      // Each line is parsed as a JSON document of its own. One that does not parse, such as a line
      // cut off when the job was killed, is passed over and the search goes on.
      Value event;
      if (!json_spirit::read(line, event) || event.type() != json_spirit::obj_type)
        continue;
      auto const text = event.get_obj().find("text");
      if (text != event.get_obj().end() && text->second.type() == json_spirit::str_type &&
          tells_of_failure(text->second.get_str()))
        return trimmed(text->second.get_str());
    }
    return std::string();
  }
}

std::string Job_Result::summary() const
{
  // The order matters: a run stopped at the time limit is told as hung before the killed flag or
  // the exit code is looked at.
  if (timed_out)
    return "hung, killed at the limit";
  if (killed)
    return "killed";
  if (exit_code < 0)
    return "died";
  return "exit " + std::to_string(exit_code);
}

std::string Job_Result::verdict() const
{
  // Keeps the last matching line, so if the job prints its totals more than once the final ones
  // count. Empty when the job ended before printing them.
  std::istringstream in(output);
  std::string found;
  for (std::string line; std::getline(in, line);)
    if (line.find("VMs succeeded") != std::string::npos)
      found = line.substr(line.find_first_not_of(" \t"));
  return found;
}

std::string Job_Result::first_error() const
{
  // The event file takes precedence over the program's output, which is searched only when wait()
  // found no failure among the events.
  if (!event_error.empty())
    return event_error;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (tells_of_failure(line))
      return trimmed(line);
  return std::string();
}

Fault_Site::Fault_Site(Fault_Site_Settings settings) : settings_(std::move(settings)) {}

Fault_Site::~Fault_Site()
{
  // Records are copied while the server and its directory still exist; the steps after this take
  // them down.
  if (settings_.keep_records)
    keep_records();
  empty_pool_filler();
  if (!settings_.pool_bytes)
    return;
  // The server goes first: it holds files of the pool open.
  server_.stop();
  ::umount2(pool_data_dir().c_str(), MNT_DETACH);
}

bool Fault_Site::start()
{
  fs::create_directories(settings_.work_dir);
  // The relay's port is chosen here and kept for the life of the site: jobs are given this
  // address, and restore_network() must listen on it again after a cut.
  int const server_port = free_loopback_port();
  relay_port_ = free_loopback_port();
  if (server_port == 0 || relay_port_ == 0 || server_port == relay_port_)
    return failure_ = "no free ports", false;
  std::string const relay_url = "http://127.0.0.1:" + std::to_string(relay_port_);
  // The storage address handed out by the server also leads through the relay, so a network cut
  // stops storage traffic as well as ordinary requests.
  server_.arguments({"--port", std::to_string(server_port), "--storage-url", relay_url + "/q4/storage"});
  if (!server_.start())
    return failure_ = "backup server: " + server_.last_error(), false;
  if (!start_relay())
    return false;
  Vcsim_Options options;
  options.tls = false;
  options.machines = 1;
  sim_.reset(new Vcsim_Process(options));
  if (!sim_->start())
    return failure_ = "simulator: " + sim_->last_error(), false;
  // Leaves the simulator's directory on record in the work directory, where it can be found from
  // outside this process.
  std::ofstream(settings_.work_dir + "/simulator_dir") << sim_->work_dir() << "\n";
  resource_ = server_.add_resource(uuid_string(), sim_->host(), sim_->port(), sim_->username(), sim_->password(),
                                   false);
  Value const pool(Object{{"uuid", POOL}, {"name", "fault table pool"}});
  if (resource_.empty() || server_.request("POST", "/q4/r/v2/pools", &pool, nullptr) != 201)
    return failure_ = "resource or pool", false;
  // The file system is mounted over the pool's data directory, which must exist by then, so the
  // pool is created first. With pool_bytes at zero the pool stays on the file system of the
  // server's root.
  if (settings_.pool_bytes && !mount_pool())
    return false;
  std::string const bin = server_.root() + "/opt/quorvan/kestrum3/bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  fs::create_symlink(settings_.servant_host, bin + "/starter", ec);
  // The second link is tried only if the first succeeded, so that ec still holds the first error
  // when it is reported below.
  if (!ec)
    fs::create_directory_symlink(settings_.vddk_root + "/opt/quorvan/kestrum3/vddk",
                                 server_.root() + "/opt/quorvan/kestrum3/vddk", ec);
  if (ec)
    return failure_ = "servant host or VDDK releases: " + ec.message(), false;
  vddk_.reset(new VDDK_Stand_In(settings_.work_dir + "/vddk"));
  if (!vddk_->map_datastores(*sim_))
    return failure_ = "datastore map", false;
  host_uuid_ = uuid_string();
  return true;
}

void Fault_Site::keep_records()
{
  std::string const var = server_.root() + "/var/opt/quorvan/kestrum3";
  for (const std::string &name : directory_names(var))
  {
    // backupd holds the pools' data, which would make the copy as large as the backups themselves.
    if (name == "backupd")
      continue;
    // A fresh error code for each directory: one that cannot be copied does not keep the others
    // from being saved.
    std::error_code ec;
    fs::create_directories(settings_.work_dir + "/records/" + name, ec);
    fs::copy(var + "/" + name, settings_.work_dir + "/records/" + name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
}

bool Fault_Site::start_relay()
{
  relay_.reset(new TCP_Relay(server_.port()));
  relay_->listen_port(relay_port_);
  if (!relay_->start())
  {
    failure_ = "relay: " + relay_->last_error();
    // A relay that failed to start must not stay in relay_, because restore_network() takes a
    // non-null pointer to mean that the network is up.
    relay_.reset();
    return false;
  }
  return true;
}

bool Fault_Site::mount_pool()
{
  std::string const options = "size=" + std::to_string(settings_.pool_bytes) + ",mode=0755";
  if (::mount("fault-pool", pool_data_dir().c_str(), "tmpfs", 0, options.c_str()) != 0)
    return failure_ = std::string("tmpfs for the pool: ") + std::strerror(errno), false;
  return true;
}

std::unique_ptr<WebService_Util> Fault_Site::login()
{
  // Opens a new session for each call and gives null when the login failed, so callers test the
  // pointer before use. No session is kept in the site, hence none has to survive a simulator
  // restart.
  auto ws = std::make_unique<WebService_Util>(vcsim_test::login_for(*sim_));
  return ws->login_status() ? std::move(ws) : nullptr;
}

bool Fault_Site::make_machine()
{
  // Replaces the disks of the simulator's machine with two thin ones whose bytes are known. Also
  // run after a simulator restart, so it reads the identifiers afresh and rebuilds the disk lists
  // from nothing. The disks get seeds 11 and 12 each time, which undoes what change_disks() wrote
  // before.
  auto ws = login();
  Array rows;
  std::vector<VM_Disk_Info> disks;
  if (!ws || !ws->get_vms("", "", rows, "DC0_H0_VM0") || rows.empty())
    return failure_ = "no machine DC0_H0_VM0", false;
  const Object &row = rows[0].get_obj();
  vm_uuid_ = row.at("uuid").get_str();
  vm_moid_ = row.at("moid").get_str();
  std::string const instance_uuid = row.at("instance_uuid").get_str();
  // Earlier instance UUIDs are kept, because sets() asks the catalogue for each of them and must
  // still find backups made before a restart. A UUID already known is not added twice.
  if (std::find(instance_uuids_.begin(), instance_uuids_.end(), instance_uuid) == instance_uuids_.end())
    instance_uuids_.push_back(instance_uuid);
  VM_Info info;
  if (!ws->get_vm_info(row.at("instance_uuid").get_str().c_str(), info) ||
      !ws->get_disk_info(vm_uuid_.c_str(), 0, disks) || disks.empty())
    return failure_ = "no machine information or disks", false;
  vm_name_ = info.vm_name;
  folder_moid_ = info.folder_moid;
  host_moid_ = info.host_moid;
  resource_pool_moid_ = info.resource_pool_moid;
  VM_Disk_Info const model = disks[0];
  std::string const ds = get_datastore_name(model.disk_name);
  // The directory part with its slash: "vm/disk1.vmdk" gives "vm/". Without a slash rfind gives
  // npos, npos + 1 wraps to 0 and the result is empty.
  std::string const dir = get_disk_path(model.disk_name).substr(0, get_disk_path(model.disk_name).rfind('/') + 1);
  for (const VM_Disk_Info &disk : disks)
    if (!ws->remove_disk(vm_moid_, disk.disk_key, 0, false))
      return failure_ = "cannot remove the model's disk", false;
  flats_.clear();
  disk_names_.clear();
  for (int i = 0; i < 2; ++i)
  {
    std::string const name = "fault_" + std::to_string(i) + ".vmdk";
    if (!ws->add_disk(vm_uuid_.c_str(), model.datastore_moid.c_str(), ("[" + ds + "] " + dir + name).c_str(),
                      DISK_UUID_PREFIX + std::to_string(i), model.disk_ctrl_key, i + 1, settings_.disk_bytes,
                      DISK_THIN_PROVISION))
      return failure_ = "cannot add a disk", false;
    std::string const descriptor = sim_->datastore_dir(ds) + "/" + dir + name;
    std::string const flat = flat_path_of(descriptor);
    // The descriptor is rewritten to name the flat file by its bare file name, with the size in
    // 512-byte sectors: a disk of 64 MiB has 131072.
    std::ofstream(descriptor) << flat_disk_descriptor(flat.substr(flat.rfind('/') + 1), settings_.disk_bytes / 512);
    if (!fill_random(flat, 0, settings_.disk_bytes, 11 + i))
      return failure_ = "cannot write " + flat, false;
    // flats_ and disk_names_ grow together, so an index means the same disk in both, in the copies
    // of copy_disks() and in the disk UUID.
    flats_.push_back(flat);
    disk_names_.push_back("[" + ds + "] " + dir + name);
  }
  return true;
}

bool Fault_Site::change_disks(unsigned seed)
{
  // Overwrites a stretch starting a quarter into each disk, of 4 MiB or half the disk, whichever
  // is less. A 64 MiB disk changes from 16 to 20 MiB; a 4 MiB disk from 1 to 3 MiB, so the write
  // stays within the disk. Pass a seed whose bytes differ from those already there, or nothing
  // changes.
  for (size_t i = 0; i < flats_.size(); ++i)
    if (!fill_random(flats_[i], settings_.disk_bytes / 4, std::min<uint64_t>(4 << 20, settings_.disk_bytes / 2),
                     seed + static_cast<unsigned>(i)))
      return false;
  return true;
}

std::vector<std::string> Fault_Site::copy_disks(const std::string &tag)
{
  // The copies are the reference for compare_machine(), in the order of the disks. Another tag
  // keeps another state beside this one; the same tag overwrites it.
  std::vector<std::string> copies;
  for (size_t i = 0; i < flats_.size(); ++i)
  {
    std::string const copy = settings_.work_dir + "/" + tag + "_" + std::to_string(i) + ".img";
    std::error_code ec;
    fs::copy_file(flats_[i], copy, fs::copy_options::overwrite_existing, ec);
    copies.push_back(copy);
  }
  return copies;
}

std::unique_ptr<Agent_Job_Run> Fault_Site::agent(Agent_Job_Run::Job_Kind kind, std::string component,
                                                 std::string *output_path)
{
  // Without a name each agent gets one of its own from the process id and a counter, such as
  // fault4242_0. A caller that wants a later job to run under the same component must pass the
  // name itself.
  if (component.empty())
    component = "fault" + std::to_string(::getpid()) + "_" + std::to_string(components_++);
  std::unique_ptr<Agent_Job_Run> run(
    new Agent_Job_Run(server_, settings_.agent_program, settings_.module_library, component, kind));
  run->server_url("http://127.0.0.1:" + std::to_string(relay_port_));
  run->host_uuid(host_uuid_);
  // runs_ goes up for each agent, so two runs of one component do not write to the same output
  // file.
  std::string const output = settings_.work_dir + "/" + component + "_run" + std::to_string(runs_++) + ".out";
  run->output_to(output);
  if (output_path != nullptr)
    *output_path = output;
  run->time_limit(settings_.job_limit);
  // A backup job has its servant handler loaded from the module library by a service line, while
  // the other kind is served by the separate servant host program.
  if (kind == Agent_Job_Run::BACKUP_JOB)
    run->servant_service("dynamic vmware.backup JSON_RPC_Handler * " + settings_.module_library +
                         ":_make_VMware_Backup_Servant_Handler() active");
  else
    run->serve_restores(settings_.servant_host);
  return run;
}

Object Fault_Site::backup_definition(const std::string &uid) const
{
  Object const entry{{"type", "VirtualMachine"}, {"moid", vm_moid_}, {"name", vm_name_}, {"uuid", vm_uuid_}};
  return Object{{"uid", uid},
                {"type", 1},
                {"subtype", backup_subtype_},
                {"name", "fault table"},
                {"host_id", resource_},
                {"retry_count", 0},
                {"retry_interval", 1},
                {"target", Object{{"uuid", POOL}, {"name", "fault table pool"}}},
                {"options", Object{{"vddk", "8.0"}, {"channels", 1}, {"transport_mode", "nbd"}}},
                {"source", Object{{"id", resource_}, {"name", "simulated vCenter"}, {"entries", Array{entry}}}}};
}

Object Fault_Site::restore_definition(const std::string &set_uuid) const
{
  // The "timestamp" choice goes with machines_named_after_ours(), which expects the new machine to
  // be called by the old name, an underscore and more.
  Object const entry{{"catalog_uuid", set_uuid}, {"target_vm_name", vm_name_}};
  Object const options{{"vddk", "8.0"},          {"transport_mode", "nbd"},         {"channels", 1},
                       {"restore_nics", false},  {"original_restore", true},        {"duplicate_vm", "timestamp"}};
  return Object{{"uid", uuid_string()},
                {"type", 2},
                {"subtype", NEW_MACHINE_RESTORE},
                {"name", "fault table restore"},
                {"host_id", resource_},
                {"target", Object{{"uuid", resource_}, {"name", "vCenter"}}},
                {"options", options},
                {"source", Object{{"id", resource_},
                                  {"name", "simulated vCenter"},
                                  {"pool_uuid", POOL},
                                  {"entries", Array{entry}}}}};
}

Job_Start Fault_Site::start_backup(const std::string &component)
{
  Job_Start run;
  run.agent = agent(Agent_Job_Run::BACKUP_JOB, component, &run.output_path);
  run.uid = uuid_string();
  run.pid = run.agent->start(backup_definition(run.uid));
  return run;
}

Job_Result Fault_Site::wait(Job_Start &run, const std::function<void(pid_t)> &while_running)
{
  Job_Result result;
  // The agent is waited for before its event file is read, so the events are those of the whole
  // run. The file is found by component and job uid, so run.uid must be the uid in the definition
  // that was started.
  result.exit_code = run.agent->wait(run.pid, result.output, while_running);
  result.timed_out = run.agent->timed_out();
  result.event_error = first_event_error(server_.root() + "/var/opt/quorvan/kestrum3/" + run.agent->component() +
                                         "/act/" + run.uid + ".events");
  return result;
}

Job_Result Fault_Site::backup()
{
  Job_Start run = start_backup();
  return wait(run);
}

std::vector<std::string> Fault_Site::machines_named_after_ours()
{
  std::vector<std::string> moids;
  std::map<std::string, std::string> vms;
  auto ws = login();
  if (ws && ws->get_all_vms(folder_moid_, vms))
    for (const auto &vm : vms)
      if (vm.first.rfind(vm_name_ + "_", 0) == 0)
        moids.push_back(vm.second);
  return moids;
}

std::string Fault_Site::restore_and_compare(const std::string &set_uuid, const std::vector<std::string> &copies)
{
  // Restores the set to a new machine and compares its disks with the copies; an empty string
  // means they are equal. Clear away earlier restored machines first: they count among those made,
  // so the result becomes "restore made 2 machines".
  Job_Start restore;
  restore.agent = agent(Agent_Job_Run::RESTORE_JOB);
  Object const definition = restore_definition(set_uuid);
  restore.uid = definition.at("uid").get_str();
  restore.pid = restore.agent->start(definition);
  Job_Result const result = wait(restore);
  std::vector<std::string> const made = machines_named_after_ours();
  std::string reason;
  if (result.exit_code != 0)
    reason = "restore " + result.summary() + ": " + result.first_error();
  else if (made.size() != 1)
    reason = "restore made " + std::to_string(made.size()) + " machines";
  if (reason.empty())
    reason = compare_machine(made[0], copies);
  // Machines found are deleted whatever the verdict, also after a failed restore, so that the next
  // comparison starts from none.
  for (const std::string &moid : made)
    delete_machine(moid);
  return reason;
}

std::string Fault_Site::compare_machine(const std::string &moid, const std::vector<std::string> &copies)
{
  auto ws = login();
  // The disk query below takes an instance UUID, so the managed object id is first turned into
  // one.
  Array asked{Object{{"moid", moid}, {"type", "VirtualMachine"}}}, found;
  std::vector<VM_Disk_Info> restored;
  if (!ws || !ws->get_vms_instance_uuid(asked, found) || found.empty() ||
      !ws->get_disk_info(found[0].get_obj().at("instance_uuid").get_str().c_str(), 0, restored))
    return "cannot list the restored machine's disks";
  for (size_t i = 0; i < copies.size(); ++i)
  {
    std::string flat;
    // Disks are matched by UUID, so the order in which the restored machine lists them does not
    // matter. One that is not found leaves flat empty and is reported as missing.
    for (const VM_Disk_Info &disk : restored)
      if (disk.disk_uuid == DISK_UUID_PREFIX + std::to_string(i))
        flat = flat_path_of(sim_->datastore_dir(get_datastore_name(disk.disk_name)) + "/" +
                            get_disk_path(disk.disk_name));
    std::string const differs = flat.empty() ? "missing" : difference(copies[i], flat);
    if (!differs.empty())
      return "disk " + std::to_string(i) + " " + differs;
  }
  return std::string();
}

void Fault_Site::delete_machine(const std::string &moid)
{
  if (auto ws = login())
    ws->delete_vm(moid);
}

std::vector<std::string> Fault_Site::machines_named(const std::string &prefix)
{
  // The prefix is taken as it stands: the source machine is in the list too if its name begins
  // with it.
  std::vector<std::string> moids;
  std::map<std::string, std::string> vms;
  auto ws = login();
  if (ws && ws->get_all_vms(folder_moid_, vms))
    for (const auto &vm : vms)
      if (vm.first.rfind(prefix, 0) == 0)
        moids.push_back(vm.second);
  return moids;
}

Object Fault_Site::in_place_definition(const std::string &set_uuid, int subtype)
{
  Array disks;
  for (size_t i = 0; i < disk_names_.size(); ++i)
    disks.push_back(Object{{"uuid", DISK_UUID_PREFIX + std::to_string(i)},
                           {"rdm", false},
                           {"create", false},
                           {"source_disk_name", disk_names_[i]}});
  // Starts from the definition for a new machine and alters it. The references below reach into
  // this object, so their edits land in what is returned.
  Object definition = restore_definition(set_uuid);
  definition["subtype"] = subtype;
  definition["name"] = "fault table in place";
  Object &options = definition["options"].get_obj();
  // These two options belong to making a new machine; here the target is the existing one, named
  // by its UUID below.
  options.erase("duplicate_vm");
  options.erase("original_restore");
  options["start_vm"] = true;
  Object &entry = definition["source"].get_obj()["entries"].get_array()[0].get_obj();
  // The last UUID in the list is the one make_machine() added most recently.
  entry["target_vm_uuid"] = instance_uuids_.empty() ? std::string() : instance_uuids_.back();
  entry["disks"] = disks;
  return definition;
}

Object Fault_Site::mount_definition(const std::string &set_uuid, const std::string &target)
{
  Mount_Job_Request request;
  request.job_name = "fault table mount";
  request.credentials = resource_;
  request.resource_uuid = resource_;
  request.pool = POOL;
  request.set_uuid = set_uuid;
  request.target_name = target;
  request.source.host_moid = host_moid_;
  request.source.resource_pool_moid = resource_pool_moid_;
  request.source.folder_moid = folder_moid_;
  return mount_job_definition(request);
}

Job_Start Fault_Site::start_road(const std::string &road, const std::string &set_uuid, const std::string &component,
                                 const std::string &target)
{
  // "restore", "in-place" and "rollback" are told by name, and another name falls through to a
  // mount, so a misspelt road starts a mount job. Only the mount uses target.
  Object definition;
  if (road == "restore")
  {
    definition = restore_definition(set_uuid);
    // Unlike the restore in restore_and_compare(), this one also asks for the machine to be
    // started.
    definition["options"].get_obj()["start_vm"] = true;
  }
  else if (road == "in-place")
    definition = in_place_definition(set_uuid, 23);
  else if (road == "rollback")
    definition = in_place_definition(set_uuid, 27);
  else
    definition = mount_definition(set_uuid, target);
  Job_Start run;
  run.agent = agent(Agent_Job_Run::RESTORE_JOB, component, &run.output_path);
  run.uid = definition.at("uid").get_str();
  run.pid = run.agent->start(definition);
  return run;
}

bool Fault_Site::change_tracking(bool *ok)
{
  auto ws = login();
  *ok = ws != nullptr && !instance_uuids_.empty();
  // The result means something only when *ok is true. The test of *ok comes first because it also
  // guards against a null session and an empty list.
  return *ok && ws->is_cbt_enabled(instance_uuids_.back().c_str());
}

bool Fault_Site::power_on_machine()
{
  auto ws = login();
  return ws && ws->power_vm(vm_moid_, true);
}

std::vector<std::string> Fault_Site::nas_datastores()
{
  std::vector<std::string> names;
  Array datastores;
  auto ws = login();
  if (!ws || !ws->get_datastore_list("HostSystem", host_moid_, datastores, nullptr))
    return {"? (no answer)"};
  for (const Value &ds : datastores)
  {
    std::string const name = json_test::member(ds, "name").get_str();
    // Names beginning with LocalDS are the simulator's own datastores. The others are returned as
    // name=moid; remove_datastore() takes the part after the equals sign.
    if (name.rfind("LocalDS", 0) != 0)
      names.push_back(name + "=" + json_test::member(ds, "moid").get_str());
  }
  return names;
}

bool Fault_Site::remove_datastore(const std::string &moid)
{
  auto ws = login();
  return ws && ws->remove_datastore(host_moid_, moid);
}

bool Fault_Site::machine_exists(const std::string &instance_uuid)
{
  auto ws = login();
  VM_Info info;
  return ws && ws->get_vm_info(instance_uuid.c_str(), info);
}

Array Fault_Site::server_rows(const std::string &path)
{
  return listing_rows(server_, path);
}

std::vector<std::string> Fault_Site::pool_filesystems()
{
  std::vector<std::string> names;
  for (const Value &fs : server_rows(std::string("/q4/r/v2/pools/") + POOL + "/filesystems"))
    names.push_back(json_test::member(fs, "name").get_str());
  return names;
}

Array Fault_Site::mount_records()
{
  return server_rows("/q4/r/instant_recovery/catalogs?resource_uuid=" + resource_);
}

std::vector<std::string> Fault_Site::cache_files() const
{
  std::vector<std::string> files;
  std::string const cache = server_.root() + "/var/cache/quorvan/kestrum3/vmware";
  std::error_code ec;
  // A cache directory that does not exist sets ec and gives an empty list. An error on the way
  // ends the walk with the files found so far.
  for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
  {
    std::error_code type_ec;
    // Directories are left out, so an empty directory tree counts as nothing left. Paths are
    // relative to the cache directory.
    if (!it->is_directory(type_ec))
      files.push_back(it->path().string().substr(cache.size() + 1));
  }
  return files;
}

bool Fault_Site::use_nfs()
{
  return vcsim_controls::use_nfs_server_of(*sim_, server_);
}

std::string Fault_Site::drop_mount(const Value &record)
{
  // The channels, the host's identity and the handler are set up at the first drop only.
  // drop_ready_ is set last, so a setup that failed halfway is tried again at the next call.
  if (!drop_ready_)
  {
    // The agent host's side of the drop: its channels to the server (not
    // through the relay: a cut is over by now) and the task handler.
    if (!Upstream_JSON_RESTful_Client::instance()->open(server_.url(), server_.access_key()) ||
        !Global_JSON_RPC_Channel::instance()->open(server_.url(), server_.access_key()))
      return "cannot reach the server";
    Host_Manager::instance()->set(host_uuid_, server_.access_key(), "", false);
    // One second between power-off checks keeps the drop short. It is set before the handler is
    // opened.
    VMware_Drop_Task_Handler::poweroff_interval_seconds = 1;
    if (!VMware_Drop_Task_Handler::instance()->open())
      return "cannot open the drop task handler";
    drop_ready_ = true;
  }
  const Value &id = json_test::member(record, "id");
  const Value &uid = json_test::member(record, "user_uuid");
  if (id.type() != json_spirit::int_type || uid.type() != json_spirit::str_type)
    return "the record has no id or uid";
  std::string task_id;
  Object const info{{"catalog_id", id.get_int64()}, {"uid", uid.get_str()}};
  // unmount only starts the task and hands back its id; the outcome is known after waiting for
  // that task. "ok" is returned only if its final state is success.
  if (!VMware_Drop_Task_Handler::instance()->unmount(info, task_id))
    return "the drop was refused";
  Task_Manager *manager = Task_Manager_Singleton::instance();
  Task_Manager::State state = Task_Manager::STATE_RUNNING;
  if (!manager->wait(task_id) || !manager->status(task_id, state))
    return "the drop task was lost";
  return state == Task_Manager::STATE_SUCCEEDED ? "ok" : "the drop task failed";
}

bool Fault_Site::vddk_knobs(const std::vector<std::string> &lines)
{
  return vddk_ && vddk_->set_knobs(lines);
}

Array Fault_Site::sets(bool *ok)
{
  Array found;
  bool answered = true;
  for (const std::string &instance_uuid : instance_uuids_)
  {
    Value const body(Object{{"instance_uuid", instance_uuid}, {"pool_uuid", POOL}});
    Value answer;
    // The request stands before && answered, so it is sent for each UUID even after an earlier one
    // failed. *ok is true only if all of them were answered with 200.
    answered = server_.request("POST", "/q4/r/catalog/views/vmware/catalogs", &body, &answer) == 200 && answered;
    // Takes the rows either from an object's "rows" member or from a bare array; another shape
    // adds nothing.
    if (answer.type() == json_spirit::obj_type && answer.get_obj().count("rows") != 0)
      answer = answer.get_obj().at("rows");
    if (answer.type() == json_spirit::array_type)
      found.insert(found.end(), answer.get_array().begin(), answer.get_array().end());
  }
  if (ok != nullptr)
    *ok = answered;
  return found;
}

std::vector<std::string> Fault_Site::set_uuids(const Array &sets)
{
  std::vector<std::string> uuids;
  for (const Value &set : sets)
    if (set.type() == json_spirit::obj_type && set.get_obj().count("uuid") != 0)
      uuids.push_back(set.get_obj().at("uuid").get_str());
  return uuids;
}

std::vector<std::string> Fault_Site::product_snapshots(bool *ok)
{
  std::vector<std::string> names;
  std::vector<VM_Snapshot_Info> list;
  auto ws = login();
  bool const listed = ws && ws->get_snapshot_list(vm_uuid_.c_str(), list);
  // Lets the caller tell a machine without such snapshots from a query that failed, as both give
  // an empty list.
  if (ok != nullptr)
    *ok = listed;
  // The 8 is the length of "Kestrum3". Snapshots with other names are not counted as the
  // product's.
  for (const VM_Snapshot_Info &snapshot : list)
    if (snapshot.name.compare(0, 8, "Kestrum3") == 0)
      names.push_back(snapshot.name);
  return names;
}

std::string Fault_Site::pool_data_dir() const
{
  return server_.root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL + "/data";
}

std::vector<Pool_File> Fault_Site::pool_files() const
{
  std::vector<Pool_File> files;
  std::string const data = pool_data_dir();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
  {
    // Kept apart from ec, which steers the walk: a file that vanishes while the server works is
    // skipped without ending it.
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec) || it->path().filename() == FILLER)
      continue;
    files.push_back({it->path().string().substr(data.size() + 1), it->file_size(size_ec)});
  }
  return files;
}

namespace
{
  // A set's pieces lie in the pool's data directory under the set's
  // resource.
  const char PIECE_PATHS[] = "SELECT s.resource_uuid || '/' || p.path FROM backup_pieces p"
                             " JOIN backup_sets s ON s.id = p.set_id";

  // Read only, beside the server that writes it.
  sqlite3 *open_catalogue(const std::string &path)
  {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
      // SQLite may hand out a connection even when opening fails, and that one has to be closed as
      // well.
      sqlite3_close(db);
      return nullptr;
    }
    // The server may hold a lock while it writes; a query waits up to five seconds for it before
    // it fails as busy.
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  // The first column of every row; false when the query failed.
  bool column_of(sqlite3 *db, const char *query, std::vector<std::string> &values)
  {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK)
      return false;
    int rc;
    // The loop ends at the last row or at an error, and only SQLITE_DONE means the list is whole.
    // Values read before an error stay in the vector.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    {
      const unsigned char *text = sqlite3_column_text(statement, 0);
      values.push_back(text != nullptr ? reinterpret_cast<const char *>(text) : "");
    }
    // The statement is finalized on both outcomes, since sqlite3_close refuses a connection that
    // still has one.
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
  }
}

std::vector<std::string> Fault_Site::piece_paths()
{
  std::vector<std::string> paths;
  if (sqlite3 *db = open_catalogue(server_.database()))
  {
    column_of(db, PIECE_PATHS, paths);
    sqlite3_close(db);
  }
  return paths;
}

std::string Fault_Site::catalogue_check()
{
  // Checks the database file first and then that each piece it lists exists in the pool. Files in
  // the pool that no row names are not reported, nor are the pieces' contents read.
  sqlite3 *db = open_catalogue(server_.database());
  if (db == nullptr)
    return "cannot open the database";
  std::vector<std::string> verdict, paths;
  bool const checked = column_of(db, "PRAGMA integrity_check", verdict);
  std::string const error = sqlite3_errmsg(db);
  bool const listed = column_of(db, PIECE_PATHS, paths);
  sqlite3_close(db);
  // A sound database gives the single row "ok", a damaged one a row for each problem, joined below
  // with semicolons. If the query failed without a row, SQLite's own message is used.
  if (!checked || verdict.size() != 1 || verdict[0] != "ok")
  {
    std::string text;
    for (const std::string &line : verdict)
      text += (text.empty() ? "" : "; ") + line;
    return "database: " + (text.empty() ? error : text);
  }
  if (!listed)
    return "no pieces table: " + error;
  int missing = 0;
  for (const std::string &path : paths)
  {
    std::error_code ec;
    if (!fs::exists(pool_data_dir() + "/" + path, ec))
      ++missing;
  }
  if (missing != 0)
    return std::to_string(missing) + " of " + std::to_string(paths.size()) + " pieces missing from the pool";
  return "ok";
}

void Fault_Site::cut_network()
{
  // Only the relay goes: the server runs on, and this class can still query it directly. Jobs lose
  // the server, but their way to the simulator does not pass through here.
  relay_.reset();
}

bool Fault_Site::restore_network()
{
  // Does nothing when the relay is already there, so it may be called after a fault whether or not
  // the network was cut.
  return relay_ || start_relay();
}

bool Fault_Site::kill_and_restart_server()
{
  // SIGKILL gives the server no chance to close its files or database. The test of the pid
  // matters: kill with 0 or -1 would signal this process's group or every process it may signal.
  if (server_.pid() > 0)
    ::kill(server_.pid(), SIGKILL);
  return server_.restart();
}

pid_t Fault_Site::simulator_pid() const
{
  // Looks among this process's own children for one still running. The -1 for none found must not
  // be passed to kill, where it addresses every process.
  for (const fault_processes::Child &child : fault_processes::children(::getpid()))
    if (child.name == "kestrum-vcsim" && !child.ended)
      return child.pid;
  return -1;
}

bool Fault_Site::restart_simulator()
{
  ++simulator_restarts_;
  if (!sim_->restart())
    return failure_ = "simulator restart: " + sim_->last_error(), false;
  // The datastores are mapped again and the machine is prepared anew, so its identifiers may
  // differ from before and its disks hold their first content again. Take fresh copies before
  // comparing.
  return vddk_->map_datastores(*sim_) && make_machine();
}

bool Fault_Site::fill_pool()
{
  // Meant for a pool of limited size. Without pool_bytes no file system is mounted for the pool,
  // and this would fill the one that holds the server's root.
  int const fd = ::open((pool_data_dir() + "/" + FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0)
    return false;
  std::vector<char> block(1 << 20, '\x5a');
  // Large blocks, then ever smaller ones: the last bytes too.
  for (size_t size = block.size(); size >= 512; size /= 2)
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size))
      ;
  ::close(fd);
  struct statvfs st;
  // Success is judged by the blocks still available and not by the failed write, which could have
  // had another cause.
  return ::statvfs(pool_data_dir().c_str(), &st) == 0 && st.f_bavail == 0;
}

void Fault_Site::empty_pool_filler()
{
  std::error_code ec;
  // A missing filler is no error, so the destructor can call this whether or not the pool was
  // filled.
  fs::remove(pool_data_dir() + "/" + FILLER, ec);
}

bool Fault_Site::hold_answers(const std::string &path, int milliseconds)
{
  Value const fault(Object{{"path", path}, {"status", 0}, {"body", ""}, {"delay_ms", milliseconds}});
  return server_.request("POST", "/q4/test/faults", &fault, nullptr) == 204;
}

int Fault_Site::calls_since(const std::string &method, const std::string &path, int64_t &after)
{
  Value answer;
  // The server selects by prefix, so longer paths come back too and are sorted out below. On
  // failure after is left alone and those calls are counted by the next query.
  if (server_.request("GET", "/q4/test/calls?after=" + std::to_string(after) + "&prefix=" + path, nullptr,
                      &answer) != 200 ||
      answer.type() != json_spirit::obj_type || answer.get_obj().count("rows") == 0)
    return 0;
  int count = 0;
  for (const Value &row : answer.get_obj().at("rows").get_array())
  {
    const Object &call = row.get_obj();
    // The mark moves past each row seen, matching or not. With after at 10 and rows 11 (a match),
    // 12 (another method) and 13 (a longer path), the result is 1 and after becomes 13, so no call
    // is counted twice.
    after = std::max<int64_t>(after, call.at("seq").get_int64());
    if (call.at("method").get_str() == method && call.at("path").get_str() == path)
      ++count;
  }
  return count;
}
