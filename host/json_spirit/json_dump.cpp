/*
 * Renders a JSON value as text through a yajl generator; the three constructors share one
 * template, which stores either the text or a parenthesized note in text_, so a generator failure
 * never reaches the caller as an error.
 */
#include "json_spirit/json_dump.h"

#include "json_spirit/json_spirit_writer.h"

#include <yajl/yajl_gen.h>

JSON_Dump::JSON_Dump(const json_spirit::Value &value, bool pretty)
{
  dump(value, pretty);
}

JSON_Dump::JSON_Dump(const json_spirit::Object &object, bool pretty)
{
  dump(object, pretty);
}

JSON_Dump::JSON_Dump(const json_spirit::Array &array, bool pretty)
{
  dump(array, pretty);
}

template <class T>
void JSON_Dump::dump(const T &value, bool pretty)
{
  yajl_gen gen = yajl_gen_alloc(nullptr);
  if (gen == nullptr)
  {
    text_ = "(JSON value not printable: out of memory)";
    return;
  }
  if (pretty)
  {
    yajl_gen_config(gen, yajl_gen_beautify, 1);
    yajl_gen_config(gen, yajl_gen_indent_string, "  ");
  }
  yajl_gen_status const status = json_spirit::generate(gen, value, json_spirit::mask_secrets);
  if (status == yajl_gen_status_ok)
  {
    const unsigned char *buffer = nullptr;
    size_t length = 0;
    // The buffer belongs to the generator, so its bytes must be copied into text_ before
    // yajl_gen_free() releases it.
    yajl_gen_get_buf(gen, &buffer, &length);
    text_.assign(reinterpret_cast<const char *>(buffer), length);
  }
  else
  {
    text_ = std::string("(JSON value not printable: ") + json_spirit::yajl_gen_status_text(status) + ")";
  }
  yajl_gen_free(gen);
}
