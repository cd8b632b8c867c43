#ifndef VMWARE_JOB_VMWARE_OPTIONS_PARSER_H
#define VMWARE_JOB_VMWARE_OPTIONS_PARSER_H

#include "vmware/job/vmware_job_options.h"

#include "zolm/yajl_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What the parsers of a definition's "options" document share: the options
// they read into, the last object key met, and the refusal of a value that
// is not its option's kind or range, after a log line naming the option and
// the kind of job (job_kind).
class VMware_Options_Parser : public YAJL_Parser<Job_Options>
{
public:
  ~VMware_Options_Parser() override;

  bool handle_map_key_i(const char *text, size_t length) override;

  pointer result() override;

protected:
  // Takes options (null when they could not be made: errno is then ENOMEM).
  VMware_Options_Parser(VMware_Job_Options *options, const char *job_kind);

  VMware_Job_Options *job_options() const;

  bool refuse(const std::string &reason) const;
  bool refuse_kind(const char *kind) const;

  // Reads a number's leading whole part into number; false when the text
  // is not a whole number or lies outside what 64 bits hold.
  static bool parse_whole_number(const char *text, size_t length, int64_t &number);
  // Refuses a numeric option's value that parse_whole_number did not take.
  bool refuse_number(const char *text, size_t length) const;

  // Applies a text option every kind of job has; false when key_ names
  // none of them.
  bool apply_common_text(const std::string &value);
  // Applies a numeric option every kind of job has; false when key_ names
  // none of them.
  bool apply_common_number(int64_t number);

  template <size_t N>
  static bool listed(const char *const (&keys)[N], const std::string &key)
  {
    for (const char *listed_key : keys)
      if (key == listed_key)
        return true;
    return false;
  }

  // True for the keys the Options class gives a range.
  template <class Options>
  static bool is_numeric_option(const std::string &key)
  {
    int64_t low = 0;
    int64_t high = 0;
    return Options::numeric_range(key, low, high);
  }

  std::string key_;

private:
  pointer result_;
  const char *job_kind_;
};

#endif
