#ifndef VMWARE_JOB_BACKUP_OPTIONS_H
#define VMWARE_JOB_BACKUP_OPTIONS_H

#include "vmware/job/vmware_job_options.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// How a backup job backs its machines up. The job reads them from the
// definition through VMware_Backup_Options_Parser; every option the parser
// recognised is also kept in json_obj_, which is what travels to the
// servants as "options" and what load() reads there.
class VMware_Backup_Options : public VMware_Job_Options
{
public:
  // Bits of disk_type_.
  enum Disk_Type_Bits : uint32_t
  {
    DISK_TYPE_PHYSICAL_RDM = 1,
    DISK_TYPE_INDEPENDENT = 2
  };

  VMware_Backup_Options();
  ~VMware_Backup_Options() override;

  using VMware_Job_Options::save;
  void save(const std::string &key, const std::vector<std::string> &values);

  void load(const json_spirit::Object &object) override;

  // The range a numeric option must lie in. False for keys that are not
  // numeric options.
  static bool numeric_range(const std::string &key, int64_t &low, int64_t &high);
  // Checks a numeric option's value; false with a reason when it lies
  // outside its range (a value that is then narrowed, or one at which
  // nothing would run).
  static bool check_range(const std::string &key, int64_t value, std::string &reason);

  int parallel_disks_per_vm_;
  int shutdown_timeout_;
  uint64_t read_buffer_size_;
  int64_t storage_reserved_bytes_;
  uint32_t disk_type_;
  uint32_t storage_reserved_percent_;
  uint32_t sectors_per_chunk_;
  bool enable_cbt_;
  bool reset_cbt_;
  bool allocated_blocks_;
  bool restart_vm_;
  std::string snapshot_;
  std::vector<std::string> exclude_;
};

#endif
