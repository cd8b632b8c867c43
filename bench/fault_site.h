#ifndef BENCH_FAULT_SITE_H
#define BENCH_FAULT_SITE_H

// The world of one cell of the fault table, new for each cell: the backup
// server stand-in (taking canned and held answers) behind a TCP relay that
// every client goes through, its pool (on a small tmpfs when asked), the
// simulator with one machine of two disks of random bytes, the VDDK
// stand-in mapping its datastores, and the agent program running backup and
// restore jobs whose servants load the module, as the product runs them.
//
// The relay carries the agent's calls, the servants' and the pools' files
// (the server names the relay in its pools' urls): dropping it cuts the
// server off from every client, as a network fault does, and a relay made
// again on the same port brings it back.

#include "support/agent_job_run.h"
#include "support/backup_server_process.h"
#include "support/tcp_relay.h"
#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WebService_Util;

struct Fault_Site_Settings
{
  std::string agent_program;
  std::string module_library;
  std::string servant_host;
  std::string vddk_root; // the build's install root holding the VDDK releases
  std::string work_dir;  // the cell's own: agent outputs, disk copies
  uint64_t disk_bytes = 32ull << 20;
  uint64_t pool_bytes = 0; // a tmpfs of that size as the pool's data; 0: none
  std::chrono::seconds job_limit{120};
  // The agents' and servants' records and logs under the install root are
  // copied into the work directory at the end, for a reader of a cell.
  bool keep_records = false;
};

// What one agent run ended with.
struct Job_Result
{
  int exit_code = -1; // -1: it did not exit by itself
  bool timed_out = false;
  bool killed = false; // the harness killed it
  std::string output;
  std::string event_error; // the first error the job logged in its events
  // "exit 0", "exit 1", "killed", "hung, killed at the limit"
  std::string summary() const;
  // The job's own summary line ("1/1 VMs succeeded; job success"), if any.
  std::string verdict() const;
  // The first error the job logged, else the first line of its output that
  // tells of a failure; "" when none.
  std::string first_error() const;
};

// One run of the agent program started and not yet waited for.
struct Job_Start
{
  std::unique_ptr<Agent_Job_Run> agent;
  std::string uid;
  std::string output_path;
  pid_t pid = -1;
};

// A file of the pool's data directory, by its path below it.
struct Pool_File
{
  std::string path;
  uint64_t bytes = 0;
};

class Fault_Site
{
public:
  static const char POOL[];
  static const char COMMIT_PATH[];

  explicit Fault_Site(Fault_Site_Settings settings);
  ~Fault_Site();

  // False with failure().
  bool start();
  const std::string &failure() const { return failure_; }

  // The machine: its first disk replaced by two of random bytes.
  bool make_machine();
  // Rewrites a few MiB of each disk with new bytes.
  bool change_disks(unsigned seed);
  // Copies the disks' flat files into the work directory as tag_<n>; the
  // copies' paths.
  std::vector<std::string> copy_disks(const std::string &tag);

  // Starts a full backup of the machine as a job of its own (a job uid of
  // its own), as the agent component given, or a new one when "": two jobs
  // of one component share its run-time files, as two jobs of one agent
  // host do.
  Job_Start start_backup(const std::string &component = std::string());
  // The backups' subtype: a full one (1) by default, a merge one (6) for
  // the mount road, whose storage snapshot the mount exports.
  void backup_subtype(int subtype) { backup_subtype_ = subtype; }

  // A job of a road other than backup, of the set, as a job of its own:
  // "restore" (a new machine beside the source, started), "in-place" (a
  // disk restore over the machine's own disks), "rollback" (a quick
  // rollback of them), "mount" (an instant-recovery mount of the set as a
  // new machine called target, powered on).
  Job_Start start_road(const std::string &road, const std::string &set_uuid, const std::string &component = std::string(),
                       const std::string &target = std::string());
  // "" when the machine's disks hold the copies' bytes, the reason
  // otherwise.
  std::string compare_machine(const std::string &moid, const std::vector<std::string> &copies);
  // The machines a restore made beside ours (named after it with a
  // suffix), or the machines named after the mount target prefix.
  std::vector<std::string> machines_named(const std::string &prefix);
  void delete_machine(const std::string &moid);
  // The source machine's disks' flat files, in order.
  const std::vector<std::string> &flats() const { return flats_; }
  // Whether the source machine tracks changes; ok false when unknown.
  bool change_tracking(bool *ok);
  bool power_on_machine();
  // The names of the datastores of the machine's host that are not its
  // local ones (NAS datastores a mount added).
  std::vector<std::string> nas_datastores();
  bool remove_datastore(const std::string &moid);
  bool machine_exists(const std::string &instance_uuid);
  // The "rows" of a listing of the server.
  json_spirit::Array server_rows(const std::string &path);
  // The pool's storage filesystems by name.
  std::vector<std::string> pool_filesystems();
  // The instant-recovery records of our resource.
  json_spirit::Array mount_records();
  // The files below the module's cache directory.
  std::vector<std::string> cache_files() const;
  // The simulator's hosts mount the server's NFS exports.
  bool use_nfs();
  // Runs the module's unmount task (the drop) on the record in this
  // process, as an agent host runs it for the console; "ok" or why not.
  std::string drop_mount(const json_spirit::Value &record);
  // Replaces the VDDK stand-in's knobs.
  bool vddk_knobs(const std::vector<std::string> &lines);
  Job_Result wait(Job_Start &run, const std::function<void(pid_t)> &while_running = nullptr);
  Job_Result backup();
  // Restores the set as a new machine and compares its disks with the
  // copies (the machine's disks in order); "" when every byte matches, the
  // reason otherwise.
  std::string restore_and_compare(const std::string &set_uuid, const std::vector<std::string> &copies);

