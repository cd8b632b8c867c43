/*
 * Turns the scalar values of a restore job's options document into the fields of one
 * VMware_Restore_Options, each handler working on the key held in key_. A handler first refuses a
 * known option of the wrong JSON kind, then applies the value to its field and last records it for
 * the servants. A key that belongs to no kind known here is still recorded, so it reaches the
 * servants unjudged. The name tables, the field table and the numeric ranges of
 * VMware_Restore_Options must therefore agree on the kind of each key.
 */
#include "vmware/job/restore_options_parser.h"

#include "vmware/common/service_factory.h"

#include <new>

namespace
{
  // Known names by kind, so that a handler can refuse a key that belongs to another kind. A key in
  // neither list that is not numeric either passes all three handlers.
  const char *const string_options[] = {"vddk", "transport_mode", "nbd_compression", "duplicate_vm"};
  const char *const flag_options[] = {"start_vm",         "original_restore", "overwrite_vm",     "retain_uuid",
                                      "retain_instance_uuid", "retain_vm_version", "restore_nics", "reserve_mac",
                                      "restore_cdroms",   "convert_template", "restore_tags",     "restore_dataset",
                                      "use_nfs4",         "restore_custom_fields"};

  // Finds the member for key through a table of member pointers; null when key is no flag. A new
  // flag needs an entry here and in flag_options: without the first it is recorded but not
  // applied, without the second a string or number given for it is not refused.
  bool *flag_field(VMware_Restore_Options &opts, const std::string &key)
  {
    struct Flag
    {
      const char *key;
      bool VMware_Restore_Options::*field;
    };
    static const Flag flags[] = {
      {"start_vm", &VMware_Restore_Options::start_vm_},
      {"original_restore", &VMware_Restore_Options::original_restore_},
      {"overwrite_vm", &VMware_Restore_Options::overwrite_vm_},
      {"retain_uuid", &VMware_Restore_Options::retain_uuid_},
      {"retain_instance_uuid", &VMware_Restore_Options::retain_instance_uuid_},
      {"retain_vm_version", &VMware_Restore_Options::retain_vm_version_},
      {"restore_nics", &VMware_Restore_Options::restore_nics_},
      {"reserve_mac", &VMware_Restore_Options::reserve_mac_},
      {"restore_cdroms", &VMware_Restore_Options::restore_cdroms_},
      {"convert_template", &VMware_Restore_Options::convert_template_},
      {"restore_tags", &VMware_Restore_Options::restore_tags_},
      {"restore_dataset", &VMware_Restore_Options::restore_dataset_},
      {"use_nfs4", &VMware_Restore_Options::use_nfs4_},
      {"restore_custom_fields", &VMware_Restore_Options::restore_custom_fields_},
    };
    for (const Flag &flag : flags)
      if (key == flag.key)
        return &(opts.*flag.field);
    return nullptr;
  }
}

// The allocation does not throw: when it fails the base gets a null pointer, which is why each
// handler tests options() before using it.
VMware_Restore_Options_Parser::VMware_Restore_Options_Parser()
  : VMware_Options_Parser(new (std::nothrow) VMware_Restore_Options(), "restore")
{
}

VMware_Restore_Options_Parser::~VMware_Restore_Options_Parser() = default;

VMware_Restore_Options *VMware_Restore_Options_Parser::options() const
{
  return static_cast<VMware_Restore_Options *>(job_options());
}

bool VMware_Restore_Options_Parser::handle_string_i(const char *text, size_t length)
{
  VMware_Restore_Options *opts = options();
  if (opts == nullptr)
    return false;
  // Refused before anything is stored: a quoted "true" for "start_vm" or a quoted "4" for
  // "channels" leaves opts unchanged.
  if (listed(flag_options, key_) || is_numeric_option<VMware_Restore_Options>(key_))
    return refuse_kind("a string");
  std::string value(text, length);
  if (key_ == "duplicate_vm")
    opts->duplicate_vm_ = value;
  else
    apply_common_text(value);
  opts->save_text(key_, value);
  return true;
}

bool VMware_Restore_Options_Parser::handle_boolean_i(bool value)
{
  VMware_Restore_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (listed(string_options, key_) || is_numeric_option<VMware_Restore_Options>(key_))
    return refuse_kind("a boolean");
  // A boolean under an unknown key has no field and is only recorded.
  if (bool *field = flag_field(*opts, key_))
    *field = value;
  opts->save(key_, value);
  return true;
}

bool VMware_Restore_Options_Parser::handle_number_i(const char *text, size_t length)
{
  VMware_Restore_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (listed(string_options, key_) || listed(flag_options, key_))
    return refuse_kind("a number");

  int64_t number = 0;
  bool const whole = parse_whole_number(text, length, number);
  if (!is_numeric_option<VMware_Restore_Options>(key_))
  {
    // Not one of ours: recorded as read, for the servants.
    opts->save(key_, number);
    return true;
  }
  if (!whole)
    return refuse_number(text, length);
  std::string reason;
  // Refuses 0 for "channels" and 256 for "write_buffer_size", for example, whose ranges begin at 1
  // and 512.
  if (!VMware_Restore_Options::check_range(key_, number, reason))
    return refuse(reason);

  if (key_ == "write_buffer_size")
  {
    // The job keeps its own floor; the servants get the value as given.
    uint64_t const size = static_cast<uint64_t>(number);
    // The field starts at 1048576: a given 65536 leaves it there, 4194304 raises it. The cast
    // cannot wrap, as check_range has ruled out negative values.
    if (size > opts->write_buffer_size_)
      opts->write_buffer_size_ = size;
  }
  else
    apply_common_number(number);
  opts->save(key_, number);
  return true;
}

VMWARE_FACTORY_DEFINE_WITH_FINI(VMware_Restore_Options_Parser_Creator, VMware_Restore_Options_Parser_Creator, true)
