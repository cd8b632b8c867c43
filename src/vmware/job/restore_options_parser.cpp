#include "vmware/job/restore_options_parser.h"

#include "zolm/natoi.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

namespace
{
  const char *const string_options[] = {"vddk", "transport_mode", "nbd_compression", "duplicate_vm"};
  const char *const flag_options[] = {"start_vm",         "original_restore", "overwrite_vm",     "retain_uuid",
                                      "retain_instance_uuid", "retain_vm_version", "restore_nics", "reserve_mac",
                                      "restore_cdroms",   "convert_template", "restore_tags",     "restore_dataset",
                                      "use_nfs4",         "restore_custom_fields"};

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
    return VMware_Restore_Options::numeric_range(key, low, high);
  }

  bool refuse(const std::string &reason)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware restore options, %C\n"), reason.c_str()));
    return false;
  }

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

VMware_Restore_Options_Parser::VMware_Restore_Options_Parser()
{
  VMware_Restore_Options *options = new (std::nothrow) VMware_Restore_Options();
  if (options == nullptr)
    errno = ENOMEM;
  else
    result_.reset(options);
}

VMware_Restore_Options_Parser::~VMware_Restore_Options_Parser() = default;

VMware_Restore_Options *VMware_Restore_Options_Parser::options() const
{
  return static_cast<VMware_Restore_Options *>(result_.get());
}

VMware_Restore_Options_Parser::pointer VMware_Restore_Options_Parser::result()
{
  return result_;
}

bool VMware_Restore_Options_Parser::refuse_kind(const char *kind)
{
  return refuse("option \"" + key_ + "\" holds " + kind + ", which is not its kind");
}

bool VMware_Restore_Options_Parser::handle_map_key_i(const char *text, size_t length)
{
  key_.assign(text, length);
  return true;
}

bool VMware_Restore_Options_Parser::handle_string_i(const char *text, size_t length)
{
  VMware_Restore_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (listed(flag_options, key_) || is_numeric_option(key_))
    return refuse_kind("a string");
  std::string value(text, length);
  if (key_ == "vddk")
    opts->vddk_ = value;
  else if (key_ == "transport_mode")
    opts->transport_mode_ = value;
  else if (key_ == "nbd_compression")
    opts->nbd_compression_ = value;
  else if (key_ == "duplicate_vm")
    opts->duplicate_vm_ = value;
  if (!value.empty())
    opts->save(key_, value);
  return true;
}

bool VMware_Restore_Options_Parser::handle_boolean_i(bool value)
{
  VMware_Restore_Options *opts = options();
  if (opts == nullptr)
    return false;
  if (listed(string_options, key_) || is_numeric_option(key_))
    return refuse_kind("a boolean");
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

  const char *end = text + length;
  const char *stop = text;
  errno = 0;
  int64_t const number = natoi<int64_t>(text, end, &stop);
  if (!is_numeric_option(key_))
  {
    // Not one of ours: recorded as read, for the servants.
    opts->save(key_, number);
    return true;
  }
  if (errno != 0 || stop != end)
    return refuse("option \"" + key_ + "\" holds " + std::string(text, length) +
                  ", which is not a whole number in range");
  std::string reason;
  if (!VMware_Restore_Options::check_range(key_, number, reason))
    return refuse(reason);

  if (key_ == "channels")
    opts->channels_ = static_cast<int>(number);
  else if (key_ == "parallel_vms_per_host")
    opts->parallel_vms_per_host_ = static_cast<int>(number);
  else if (key_ == "transport_log_level")
    opts->transport_log_level_ = static_cast<int>(number);
  else if (key_ == "nfc_log_level")
    opts->nfc_log_level_ = static_cast<int>(number);
  else if (key_ == "write_buffer_size")
  {
    // The job keeps its own floor; the servants get the value as given.
    uint64_t const size = static_cast<uint64_t>(number);
    if (size > opts->write_buffer_size_)
      opts->write_buffer_size_ = size;
  }
  opts->save(key_, number);
  return true;
}

namespace
{
  void _gobble_VMware_Restore_Options_Parser_Creator(void *p)
  {
    VMware_Restore_Options_Parser_Creator *creator = static_cast<VMware_Restore_Options_Parser_Creator *>(p);
    if (creator == nullptr)
      return;
    creator->fini();
    delete creator;
  }
}

extern "C" VMware_Restore_Options_Parser_Creator *
_make_VMware_Restore_Options_Parser_Creator(ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_VMware_Restore_Options_Parser_Creator;
  VMware_Restore_Options_Parser_Creator *creator = new (std::nothrow) VMware_Restore_Options_Parser_Creator();
  if (creator == nullptr)
    errno = ENOMEM;
  return creator;
}
