#ifndef VMWARE_JOB_RESTORE_SERVANT_RESULT_H
#define VMWARE_JOB_RESTORE_SERVANT_RESULT_H

#include "vmware/job/backup_servant_result.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The result object of a "vmware.restore" reply. The servant fills it and
// writes it with dump; the job reads a reply with load and turns it into a
// task result.
class Restore_Servant_Result
{
public:
  typedef Backup_Servant_Result::Alert Alert;

  Restore_Servant_Result();

  void add_alert(int level, uint64_t code, uint64_t flag, const json_spirit::Value &params);

  // "alerts", "succeeded", "retry", "transport_modes", "start_time" and
  // "end_time" always; the three sizes when they were counted (has_sizes),
  // which a successful restore always has.
  json_spirit::Object dump() const;

  // The job's reading. "alerts" and "succeeded" are required; after a
  // failure "retry", after a success the three sizes. "start_time",
  // "end_time" and "transport_modes" are optional (has_* says whether each
  // was read). False with the reason at the first missing or mistyped
  // member; the alerts read before it stay in alerts, so that they can still
  // be forwarded.
  bool load(const json_spirit::Value &result, std::string &error);

  // The task result of a reply that was read: 0 succeeded, 1 failed, 2
  // failed and to be tried again.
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
  bool has_sizes;
  uint64_t act_size;
  uint64_t act_set_size;
  uint64_t act_set_storage_size;
};

#endif
