#ifndef VMWARE_JOB_RESTORE_SERVANT_RESULT_H
#define VMWARE_JOB_RESTORE_SERVANT_RESULT_H

#include "vmware/job/servant_result_base.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The result object of a "vmware.restore" reply. The servant fills it and
// writes it with dump; the job reads a reply with load and turns it into a
// task result.
class Restore_Servant_Result : public Servant_Result_Base
{
public:
  Restore_Servant_Result();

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

  bool has_sizes;
  uint64_t act_size;
  uint64_t act_set_size;
  uint64_t act_set_storage_size;
};

#endif
