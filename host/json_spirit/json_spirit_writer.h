#ifndef JSON_SPIRIT_WRITER_H
#define JSON_SPIRIT_WRITER_H

#include "json_spirit/json_spirit_value.h"

#include <yajl/yajl_gen.h>

#include <ostream>
#include <string>

// Writing a Value as JSON text, through yajl. This is the form sent to peers
// and stored: a secure string is written as its text. For log lines use
// JSON_Dump (json_spirit/json_dump.h), which masks secrets.
namespace json_spirit
{
  enum Secret_Output
  {
    reveal_secrets,
    mask_secrets
  };

  // False, with out unchanged, when the value cannot be written: nesting
  // deeper than yajl allows (127 levels) or a string that is not UTF-8.
  // Reals that are not finite have no JSON form and are written as null.
  bool write(const Value &value, std::string &out, bool pretty = false);
  bool write(const Value &value, std::ostream &out, bool pretty = false);
  // The text, or an empty string (after a log line) when it cannot be written.
  std::string write_string(const Value &value, bool pretty = false);
  std::string write_formatted(const Value &value);

  // Writes value into an open generator, secrets as asked; stops at the first
  // refusal of the generator and returns its status.
  yajl_gen_status generate(yajl_gen gen, const Value &value, Secret_Output secrets);
  yajl_gen_status generate(yajl_gen gen, const Object &object, Secret_Output secrets);
  yajl_gen_status generate(yajl_gen gen, const Array &array, Secret_Output secrets);

  // A short English text for a generator status.
  const char *yajl_gen_status_text(yajl_gen_status status);
}

// Writes a value as one JSON value into an open generator (job options and
// sources write themselves back this way); the result is the generator's
// status. Secure strings are written as their text.
yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Value &value);
yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Object &object);
yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Array &array);

#endif
