#ifndef VMWARE_JOB_OPTION_MEMBERS_H
#define VMWARE_JOB_OPTION_MEMBERS_H

#include "json_spirit/json_spirit_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The servant's reading of a job's "options": every member is optional, and
// one of another JSON kind, or a number outside its option's range, throws
// std::runtime_error with the reason.
namespace option_members
{
  // A numeric option and the range its value must lie in.
  struct Numeric_Option
  {
    const char *key;
    int64_t low;
    int64_t high;
  };

  // The numeric options of one kind of job.
  class Numeric_Options
  {
  public:
    template <size_t N>
    constexpr explicit Numeric_Options(const Numeric_Option (&options)[N]) : begin_(options), end_(options + N)
    {
    }

    // False for a key that is not a numeric option.
    bool range(const std::string &key, int64_t &low, int64_t &high) const;

    // False with the reason for a key that is not a numeric option or a
    // value outside its range.
    bool check(const std::string &key, int64_t value, std::string &reason) const;

    // The member as a number checked against its range; false when there is
    // none.
    bool read(const json_spirit::Object &object, const char *key, int64_t &value) const;

  private:
    const Numeric_Option *begin_;
    const Numeric_Option *end_;
  };

  // The member, or null when there is none.
  const json_spirit::Value *member(const json_spirit::Object &object, const char *key, json_spirit::Value_type type);

  void load_text(const json_spirit::Object &object, const char *key, std::string &field);

  void load_flag(const json_spirit::Object &object, const char *key, bool &field);
}

#endif
