#include "vmware/job/backup_options_parser.h"

#include "client_io/compression.h"
#include "zolm/natoi.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace
{
  const char *const string_options[] = {"vddk", "transport_mode", "nbd_compression", "compression", "snapshot"};
  const char *const flag_options[] = {"allocated_blocks", "enable_cbt", "reset_cbt", "restart_vm", "rdm_disk",
                                      "independent_disk"};

  template <size_t N>
  bool listed(const char *const (&keys)[N], const std::string &key)
  {
    for (const char *listed_key : keys)
      if (key == listed_key)
        return true;
    return false;
  }

  bool is_numeric_option(const std::string &key)
  {
    int64_t low = 0;
    int64_t high = 0;
    return VMware_Backup_Options::numeric_range(key, low, high);
  }

  bool refuse(const std::string &reason)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware backup options, %C\n"), reason.c_str()));
    return false;
  }
}

VMware_Backup_Options_Parser::VMware_Backup_Options_Parser()
{
  VMware_Backup_Options *options = new (std::nothrow) VMware_Backup_Options();
  if (options == nullptr)
    errno = ENOMEM;
  else
    result_.reset(options);
}

VMware_Backup_Options_Parser::~VMware_Backup_Options_Parser() = default;

VMware_Backup_Options *VMware_Backup_Options_Parser::options() const
{
  return static_cast<VMware_Backup_Options *>(result_.get());
}

VMware_Backup_Options_Parser::pointer VMware_Backup_Options_Parser::result()
{
  return result_;
}

void VMware_Backup_Options_Parser::open_container(bool array)
{
  Container container{array, !key_.empty()};
  if (container.named)
  {
    if (!path_.empty())
      path_ += '/';
    path_ += key_;
  }
  containers_.push_back(container);
  // The key named this container; its members or elements are not that key's
  // values.
  key_.clear();
}

void VMware_Backup_Options_Parser::close_container()
{
  if (!containers_.empty())
  {
    if (containers_.back().named)
    {
      std::string::size_type const slash = path_.rfind('/');
      path_.erase(slash == std::string::npos ? 0 : slash);
    }
    containers_.pop_back();
  }
  key_.clear();
}

bool VMware_Backup_Options_Parser::in_exclusion_array() const
{
  return path_ == "exclusion" && !containers_.empty() && containers_.back().array;
}

bool VMware_Backup_Options_Parser::refuse_kind(const char *kind)
{
  return refuse("option \"" + key_ + "\" holds " + kind + ", which is not its kind");
}

bool VMware_Backup_Options_Parser::handle_start_map_i()
{
  open_container(false);
  return true;
}

bool VMware_Backup_Options_Parser::handle_end_map_i()
{
  close_container();
  return true;
}

bool VMware_Backup_Options_Parser::handle_start_array_i()
{
  open_container(true);
  return true;
}

bool VMware_Backup_Options_Parser::handle_end_array_i()
{
  if (in_exclusion_array() && options() != nullptr)
    options()->save("exclusion", options()->exclude_);
  close_container();
  return true;
}

bool VMware_Backup_Options_Parser::handle_map_key_i(const char *text, size_t length)
{
  key_.assign(text, length);
  return true;
}

bool VMware_Backup_Options_Parser::handle_string_i(const char *text, size_t length)
{
  VMware_Backup_Options *opts = options();
  if (opts == nullptr)
    return false;
  std::string value(text, length);
  if (in_exclusion_array())
  {
    opts->exclude_.push_back(std::move(value));
    return true;
  }
  if (listed(string_options, key_))
  {
    if (key_ == "vddk")
      opts->vddk_ = value;
    else if (key_ == "transport_mode")
      opts->transport_mode_ = value;
    else if (key_ == "nbd_compression")
      opts->nbd_compression_ = value;
    else if (key_ == "compression")
      opts->io_options_.compression_method = compression_name_to_value(text, length);
    else
      opts->snapshot_ = value;
    if (!value.empty())
      opts->save(key_, value);
    return true;
  }
  if (at_top_level() && (listed(flag_options, key_) || is_numeric_option(key_)))
    return refuse_kind("a string");
  return true;
}

