#ifndef VMWARE_JOB_BACKUP_SERVANT_RESULT_H
#define VMWARE_JOB_BACKUP_SERVANT_RESULT_H

#include "vmware/servant/vm_catalog_record.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The result object of a "vmware.backup" reply. The servant fills it and
// writes it with dump; the job reads a reply with load.
class Backup_Servant_Result
{
public:
  struct Alert
  {
    int level = 0;
    uint64_t code = 0;
    uint64_t flag = 0;
    // null unless the alert has a non-empty "params" array.
    json_spirit::Value params;
  };

  Backup_Servant_Result();

  void add_alert(int level, uint64_t code, uint64_t flag, const json_spirit::Value &params);

  json_spirit::Object dump() const;

  // The job's reading. "alerts", "succeeded", "retry" (after a failure) and
  // "catalog" (after a success) are required, with their JSON types and the
  // catalogue record's own required members; "start_time", "end_time" and
  // "transport_modes" are optional (has_* says whether each was read). False
  // with the reason at the first missing or mistyped member; the alerts read
  // before it stay in alerts, so that they can still be forwarded.
  bool load(const json_spirit::Value &result, std::string &error);

  // The task result of a reply that was read: 1 (failed) or 2 (failed, try
  // again) after a failure; 0 after a success, which the job turns into 1
  // when the record cannot be committed.
  int task_result() const;

  std::vector<Alert> alerts;
  bool succeeded;
  bool retry;
  bool has_start_time;
  time_t start_time;
  bool has_end_time;
  time_t end_time;
  bool has_transport_modes;
  std::string transport_modes;
  VM_Catalog_Record catalog;
};

#endif
