#ifndef JOB_JOB_ALERT_H
#define JOB_JOB_ALERT_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>

class Job;

// Levels of a job alert.
enum Alert_Level
{
  LV_WARNING = 5,
  LV_ERROR = 7
};

// The alert codes of the VMware module; an alert's message is the code's
// text filled with the alert's params.
enum Error_ID_Code_Val : uint64_t
{
  AGENT_VMWARE_CODE_SNAPSHOT_FAILED = 1,
  AGENT_VMWARE_CODE_QUERY_DISK_FAILED = 2,
  AGENT_VMWARE_CODE_GET_CATALOG_FAILED = 3,
  AGENT_VMWARE_CODE_COMMIT_CATALOG_FAILED = 4,
  AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP = 5,
  AGENT_VMWARE_CODE_FULL_DUE_TO_QUERY_DISK_FAILED = 6,
  AGENT_VMWARE_CODE_FULL_DUE_TO_CBT_DISABLED = 7,
  AGENT_VMWARE_CODE_DISK_FULL_DUE_TO_NO_BASE_BACKUP = 8,
  AGENT_VMWARE_CODE_ENABLE_CBT_FAILED = 9,
  AGENT_VMWARE_CODE_DISABLE_CBT_FAILED = 10,
  AGENT_VMWARE_CODE_POWEROFF_FAILED = 11,
  AGENT_VMWARE_CODE_POWERON_FAILED = 12,
  AGENT_VMWARE_CODE_DUPLICATE_DISK_UUID = 13,
  AGENT_VMWARE_CODE_DUPLICATE_VM_UUID = 14,
  AGENT_VMWARE_CODE_CONNECT_VM_VIA_VDDK_FAILED = 15,
  AGENT_VMWARE_CODE_BACKUP_NVRAM_FAILED = 16,
  AGENT_VMWARE_CODE_OPEN_DISK_FAILED = 17,
  AGENT_VMWARE_CODE_SKIP_PRDM_DISK = 18,
  AGENT_VMWARE_CODE_SKIP_INDEP_NONPERSISTENT_DISK = 19,
  AGENT_VMWARE_CODE_SKIP_INDEP_PER_DISK = 20,
  AGENT_VMWARE_CODE_EMPTY_DISK = 21,
  AGENT_VMWARE_CODE_GET_VM_FAILED = 22,
  AGENT_VMWARE_CODE_CREATE_FAILED = 23,
  AGENT_VMWARE_CODE_RESTORE_CDROMS_FAILED = 24,
  AGENT_VMWARE_CODE_CONVERT_TO_TEMPLATE_FAILED = 25,
  AGENT_VMWARE_CODE_CREATE_DISK_FAILED = 26,
  AGENT_VMWARE_CODE_GET_AVAILABLE_CONTROLLER_FAILED = 27,
  AGENT_VMWARE_CODE_RESTORE_NVRAM_FILE_FAILED = 28,
  AGENT_VMWARE_CODE_DELETE_SNAPSHOT_FAILED = 29,
  AGENT_VMWARE_CODE_DATASTORE_SPACE_NOT_ENOUGH = 30,
  AGENT_VMWARE_CODE_DISK_CONSOLIDATION_FAILED = 31,
  // A disk's image cannot be written to the storage pool; params [VM name,
  // disk name, the storage server's reason ("No space left on device")].
  AGENT_VMWARE_CODE_STORAGE_WRITE_FAILED = 32
};

// Records an alert of the job's current run: an "alert" event {"level",
// "code", "flag", "params", "count"} in the job's event log, where the
// management interface shows it. params is null or an array of the values
// that fill the message; count is how many times the alert was raised (1
// for a single event). 0 on success, -1 when the event could not be written.
int write_job_alert(Job &job, int level, uint64_t code, uint64_t flag, const json_spirit::Value &params, int count);

#endif
