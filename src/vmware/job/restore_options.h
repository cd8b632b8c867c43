#ifndef VMWARE_JOB_RESTORE_OPTIONS_H
#define VMWARE_JOB_RESTORE_OPTIONS_H

#include "vmware/job/vmware_job_options.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// How a restore, file-restore or mount job restores. The job reads them from
// the definition through VMware_Restore_Options_Parser; every value the
// parser met is also kept in json_obj_, which is what travels to the restore
// servants as "options" and what load() reads there.
class VMware_Restore_Options : public VMware_Job_Options
{
public:
  VMware_Restore_Options();
  ~VMware_Restore_Options() override;

  void load(const json_spirit::Object &object) override;

  // The range a numeric option must lie in. False for keys that are not
  // numeric options.
  static bool numeric_range(const std::string &key, int64_t &low, int64_t &high);
  // Checks a numeric option's value; false with a reason when it lies
  // outside its range (a value that would be narrowed, or one at which
  // nothing would run).
  static bool check_range(const std::string &key, int64_t value, std::string &reason);

  // The machines a run may restore at once on one ESXi host: the option
  // when given, else the run's channels (no limit of its own), so that a
  // definition without it still runs.
  int per_host_limit() const;

  uint64_t write_buffer_size_;
  bool start_vm_;
  bool original_restore_;
  bool overwrite_vm_;
  bool retain_uuid_;
  bool retain_instance_uuid_;
  bool retain_vm_version_;
  bool restore_nics_;
  bool reserve_mac_;
  bool restore_cdroms_;
  bool convert_template_;
  bool restore_tags_;
  bool restore_custom_fields_;
  bool restore_dataset_;
  bool use_nfs4_;
  std::string duplicate_vm_;
};

#endif
