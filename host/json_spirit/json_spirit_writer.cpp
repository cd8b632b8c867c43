/*
 * Turns a Value tree into JSON text by walking it recursively and feeding yajl one event at a
 * time. The three generate overloads call each other: the Value one picks by kind, and the Object
 * and Array ones open a container, hand their members back to it and close. A yajl status travels
 * back up through every level, so the first refusal ends the walk. The write functions wrap that
 * walk in a Generator that owns the yajl handle, while the yajl_gen_value functions run it on a
 * handle the caller owns.
 */
#include "json_spirit/json_spirit_writer.h"

#include <ace/Log_Msg.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace json_spirit
{
  namespace
  {
    yajl_gen_status gen_string(yajl_gen gen, const std::string &text)
    {
      return yajl_gen_string(gen, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }

    // yajl's integer writer takes a signed long long, so 18446744073709551615 would come out as
    // -1. The digits are therefore made here and passed on as ready number text; the longest has
    // 20 digits, well inside the buffer.
    yajl_gen_status gen_unsigned(yajl_gen gen, uint64_t number)
    {
      char buffer[32];
      std::to_chars_result const r = std::to_chars(buffer, buffer + sizeof buffer, number);
      return yajl_gen_number(gen, buffer, r.ptr - buffer);
    }

    // The shortest text that reads back as the same double, always with a
    // fraction or an exponent so that it reads back as a real. yajl's own
    // double writer prints 17 digits ("0.10000000000000000555").
    yajl_gen_status gen_real(yajl_gen gen, double number)
    {
      if (!std::isfinite(number))
        return yajl_gen_null(gen);
      char buffer[64];
      // Two bytes are held back from to_chars so that the ".0" below always fits. 3.0 gives "3"
      // and becomes "3.0"; 0.1 and 1e+22 already carry a point or an exponent and stay as they
      // are.
      std::to_chars_result const r = std::to_chars(buffer, buffer + sizeof buffer - 2, number);
      size_t length = r.ptr - buffer;
      if (std::memchr(buffer, '.', length) == nullptr && std::memchr(buffer, 'e', length) == nullptr)
      {
        buffer[length++] = '.';
        buffer[length++] = '0';
      }
      return yajl_gen_number(gen, buffer, length);
    }

    // Owns one yajl generator for the length of a write. The constructor can't report a failed
    // allocation, so callers must test get() for null before they generate or ask for text().
    class Generator
    {
    public:
      Generator(bool pretty, bool validate_utf8) : gen_(yajl_gen_alloc(nullptr))
      {
        if (gen_ == nullptr)
          return;
        if (pretty)
        {
          yajl_gen_config(gen_, yajl_gen_beautify, 1);
          yajl_gen_config(gen_, yajl_gen_indent_string, "  ");
        }
        if (validate_utf8)
          yajl_gen_config(gen_, yajl_gen_validate_utf8, 1);
      }
      ~Generator()
      {
        if (gen_ != nullptr)
          yajl_gen_free(gen_);
      }
      // A copy would hold the same handle, and both destructors would free it.
      Generator(const Generator &) = delete;
      Generator &operator=(const Generator &) = delete;

      yajl_gen get() const { return gen_; }

      std::string text() const
      {
        const unsigned char *buffer = nullptr;
        size_t length = 0;
        yajl_gen_get_buf(gen_, &buffer, &length);
        // The buffer belongs to the generator and goes away with it, so the text is copied out by
        // its length.
        return std::string(reinterpret_cast<const char *>(buffer), length);
      }

    private:
      yajl_gen gen_;
    };
  }

  const char *yajl_gen_status_text(yajl_gen_status status)
  {
    switch (status)
    {
    case yajl_gen_status_ok:
      return "ok";
    case yajl_gen_keys_must_be_strings:
      return "object keys must be strings";
    case yajl_max_depth_exceeded:
      return "nesting is deeper than the JSON writer allows";
    case yajl_gen_in_error_state:
      return "the JSON writer is in an error state";
    case yajl_gen_generation_complete:
      return "a complete JSON value was already written";
    case yajl_gen_invalid_number:
      return "invalid number";
    case yajl_gen_no_buf:
      return "the JSON writer has no buffer";
    case yajl_gen_invalid_string:
      return "a string is not valid UTF-8";
    }
    // Reached for a status that none of the cases names; the switch has no default.
    return "unknown JSON writer error";
  }

  // For {"a": 1} the calls are map open, string "a", integer 1, map close. The status is tested
  // before each step, so after a refusal the map stays open and the generator holds incomplete
  // text, which the caller must not use.
  yajl_gen_status generate(yajl_gen gen, const Object &object, Secret_Output secrets)
  {
    yajl_gen_status status = yajl_gen_map_open(gen);
    for (Object::const_iterator it = object.begin(); status == yajl_gen_status_ok && it != object.end(); ++it)
    {
      status = gen_string(gen, it->first);
      if (status == yajl_gen_status_ok)
        status = generate(gen, it->second, secrets);
    }
    if (status == yajl_gen_status_ok)
      status = yajl_gen_map_close(gen);
    return status;
  }

  // Works like the object overload without the keys; an empty array is just an open and a close.
  yajl_gen_status generate(yajl_gen gen, const Array &array, Secret_Output secrets)
  {
    yajl_gen_status status = yajl_gen_array_open(gen);
    for (Array::const_iterator it = array.begin(); status == yajl_gen_status_ok && it != array.end(); ++it)
      status = generate(gen, *it, secrets);
    if (status == yajl_gen_status_ok)
      status = yajl_gen_array_close(gen);
    return status;
  }

  yajl_gen_status generate(yajl_gen gen, const Value &value, Secret_Output secrets)
  {
    switch (value.type())
    {
    case obj_type:
      return generate(gen, value.get_obj(), secrets);
    case array_type:
      return generate(gen, value.get_array(), secrets);
    case str_type:
      return gen_string(gen, value.get_str());
    case secure_str_type:
      // Only reveal_secrets lets the text out; any other setting writes the mask, still as a JSON
      // string, so the shape of the document is the same.
      return secrets == reveal_secrets ? gen_string(gen, value.get_secure_str().str())
                                       : gen_string(gen, Secure_String::mask);
    case bool_type:
      return yajl_gen_bool(gen, value.get_bool());
    case int_type:
      // The signedness flag must be asked first: get_int64 throws for an unsigned number above the
      // signed range.
      return value.is_uint64() ? gen_unsigned(gen, value.get_uint64())
                               : yajl_gen_integer(gen, static_cast<long long>(value.get_int64()));
    case real_type:
      return gen_real(gen, value.get_real());
    case null_type:
      return yajl_gen_null(gen);
    }
    return yajl_gen_invalid_number;
  }

  bool write(const Value &value, std::string &out, bool pretty)
  {
    Generator generator(pretty, true);
    if (generator.get() == nullptr)
      return false;
    if (generate(generator.get(), value, reveal_secrets) != yajl_gen_status_ok)
      return false;
    // Assigned only after the whole tree was generated, which is what keeps out unchanged on
    // failure.
    out = generator.text();
    return true;
  }

  // The text is built completely before the stream is touched, so a value that cannot be written
  // leaves no partial output there. The result also covers the stream: false comes back if it is
  // in a failed state after the output.
  bool write(const Value &value, std::ostream &out, bool pretty)
  {
    std::string text;
    if (!write(value, text, pretty))
      return false;
    out << text;
    return static_cast<bool>(out);
  }

  // An empty result can only mean failure, since even null or an empty string value produces text
  // (null, or two quotes).
  std::string write_string(const Value &value, bool pretty)
  {
    Generator generator(pretty, true);
    if (generator.get() == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write JSON text: out of memory\n")));
      return std::string();
    }
    yajl_gen_status const status = generate(generator.get(), value, reveal_secrets);
    if (status != yajl_gen_status_ok)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write JSON text: %C\n"), yajl_gen_status_text(status)));
      return std::string();
    }
    return generator.text();
  }

  std::string write_formatted(const Value &value)
  {
    return write_string(value, true);
  }
}

// Whether strings are checked for UTF-8 and how the text is laid out depend on how the caller
// configured the generator. A null generator is answered with a status before yajl is called.
yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Value &value)
{
  if (gen == nullptr)
    return yajl_gen_no_buf;
  return json_spirit::generate(gen, value, json_spirit::reveal_secrets);
}

yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Object &object)
{
  if (gen == nullptr)
    return yajl_gen_no_buf;
  return json_spirit::generate(gen, object, json_spirit::reveal_secrets);
}

yajl_gen_status yajl_gen_value(yajl_gen gen, const json_spirit::Array &array)
{
  if (gen == nullptr)
    return yajl_gen_no_buf;
  return json_spirit::generate(gen, array, json_spirit::reveal_secrets);
}
