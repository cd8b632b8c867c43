#ifndef VMWARE_JOB_BACKUP_EXECUTOR_H
#define VMWARE_JOB_BACKUP_EXECUTOR_H

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/backup_options.h"
#include "vmware/job/backup_servant_result.h"
#include "vmware/job/backup_source.h"
#include "vmware/job/servant_executor.h"

#include <cstdint>
#include <set>
#include <string>

class Backup_Servant_Params;
struct Pool_Info;

// Runs one backup job of virtual machines: prepares the run (host guard,
// HotAdd disk cleaner, credentials, storage options, vSphere session, VDDK
// version and parameter file), queues one "vmware.backup" servant task per
// machine under the servant queue strategy, reports progress every 2
// seconds while they run, judges each servant's answer and commits each
// successful machine's catalogue record as a backup set. The run succeeds
// only when every machine counted in it succeeded; the job result "vmware"
// lists one history entry per machine.
class VMware_Backup_Executor : public VMware_Servant_Executor<VMware_Backup_Source, VMware_Backup_Options>
{
public:
  explicit VMware_Backup_Executor(Job &job);
  ~VMware_Backup_Executor() override;

  // The judgement of one servant answer: 0 succeeded (its set committed), 1
  // failed, 2 failed and to be tried again. Called on the servant-task
  // worker's reactor thread.
  Task_Base::Error handle_input(const std::string &vm_name, const std::string &vm_uuid,
                                const std::string &instance_uuid, const std::string &vm_moid,
                                JSON_RPC_Object_var response) override;

protected:
  bool execute_i(const Action_Options *opts) override;

private:
  bool prepare_storage_options(const VMware_Backup_Options &options, Pool_Info &pool,
                               Client_IO_Base::Options &io_options);
  bool prepare_servant_params(const VMware_Backup_Options &options, const Pool_Info &pool,
                              const Client_IO_Base::Options &io_options, Backup_Servant_Params &params);
  bool queue_machines(const VMware_Backup_Options &options, VMware_Progress_Handler &progress,
                      const json_spirit::Object &shared_params, const std::set<std::string> &retry_set,
                      scheduler_type &scheduler);
  // Whether the catalogue holds a set; unknown when it could not be asked.
  enum Set_Presence
  {
    SET_HELD,
    SET_ABSENT,
    SET_UNKNOWN
  };

  // Commits the record as a set, again (bounded) when the commit failed;
  // then what the catalogue holds.
  Set_Presence commit_backup_set(const std::string &vm_uuid, const std::string &instance_uuid,
                                 const std::string &vm_moid, const VM_Catalog_Record &record);
  Set_Presence find_backup_set(const std::string &set_uuid);
  void raise_alert(int level, uint64_t code, const json_spirit::Value &params);
  void remove_uncommitted_set(const VM_Catalog_Record &record);
  void remove_uncommitted_merge(const VM_Catalog_Record &record);

  WebService_Util soap_;
  // Where the servants write: a set that cannot be committed is removed
  // from there.
  std::string pool_url_;
  Client_IO_Base::Options storage_options_;
};

#endif
