/*
 * Base for reading an options document with yajl's callbacks. Each map key is stored in key_, and
 * the value that follows is applied or refused under that name, so the key must be handled before
 * its value. The options object is held in result_ from construction on and filled in place.
 */
#include "vmware/job/vmware_options_parser.h"

#include "zolm/natoi.h"

#include <ace/Log_Msg.h>

#include <cerrno>

VMware_Options_Parser::VMware_Options_Parser(VMware_Job_Options *options, const char *job_kind) : job_kind_(job_kind)
{
  if (options == nullptr)
    errno = ENOMEM;
  else
    result_.reset(options);
}

VMware_Options_Parser::~VMware_Options_Parser() = default;

VMware_Job_Options *VMware_Options_Parser::job_options() const
{
  return static_cast<VMware_Job_Options *>(result_.get());
}

VMware_Options_Parser::pointer VMware_Options_Parser::result()
{
  return result_;
}

bool VMware_Options_Parser::handle_map_key_i(const char *text, size_t length)
{
  // Copied by length: yajl's text is not null-terminated and does not outlast the callback.
  key_.assign(text, length);
  return true;
}

bool VMware_Options_Parser::refuse(const std::string &reason) const
{
  // The result is always false, so a value handler can return it directly and thereby make yajl
  // stop parsing.
  ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware %C options, %C\n"), job_kind_, reason.c_str()));
  return false;
}

bool VMware_Options_Parser::refuse_kind(const char *kind) const
{
  return refuse("option \"" + key_ + "\" holds " + kind + ", which is not its kind");
}

bool VMware_Options_Parser::parse_whole_number(const char *text, size_t length, int64_t &number)
{
  const char *end = text + length;
  const char *stop = text;
  // errno is cleared first, or an error left by an earlier call would refuse a good number. The
  // stop check refuses trailing text: "12" is read to its end, "1.5" stops at the point.
  errno = 0;
  number = natoi<int64_t>(text, end, &stop);
  return errno == 0 && stop == end;
}

bool VMware_Options_Parser::refuse_number(const char *text, size_t length) const
{
  return refuse("option \"" + key_ + "\" holds " + std::string(text, length) + ", which is not a whole number in range");
}

// False is no error here: it lets the caller try the key against its own options. Just the typed
// field is set; recording the value in json_obj_ is a separate call to save or save_text.
bool VMware_Options_Parser::apply_common_text(const std::string &value)
{
  VMware_Job_Options &opts = *job_options();
  if (key_ == "vddk")
    opts.vddk_ = value;
  else if (key_ == "transport_mode")
    opts.transport_mode_ = value;
  else if (key_ == "nbd_compression")
    opts.nbd_compression_ = value;
  else
    return false;
  return true;
}

// Expects a number that fits an int, as the casts below do no checking of their own.
bool VMware_Options_Parser::apply_common_number(int64_t number)
{
  VMware_Job_Options &opts = *job_options();
  if (key_ == "channels")
    opts.channels_ = static_cast<int>(number);
  else if (key_ == "parallel_vms_per_host")
    opts.parallel_vms_per_host_ = static_cast<int>(number);
  else if (key_ == "transport_log_level")
    opts.transport_log_level_ = static_cast<int>(number);
  else if (key_ == "nfc_log_level")
    opts.nfc_log_level_ = static_cast<int>(number);
  else
    return false;
  return true;
}
