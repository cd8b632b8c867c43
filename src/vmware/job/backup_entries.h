#ifndef VMWARE_JOB_BACKUP_ENTRIES_H
#define VMWARE_JOB_BACKUP_ENTRIES_H

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/job/backup_options.h"
#include "vmware/job/backup_source.h"
#include "vmware/job/vmware_progress_handler.h"

#include "json_spirit/json_spirit_value.h"
#include "runtime/wildcard_filter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class WebService_Util;

// Turns a backup job's entries into the machines of a run: single machines,
// everything under a vSphere container, everything carrying a tag or a tag
// of a category, less the machines whose names match the exclusion
// wildcards and, on a retry run, less every machine that is not retried.
// Each machine gets a progress entry, a history entry and, when it can be
// backed up, the complete params of its "vmware.backup" request; the
// executor makes one servant task of each.
//
// A machine is backed up once per run however many entries name it: a
// machine listed by its BIOS uuid and found again through a container (by
// its instance uuid) is the same machine.
class VMware_Backup_Entries
{
public:
  struct VM_Basic_Info
  {
    std::string vm_name;
    std::string vm_moid;
    std::string vm_uuid;       // BIOS uuid
    std::string instance_uuid;
    std::string host_uuid;     // the ESXi host that runs the machine
    std::string host_name;
  };

  // One machine of the run.
  struct Machine
  {
    std::string id;           // the managed-object id; a random uuid when unknown
    std::string display_name;
    bool ok = false;          // false: it gets no task, and fails the run
    VM_Basic_Info info;
    size_t progress_index = 0;
    // With ok: the task's name ("%s_backup_task"), owner (the host uuid, the
    // key of the per-host limit), uuid (the instance uuid, the key of the
    // one-task-per-machine rule) and params.
    std::string task_name;
    json_spirit::Object params;
  };

  typedef std::function<bool()> Cancel_Test;
  typedef std::function<void(int level, uint64_t code, uint64_t flag, const json_spirit::Value &params)> Alert_Sink;

  // ws must be logged in with login; the options give the exclusion
  // patterns; the source gives the entries.
  VMware_Backup_Entries(WebService_Util &ws, const VMware_Login &login, const VMware_Backup_Options &options,
                        VMware_Backup_Source &source, Cancel_Test cancelled, Alert_Sink alert);

  // The managed-object ids of the "retry_entries" of the action options
  // (elements {"id", "type": "VirtualMachine"}); always true.
  static bool resolve_action_options(const json_spirit::Object *opts, std::set<std::string> &retry_set);

  // Fills machines (in machine-key order) with the run's machines, adding
  // their progress and history entries. shared_params are the run's
  // job-wide request members. False ends the run: a cancelled job, an entry
  // that is not an object or lacks a member, a machine entry without uuid.
  bool prepare_entries(VMware_Progress_Handler &progress, const json_spirit::Object &shared_params,
                       VM_History_Map &history, const std::set<std::string> &retry_set,
                       std::vector<Machine> &machines);

  // Appends {"name", "instance_uuid"} per machine under a container, on a
  // datastore, or carrying a tag or a tag of a category.
  bool get_vms(const std::string &type, const std::string &moid, json_spirit::Array &out);

  bool get_vm_basic_info(const std::string &key, const std::string &name, VM_Basic_Info &info);

  // Machines counted for the run's result: those selected, less the
  // skipped ones of a retry run and the duplicates.
  int total_vm() const { return total_vm_; }
  // Entries (containers, tags, categories) whose machines could not be
  // listed and were skipped: an unknown tag, a folder that is gone. A run
  // whose machines all came from such entries has nothing to back up, which
  // must not pass for a successful run.
  int unresolved_entries() const { return unresolved_entries_; }

private:
  bool collect(const json_spirit::Object &entry, std::map<std::string, std::string> &vm_map,
               std::map<std::string, json_spirit::Array> &disk_map);
  bool get_tagged_vms(const std::string &type, const std::string &moid, json_spirit::Array &out);
  bool add_machine_params(Machine &machine, const json_spirit::Object &shared_params,
                          const std::map<std::string, json_spirit::Array> &disk_map);
  bool excluded(const std::string &name) const;

  WebService_Util &ws_;
  VMware_Login login_;
  const VMware_Backup_Options &options_;
  VMware_Backup_Source &source_;
  Cancel_Test cancelled_;
  Alert_Sink alert_;
  MTF::Wildcard_Filter exclusion_filter_;
  int total_vm_;
  int unresolved_entries_;
};

#endif
