#include "vmware/job/backup_options.h"

#include "vmware/job/option_members.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace
{
  using option_members::load_flag;
  using option_members::load_text;
  using option_members::Numeric_Option;

  // Counts and sizes start at 1 (or at a sector for the read buffer): at 0
  // a run would start nothing or read nothing. Every upper bound is the
  // width of the field that keeps the value, so nothing is narrowed.
  const Numeric_Option numeric_option_table[] = {
    {"channels", 1, INT_MAX},
    {"parallel_vms_per_host", 1, INT_MAX},
    {"parallel_disks_per_vm", 1, INT_MAX},
    {"transport_log_level", 0, INT_MAX},
    {"nfc_log_level", 0, INT_MAX},
    {"shutdown_timeout", 0, INT_MAX},
    {"read_buffer_size", 512, INT64_MAX},
    {"compression_level", INT_MIN, INT_MAX},
    {"storage_reserved_percent", 0, 100},
    {"storage_reserved_bytes", 0, INT64_MAX},
    {"sectors_per_chunk", 1, UINT32_MAX},
  };
  const option_members::Numeric_Options numeric_options(numeric_option_table);

  // Numbers are checked against their option's range before they are
  // stored, so that the servant never runs with a value the job refused.
  template <class T>
  void load_number(const json_spirit::Object &object, const char *key, T &field)
  {
    int64_t value = 0;
    if (numeric_options.read(object, key, value))
      field = static_cast<T>(value);
  }
}

VMware_Backup_Options::VMware_Backup_Options()
  : VMware_Job_Options(5),
    parallel_disks_per_vm_(1),
    shutdown_timeout_(1),
    read_buffer_size_(1048576),
    storage_reserved_bytes_(0),
    disk_type_(0),
    storage_reserved_percent_(0),
    sectors_per_chunk_(128),
    enable_cbt_(true),
    reset_cbt_(false),
    allocated_blocks_(true),
    restart_vm_(false)
{
}

VMware_Backup_Options::~VMware_Backup_Options() = default;

void VMware_Backup_Options::save(const std::string &key, const std::vector<std::string> &values)
{
  json_spirit::Array array;
  array.reserve(values.size());
  for (const std::string &value : values)
    array.push_back(value);
  json_obj_[key] = std::move(array);
}

void VMware_Backup_Options::load(const json_spirit::Object &object)
{
  load_number(object, "read_buffer_size", read_buffer_size_);
  load_flag(object, "allocated_blocks", allocated_blocks_);
  load_transport(object);
  load_text(object, "snapshot", snapshot_);
  load_flag(object, "enable_cbt", enable_cbt_);
  load_flag(object, "reset_cbt", reset_cbt_);
  load_flag(object, "restart_vm", restart_vm_);
  load_number(object, "parallel_disks_per_vm", parallel_disks_per_vm_);
  load_number(object, "storage_reserved_bytes", storage_reserved_bytes_);
  load_number(object, "storage_reserved_percent", storage_reserved_percent_);
  load_number(object, "sectors_per_chunk", sectors_per_chunk_);
  load_number(object, "shutdown_timeout", shutdown_timeout_);
  bool rdm_disk = false;
  load_flag(object, "rdm_disk", rdm_disk);
  if (rdm_disk)
    disk_type_ |= DISK_TYPE_PHYSICAL_RDM;
  bool independent_disk = false;
  load_flag(object, "independent_disk", independent_disk);
  if (independent_disk)
    disk_type_ |= DISK_TYPE_INDEPENDENT;
}

bool VMware_Backup_Options::numeric_range(const std::string &key, int64_t &low, int64_t &high)
{
  return numeric_options.range(key, low, high);
}

bool VMware_Backup_Options::check_range(const std::string &key, int64_t value, std::string &reason)
{
  return numeric_options.check(key, value, reason);
}
