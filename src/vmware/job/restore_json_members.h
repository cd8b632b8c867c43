#ifndef VMWARE_JOB_RESTORE_JSON_MEMBERS_H
#define VMWARE_JOB_RESTORE_JSON_MEMBERS_H

#include "vmware/job/servant_params_base.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>

#include <stdexcept>
#include <string>

// Strict member reading of the backup and restore protocols' documents: a required
// member that is missing, or of another JSON kind, throws std::runtime_error
// naming it. Passwords and keys may travel as secure strings, which count
// as strings.
namespace restore_json
{
  inline const json_spirit::Value &required(const json_spirit::Object &object, const char *key,
                                            json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      throw std::runtime_error(std::string("\"") + key + "\" is missing");
    bool const text_like = type == json_spirit::str_type && it->second.type() == json_spirit::secure_str_type;
    if (it->second.type() != type && !text_like)
      throw std::runtime_error(std::string("\"") + key + "\" holds " +
                               json_spirit::value_type_name(it->second.type()) + ", not " +
                               json_spirit::value_type_name(type));
    return it->second;
  }

  // A required non-negative integer.
  inline uint64_t required_size(const json_spirit::Object &object, const char *key)
  {
    const json_spirit::Value &value = required(object, key, json_spirit::int_type);
    if (!value.is_uint64() && value.get_int64() < 0)
      throw std::runtime_error(std::string("\"") + key + "\" is negative");
    return value.get_uint64();
  }

  inline std::string required_text(const json_spirit::Object &object, const char *key)
  {
    return required(object, key, json_spirit::str_type).get_str();
  }

  // A required text that must be a plain name (it ends up in paths).
  inline std::string required_name(const json_spirit::Object &object, const char *key)
  {
    std::string text = required_text(object, key);
    if (!Servant_Params_Base::is_plain_name(text))
      throw std::runtime_error(std::string("\"") + key + "\" is not a plain name");
    return text;
  }
}

#endif
