#include "vmware/job/backup_options.h"

#include "json_spirit/json_spirit_writer.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace
{
  struct Numeric_Option
  {
    const char *key;
    int64_t low;
    int64_t high;
  };

  // Counts and sizes start at 1 (or at a sector for the read buffer): at 0
  // a run would start nothing or read nothing. Every upper bound is the
  // width of the field that keeps the value, so nothing is narrowed.
  const Numeric_Option numeric_options[] = {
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

  const json_spirit::Value *member(const json_spirit::Object &object, const char *key,
                                   json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      return nullptr;
    if (it->second.type() != type)
      throw std::runtime_error(std::string("option \"") + key + "\" holds " +
                               json_spirit::value_type_name(it->second.type()) + ", not " +
                               json_spirit::value_type_name(type));
    return &it->second;
  }

  void load_text(const json_spirit::Object &object, const char *key, std::string &field)
  {
    if (const json_spirit::Value *value = member(object, key, json_spirit::str_type))
      field = value->get_str();
  }

  void load_flag(const json_spirit::Object &object, const char *key, bool &field)
  {
    if (const json_spirit::Value *value = member(object, key, json_spirit::bool_type))
      field = value->get_bool();
  }

  // Numbers are checked against their option's range before they are
  // stored, so that the servant never runs with a value the job refused.
  template <class T>
  void load_number(const json_spirit::Object &object, const char *key, T &field)
  {
    const json_spirit::Value *value = member(object, key, json_spirit::int_type);
    if (value == nullptr)
      return;
    if (value->is_uint64() && value->get_uint64() > static_cast<uint64_t>(INT64_MAX))
      throw std::runtime_error(std::string("option \"") + key + "\" is out of range");
    std::string reason;
    if (!VMware_Backup_Options::check_range(key, value->get_int64(), reason))
      throw std::runtime_error(reason);
    field = static_cast<T>(value->get_int64());
  }
}

VMware_Backup_Options::VMware_Backup_Options()
  : channels_(1),
    parallel_vms_per_host_(5),
    parallel_disks_per_vm_(1),
    transport_log_level_(0),
    nfc_log_level_(0),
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

yajl_gen_status VMware_Backup_Options::generate(yajl_gen_t *gen)
{
  return yajl_gen_value(gen, json_obj_);
}

void VMware_Backup_Options::save(const std::string &key, const std::vector<std::string> &values)
{
  json_spirit::Array array;
  array.reserve(values.size());
  for (const std::string &value : values)
    array.push_back(value);
  json_obj_[key] = std::move(array);
}

void VMware_Backup_Options::save(const std::string &key, const std::string &value)
{
  json_obj_[key] = value;
}

void VMware_Backup_Options::save(const std::string &key, bool value)
{
  json_obj_[key] = value;
}

void VMware_Backup_Options::save(const std::string &key, int64_t value)
{
  json_obj_[key] = static_cast<long long>(value);
}

void VMware_Backup_Options::load(const json_spirit::Object &object)
{
  load_number(object, "read_buffer_size", read_buffer_size_);
  load_flag(object, "allocated_blocks", allocated_blocks_);
  load_text(object, "transport_mode", transport_mode_);
  load_text(object, "nbd_compression", nbd_compression_);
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
  for (const Numeric_Option &option : numeric_options)
  {
    if (key == option.key)
    {
      low = option.low;
      high = option.high;
      return true;
    }
  }
  return false;
}

bool VMware_Backup_Options::check_range(const std::string &key, int64_t value, std::string &reason)
{
  int64_t low = 0;
  int64_t high = 0;
  if (!numeric_range(key, low, high))
  {
    reason = "\"" + key + "\" is not a numeric option";
    return false;
  }
  if (value >= low && value <= high)
    return true;
  reason = "option \"" + key + "\" holds " + std::to_string(value) + ", outside " + std::to_string(low) +
           " to " + std::to_string(high);
  return false;
}
