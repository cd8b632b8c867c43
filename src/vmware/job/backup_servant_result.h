#ifndef VMWARE_JOB_BACKUP_SERVANT_RESULT_H
#define VMWARE_JOB_BACKUP_SERVANT_RESULT_H

#include "vmware/job/servant_result_base.h"
#include "vmware/servant/vm_catalog_record.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

// The result object of a "vmware.backup" reply. The servant fills it and
// writes it with dump; the job reads a reply with load.
class Backup_Servant_Result : public Servant_Result_Base
{
public:
  json_spirit::Object dump() const;

  // The job's reading. "alerts", "succeeded", "retry" (after a failure) and
  // "catalog" (after a success) are required, with their JSON types and the
  // catalogue record's own required members; "start_time", "end_time" and
  // "transport_modes" are optional (has_* says whether each was read). False
  // with the reason at the first missing or mistyped member; the alerts read
  // before it stay in alerts, so that they can still be forwarded.
  //
  // A success read here is task result 0, which the job turns into 1 when
  // the record cannot be committed.
  bool load(const json_spirit::Value &result, std::string &error);

  VM_Catalog_Record catalog;
};

#endif
