#include "vmware/job/restore_options.h"

#include "vmware/job/option_members.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace
{
  using option_members::load_flag;
  using option_members::Numeric_Option;

  // Counts start at 1 and the write buffer at a sector: at 0 a run would
  // start nothing or write nothing. Every upper bound is the width of the
  // field that keeps the value, so nothing is narrowed.
  const Numeric_Option numeric_option_table[] = {
    {"channels", 1, INT_MAX},
    {"parallel_vms_per_host", 1, INT_MAX},
    {"transport_log_level", 0, INT_MAX},
    {"nfc_log_level", 0, INT_MAX},
    {"write_buffer_size", 512, INT64_MAX},
  };
  const option_members::Numeric_Options numeric_options(numeric_option_table);
}

VMware_Restore_Options::VMware_Restore_Options()
  // parallel_vms_per_host_ stays 0 until the definition gives it: see
  // per_host_limit.
  : VMware_Job_Options(0),
    write_buffer_size_(1048576),
    start_vm_(false),
    original_restore_(false),
    overwrite_vm_(false),
    retain_uuid_(false),
    retain_instance_uuid_(false),
    retain_vm_version_(true),
    restore_nics_(true),
    reserve_mac_(true),
    restore_cdroms_(false),
    convert_template_(false),
    restore_tags_(false),
    restore_custom_fields_(false),
    restore_dataset_(false),
    use_nfs4_(false)
{
}

VMware_Restore_Options::~VMware_Restore_Options() = default;

void VMware_Restore_Options::load(const json_spirit::Object &object)
{
  int64_t write_buffer_size = 0;
  if (numeric_options.read(object, "write_buffer_size", write_buffer_size))
    write_buffer_size_ = static_cast<uint64_t>(write_buffer_size);
  load_transport(object);
  load_flag(object, "start_vm", start_vm_);
  load_flag(object, "convert_template", convert_template_);
  load_flag(object, "restore_tags", restore_tags_);
  load_flag(object, "restore_dataset", restore_dataset_);
  load_flag(object, "restore_custom_fields", restore_custom_fields_);
}

bool VMware_Restore_Options::numeric_range(const std::string &key, int64_t &low, int64_t &high)
{
  return numeric_options.range(key, low, high);
}

bool VMware_Restore_Options::check_range(const std::string &key, int64_t value, std::string &reason)
{
  return numeric_options.check(key, value, reason);
}

int VMware_Restore_Options::per_host_limit() const
{
  if (parallel_vms_per_host_ > 0)
    return parallel_vms_per_host_;
  return channels_ > 0 ? channels_ : 1;
}