  // The sets of the machine in the catalogue (by every instance uuid it
  // had: the simulator started again makes it anew); ok false when the
  // server did not answer.
  json_spirit::Array sets(bool *ok = nullptr);
  static std::vector<std::string> set_uuids(const json_spirit::Array &sets);
  // The machine's product snapshots ("Kestrum3..."); ok false when the
  // simulator did not answer.
  std::vector<std::string> product_snapshots(bool *ok = nullptr);
  // Every file of the pool's data directory.
  std::vector<Pool_File> pool_files() const;
  std::string pool_data_dir() const;
  // The paths of every piece of every set in the catalogue's database,
  // below the pool's data directory.
  std::vector<std::string> piece_paths();
  // The catalogue's database passes SQLite's integrity check, and every
  // piece of every set of the machine is a file of the pool; "ok" or what
  // is wrong.
  std::string catalogue_check();

  // Faults and their undoing.
  // Drops the relay: every connection through it closes, new ones are
  // refused.
  void cut_network();
  bool restore_network();
  bool network_cut() const { return !relay_; }
  // The server killed (SIGKILL), then started again on its port and root.
  bool kill_and_restart_server();
  pid_t simulator_pid() const;
  // Starts the simulator killed by a fault again (a new inventory, so the
  // machine is made again); old_instance_uuid keeps naming the sets.
  bool restart_simulator();
  bool simulator_restarted() const { return simulator_restarts_ > 0; }
  // Fills the pool's filesystem; false when it could not.
  bool fill_pool();
  void empty_pool_filler();
  // Makes the server hold its answers to path that long (0: no more).
  bool hold_answers(const std::string &path, int milliseconds);
  // The calls of method to path recorded since sequence number after; the
  // last sequence number seen goes to after.
  int calls_since(const std::string &method, const std::string &path, int64_t &after);

  Backup_Server_Process &server() { return server_; }
  Vcsim_Process &sim() { return *sim_; }
  const std::string &work_dir() const { return settings_.work_dir; }
  const std::string &vm_name() const { return vm_name_; }

private:
  bool start_relay();
  bool mount_pool();
  std::unique_ptr<WebService_Util> login();
  // An agent run; output_path, when given, receives where its output goes.
  std::unique_ptr<Agent_Job_Run> agent(Agent_Job_Run::Job_Kind kind, std::string component = std::string(),
                                       std::string *output_path = nullptr);
  void keep_records();
  json_spirit::Object backup_definition(const std::string &uid) const;
  json_spirit::Object restore_definition(const std::string &set_uuid) const;
  std::vector<std::string> machines_named_after_ours();
  json_spirit::Object in_place_definition(const std::string &set_uuid, int subtype);
  json_spirit::Object mount_definition(const std::string &set_uuid, const std::string &target);

  Fault_Site_Settings settings_;
  Backup_Server_Process server_{true};
  std::unique_ptr<TCP_Relay> relay_;
  int relay_port_ = 0;
  std::unique_ptr<Vcsim_Process> sim_;
  std::unique_ptr<VDDK_Stand_In> vddk_;
  std::string resource_;
  std::string host_uuid_;
  std::string vm_moid_, vm_uuid_, vm_name_, folder_moid_;
  std::string host_moid_, resource_pool_moid_;
  std::vector<std::string> disk_names_; // "[datastore] path", in order
  std::vector<std::string> instance_uuids_;
  std::vector<std::string> flats_;
  int simulator_restarts_ = 0;
  int components_ = 0;
  int runs_ = 0;
  int backup_subtype_ = 1;
  bool drop_ready_ = false;
  std::string failure_;
};

#endif
