#ifndef JSON_SPIRIT_READER_H
#define JSON_SPIRIT_READER_H

#include "json_spirit/json_spirit_builder.h"
#include "json_spirit/json_spirit_value.h"

#include <cstddef>
#include <istream>
#include <string>

// Reading JSON text (RFC 8259, UTF-8, one value of any kind) into a Value,
// through yajl. Malformed text, invalid UTF-8, trailing garbage, nesting deeper
// than max_nesting_depth and numbers beyond double's range are refused with a
// message that says what is wrong and where, without quoting the text (it may
// hold a secret). A refused read leaves the destination unchanged.
namespace json_spirit
{
  bool read(const char *text, size_t length, Value &value, std::string *error = nullptr);
  bool read(const std::string &text, Value &value);
  bool read(const std::string &text, Value &value, std::string &error);
  // Reads the whole stream.
  bool read(std::istream &in, Value &value, std::string *error = nullptr);

  // The same under the names of the original library.
  bool read_string(const std::string &text, Value &value);
  bool read_string(const std::string &text, Value &value, std::string &error);

  // Throws std::runtime_error with the message of a refused read.
  void read_or_throw(const std::string &text, Value &value);
  void read_string_or_throw(const std::string &text, Value &value);
}

#endif
