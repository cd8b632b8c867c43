#ifndef VMWARE_JOB_RESTORE_OPTIONS_H
#define VMWARE_JOB_RESTORE_OPTIONS_H

#include "client_io/client_io_base.h"
#include "job_def/job_options.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// How a restore, file-restore or mount job restores. The job reads them from
// the definition through VMware_Restore_Options_Parser; every value the
// parser met is also kept in json_obj_, which is what travels to the restore
// servants as "options" and what load() reads there.
class VMware_Restore_Options : public Job_Options
{
public:
  VMware_Restore_Options();
  ~VMware_Restore_Options() override;

  yajl_gen_status generate(yajl_gen_t *gen) override;

  void save(const std::string &key, const std::string &value);
  // A literal is text, not a flag.
  void save(const std::string &key, const char *value) { save(key, std::string(value)); }
  void save(const std::string &key, bool value);
  void save(const std::string &key, int64_t value);

  // The servant's reading of "options": members are optional; a member of
  // another JSON type, or a number outside the option's range, throws
  // std::exception with the reason.
  void load(const json_spirit::Object &object);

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

  int channels_;
  int transport_log_level_;
  int nfc_log_level_;
  // 0 until the definition gives it: see per_host_limit.
  int parallel_vms_per_host_;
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
  std::string vddk_;
  std::string transport_mode_;
  std::string nbd_compression_;
  std::string duplicate_vm_;
  Client_IO_Base::Options io_options_;
  json_spirit::Object json_obj_;
};

#endif
