/*
 * Turns parse events into typed fields of one options object and into the saved members that go
 * with them. The container handlers keep path_ and containers_ current, and these tell the value
 * handlers whether they stand in the exclusion list or in the outermost object. Each value handler
 * gives up when there is no options object, then looks key_ up in the option tables or numeric
 * ranges: a match is checked and applied, a wrong kind in the outermost object is refused, and the
 * rest is passed over.
 */
#include "vmware/job/backup_options_parser.h"

#include "vmware/common/service_factory.h"

#include "client_io/compression.h"

#include <new>

namespace
{
  const char *const string_options[] = {"vddk", "transport_mode", "nbd_compression", "compression", "snapshot"};
  const char *const flag_options[] = {"allocated_blocks", "enable_cbt", "reset_cbt", "restart_vm", "rdm_disk",
                                      "independent_disk"};
}

VMware_Backup_Options_Parser::VMware_Backup_Options_Parser()
  : VMware_Options_Parser(new (std::nothrow) VMware_Backup_Options(), "backup")
{
}

VMware_Backup_Options_Parser::~VMware_Backup_Options_Parser() = default;

VMware_Backup_Options *VMware_Backup_Options_Parser::options() const
{
  return static_cast<VMware_Backup_Options *>(job_options());
}

void VMware_Backup_Options_Parser::open_container(bool array)
{
  // An empty key_ marks a container without a name, such as the outermost object or an array
  // element, and leaves path_ unchanged. For {"exclusion":["a"]} path_ is still empty once the
  // object is open and becomes "exclusion" when the array opens.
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
      // Only a named container added a segment: "a/b" goes back to "a", and "a", which has no
      // slash, to the empty path.
      std::string::size_type const slash = path_.rfind('/');
      path_.erase(slash == std::string::npos ? 0 : slash);
    }
    containers_.pop_back();
  }
  key_.clear();
}

bool VMware_Backup_Options_Parser::in_exclusion_array() const
{
  // An array nested in the list adds no segment, so its strings count as exclusions too. Members
  // of an object in the list do not, since the innermost container must be an array.
  return path_ == "exclusion" && !containers_.empty() && containers_.back().array;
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
  // Must run before close_container, which takes "exclusion" off path_. Saving waits for the
  // closing bracket, so the complete list is recorded, and an empty one as well.
  if (in_exclusion_array() && options() != nullptr)
    options()->save("exclusion", options()->exclude_);
  close_container();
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
    if (key_ == "compression")
      opts->io_options_.compression_method = compression_name_to_value(text, length);
    else if (key_ == "snapshot")
      opts->snapshot_ = value;
    else
      apply_common_text(value);
    opts->save_text(key_, value);
    return true;
  }
  // Kinds are enforced in the outermost object alone; deeper down, a member that shares an
  // option's name is skipped when its kind does not fit.
  if (at_top_level() && (listed(flag_options, key_) || is_numeric_option<VMware_Backup_Options>(key_)))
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
        // With both kinds requested the bits combine to 1 | 2 = 3; a later false clears neither.
        opts->disk_type_ |= key_ == "rdm_disk" ? VMware_Backup_Options::DISK_TYPE_PHYSICAL_RDM
                                               : VMware_Backup_Options::DISK_TYPE_INDEPENDENT;
        opts->save(key_, true);
      }
      return true;
    }
    opts->save(key_, value);
    return true;
  }
  if (at_top_level() && (listed(string_options, key_) || is_numeric_option<VMware_Backup_Options>(key_)))
    return refuse_kind("a boolean");
  return true;
}

bool VMware_Backup_Options_Parser::handle_number_i(const char *text, size_t length)
{
  VMware_Backup_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (!is_numeric_option<VMware_Backup_Options>(key_))
  {
    if (at_top_level() && (listed(string_options, key_) || listed(flag_options, key_)))
      return refuse_kind("a number");
    return true;
  }

  int64_t number = 0;
  if (!parse_whole_number(text, length, number))
    return refuse_number(text, length);
  std::string reason;
  // Must come before the casts below, which would otherwise narrow silently. A
  // storage_reserved_percent of 101 is refused here, as its range ends at 100.
  if (!VMware_Backup_Options::check_range(key_, number, reason))
    return refuse(reason);

  if (key_ == "parallel_disks_per_vm")
    opts->parallel_disks_per_vm_ = static_cast<int>(number);
  else if (key_ == "read_buffer_size")
  {
    // The job keeps its own floor; the servants get the value as given.
    uint64_t const size = static_cast<uint64_t>(number);
    // The field starts at 1048576, so 65536 leaves it alone while 4194304 raises it; the save
    // below records either number unchanged.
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
  else
    apply_common_number(number);
  opts->save(key_, number);
  return true;
}

VMWARE_FACTORY_DEFINE_WITH_FINI(VMware_Backup_Options_Parser_Creator, VMware_Backup_Options_Parser_Creator, true)