bool VMware_Backup_Options_Parser::handle_boolean_i(bool value)
{
  VMware_Backup_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (listed(flag_options, key_))
  {
    if (key_ == "allocated_blocks")
      opts->allocated_blocks_ = value;
    else if (key_ == "enable_cbt")
      opts->enable_cbt_ = value;
    else if (key_ == "reset_cbt")
      opts->reset_cbt_ = value;
    else if (key_ == "restart_vm")
      opts->restart_vm_ = value;
    else
    {
      // The disk kinds are only ever added: false records nothing.
      if (value)
      {
        opts->disk_type_ |= key_ == "rdm_disk" ? VMware_Backup_Options::DISK_TYPE_PHYSICAL_RDM
                                               : VMware_Backup_Options::DISK_TYPE_INDEPENDENT;
        opts->save(key_, true);
      }
      return true;
    }
    opts->save(key_, value);
    return true;
  }
  if (at_top_level() && (listed(string_options, key_) || is_numeric_option(key_)))
    return refuse_kind("a boolean");
  return true;
}

bool VMware_Backup_Options_Parser::handle_number_i(const char *text, size_t length)
{
  VMware_Backup_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (!is_numeric_option(key_))
  {
    if (at_top_level() && (listed(string_options, key_) || listed(flag_options, key_)))
      return refuse_kind("a number");
    return true;
  }

  const char *end = text + length;
  const char *stop = text;
  errno = 0;
  int64_t const number = natoi<int64_t>(text, end, &stop);
  if (errno != 0 || stop != end)
    return refuse("option \"" + key_ + "\" holds " + std::string(text, length) + ", which is not a whole number in range");
  std::string reason;
  if (!VMware_Backup_Options::check_range(key_, number, reason))
    return refuse(reason);

  if (key_ == "channels")
    opts->channels_ = static_cast<int>(number);
  else if (key_ == "parallel_vms_per_host")
    opts->parallel_vms_per_host_ = static_cast<int>(number);
  else if (key_ == "parallel_disks_per_vm")
    opts->parallel_disks_per_vm_ = static_cast<int>(number);
  else if (key_ == "transport_log_level")
    opts->transport_log_level_ = static_cast<int>(number);
  else if (key_ == "nfc_log_level")
    opts->nfc_log_level_ = static_cast<int>(number);
  else if (key_ == "read_buffer_size")
  {
    // The job keeps its own floor; the servants get the value as given.
    uint64_t const size = static_cast<uint64_t>(number);
    if (size > opts->read_buffer_size_)
      opts->read_buffer_size_ = size;
  }
  else if (key_ == "compression_level")
    opts->io_options_.compression_level = static_cast<int>(number);
  else if (key_ == "storage_reserved_percent")
    opts->storage_reserved_percent_ = static_cast<uint32_t>(number);
  else if (key_ == "storage_reserved_bytes")
    opts->storage_reserved_bytes_ = number;
  else if (key_ == "sectors_per_chunk")
    opts->sectors_per_chunk_ = static_cast<uint32_t>(number);
  else if (key_ == "shutdown_timeout")
    opts->shutdown_timeout_ = static_cast<int>(number);
  opts->save(key_, number);
  return true;
}

namespace
{
  void _gobble_VMware_Backup_Options_Parser_Creator(void *p)
  {
    VMware_Backup_Options_Parser_Creator *creator = static_cast<VMware_Backup_Options_Parser_Creator *>(p);
    if (creator == nullptr)
      return;
    creator->fini();
    delete creator;
  }
}

extern "C" VMware_Backup_Options_Parser_Creator *
_make_VMware_Backup_Options_Parser_Creator(ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_VMware_Backup_Options_Parser_Creator;
  VMware_Backup_Options_Parser_Creator *creator = new (std::nothrow) VMware_Backup_Options_Parser_Creator();
  if (creator == nullptr)
    errno = ENOMEM;
  return creator;
}
