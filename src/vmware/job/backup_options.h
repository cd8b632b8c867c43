#ifndef VMWARE_JOB_BACKUP_OPTIONS_H
#define VMWARE_JOB_BACKUP_OPTIONS_H

#include "client_io/client_io_base.h"
#include "job_def/job_options.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// How a backup job backs its machines up. The job reads them from the
// definition through VMware_Backup_Options_Parser; every option the parser
// recognised is also kept in json_obj_, which is what travels to the
// servants as "options" and what load() reads there.
class VMware_Backup_Options : public Job_Options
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

  yajl_gen_status generate(yajl_gen_t *gen) override;

  void save(const std::string &key, const std::vector<std::string> &values);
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
  // outside its range (a value that is then narrowed, or one at which
  // nothing would run).
  static bool check_range(const std::string &key, int64_t value, std::string &reason);

  int channels_;
  int parallel_vms_per_host_;
  int parallel_disks_per_vm_;
  int transport_log_level_;
  int nfc_log_level_;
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
  std::string vddk_;
  std::string transport_mode_;
  std::string nbd_compression_;
  std::string snapshot_;
  std::vector<std::string> exclude_;
  Client_IO_Base::Options io_options_;
  json_spirit::Object json_obj_;
};

#endif
