/*
 * Reads optional settings out of a JSON object, leaving the caller's value in place when a key is
 * absent and throwing when the member is of the wrong kind. load_text, load_flag and
 * Numeric_Options::read look their key up through member; read then passes the number to check,
 * which gets its limits from range.
 */
#include "vmware/job/option_members.h"

#include <climits>
#include <stdexcept>

namespace option_members
{
  bool Numeric_Options::range(const std::string &key, int64_t &low, int64_t &high) const
  {
    // Scans the caller's array, which the table points into without copying, so that array must
    // outlive the table. On a miss low and high stay untouched.
    for (const Numeric_Option *option = begin_; option != end_; ++option)
    {
      if (key == option->key)
      {
        low = option->low;
        high = option->high;
        return true;
      }
    }
    return false;
  }

  bool Numeric_Options::check(const std::string &key, int64_t value, std::string &reason) const
  {
    int64_t low = 0;
    int64_t high = 0;
    if (!range(key, low, high))
    {
      reason = "\"" + key + "\" is not a numeric option";
      return false;
    }
    // Both ends belong to the range: with 1 to 8, the value 8 passes and 9 is refused.
    if (value >= low && value <= high)
      return true;
    reason = "option \"" + key + "\" holds " + std::to_string(value) + ", outside " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }

  bool Numeric_Options::read(const json_spirit::Object &object, const char *key, int64_t &value) const
  {
    const json_spirit::Value *member_value = member(object, key, json_spirit::int_type);
    if (member_value == nullptr)
      return false;
    // Tested before get_int64, which cannot represent such a number: 9223372036854775808, one
    // above INT64_MAX, is refused here.
    if (member_value->is_uint64() && member_value->get_uint64() > static_cast<uint64_t>(INT64_MAX))
      throw std::runtime_error(std::string("option \"") + key + "\" is out of range");
    std::string reason;
    if (!check(key, member_value->get_int64(), reason))
      throw std::runtime_error(reason);
    value = member_value->get_int64();
    return true;
  }

  const json_spirit::Value *member(const json_spirit::Object &object, const char *key, json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      return nullptr;
    // A JSON null is a present member of another kind, so it throws instead of counting as absent.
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
}
