#ifndef JSON_SPIRIT_JSON_DUMP_H
#define JSON_SPIRIT_JSON_DUMP_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// The JSON text of a value for log lines: JSON_Dump(value, false).c_str().
// Compact, or indented when pretty is true. Secure strings print as "******",
// never as their text. Strings are copied as they are (no UTF-8 check), and a
// value nested too deeply to write prints as a short note instead of failing.
class JSON_Dump
{
public:
  explicit JSON_Dump(const json_spirit::Value &value, bool pretty = false);
  explicit JSON_Dump(const json_spirit::Object &object, bool pretty = false);
  explicit JSON_Dump(const json_spirit::Array &array, bool pretty = false);

  const char *c_str() const { return text_.c_str(); }
  const std::string &str() const { return text_; }
  size_t length() const { return text_.size(); }

private:
  template <class T>
  void dump(const T &value, bool pretty);

  std::string text_;
};

namespace json_spirit
{
  using ::JSON_Dump;
}

#endif
