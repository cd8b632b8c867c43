#ifndef TESTS_SUPPORT_JSON_MEMBER_H
#define TESTS_SUPPORT_JSON_MEMBER_H

#include "json_spirit/json_spirit_value.h"

#include <string>

namespace json_test
{
// A member of an object value; null when the value is no object or lacks it,
// so that a test reading a wrong answer fails on a comparison, not a throw.
inline const json_spirit::Value &member(const json_spirit::Value &object, const std::string &key)
{
  if (object.type() != json_spirit::obj_type)
    return json_spirit::Value::null;
  json_spirit::Object::const_iterator const it = object.get_obj().find(key);
  return it == object.get_obj().end() ? json_spirit::Value::null : it->second;
}
}

#endif
