/*
 * Runs yajl over a JSON text and turns its callbacks into calls of the handler's virtual hooks.
 * Handler_Events ties the callbacks to the hooks and parse passes this as their context, so the
 * overrides of a derived class are the ones that run. A hook's false comes back to parse as a
 * canceled status, which is reported apart from malformed JSON.
 */
#include "json_parser/yajl_handler.h"

#include "job_def/job_def_object.h"

#include "json_spirit/yajl_events.h"

#include <cerrno>
#include <charconv>

namespace
{
  using Handler_Events = json_spirit::Yajl_Events<YAJL_Handler,
    &YAJL_Handler::handle_null_i, &YAJL_Handler::handle_boolean_i, &YAJL_Handler::handle_number_i,
    &YAJL_Handler::handle_string_i, &YAJL_Handler::handle_start_map_i, &YAJL_Handler::handle_map_key_i,
    &YAJL_Handler::handle_end_map_i, &YAJL_Handler::handle_start_array_i, &YAJL_Handler::handle_end_array_i>;

  bool refuse(std::string *error, const std::string &message)
  {
    if (error != nullptr)
      *error = message;
    return false;
  }
}

YAJL_Handler::~YAJL_Handler() = default;

bool YAJL_Handler::handle_null_i()
{
  return true;
}

bool YAJL_Handler::handle_boolean_i(bool)
{
  return true;
}

bool YAJL_Handler::handle_integer_i(long long)
{
  return true;
}

bool YAJL_Handler::handle_double_i(double)
{
  return true;
}

bool YAJL_Handler::handle_number_i(const char *text, size_t length)
{
  if (json_spirit::is_integer_text(text, length))
  {
    // An integer too big for long long, such as 9223372036854775809, fails this conversion and
    // goes on to the double hook, where it arrives rounded to 9223372036854775808.
    long long number = 0;
    std::from_chars_result const r = std::from_chars(text, text + length, number);
    if (r.ec == std::errc() && r.ptr == text + length)
      return handle_integer_i(number);
  }
  // The copy ends where the number does, while the buffer that text points into may run on past
  // it.
  return handle_double_i(json_spirit::c_locale_strtod(std::string(text, length)));
}

bool YAJL_Handler::handle_string_i(const char *, size_t)
{
  return true;
}

bool YAJL_Handler::handle_start_map_i()
{
  return true;
}

bool YAJL_Handler::handle_map_key_i(const char *, size_t)
{
  return true;
}

bool YAJL_Handler::handle_end_map_i()
{
  return true;
}

bool YAJL_Handler::handle_start_array_i()
{
  return true;
}

bool YAJL_Handler::handle_end_array_i()
{
  return true;
}

std::shared_ptr<Job_Def_Object> YAJL_Handler::built_object()
{
  return std::shared_ptr<Job_Def_Object>();
}

bool YAJL_Handler::parse(const char *text, size_t length, std::string *error)
{
  if (text == nullptr)
    return refuse(error, "no JSON text");
  yajl_handle handle = yajl_alloc(Handler_Events::callbacks(), nullptr, this);
  if (handle == nullptr)
  {
    errno = ENOMEM;
    return refuse(error, "out of memory");
  }

  size_t offset = 0;
  yajl_status const status = json_spirit::yajl_parse_whole(handle, text, length, offset);
  bool ok = status == yajl_status_ok;
  if (!ok)
  {
    std::string const where = " at byte " + std::to_string(offset);
    // Both messages are made before yajl_free, because yajl_message still needs the handle.
    if (status == yajl_status_client_canceled)
      refuse(error, "the JSON handler stopped the parse" + where);
    else
      refuse(error, "invalid JSON text: " + json_spirit::yajl_message(handle) + where);
  }
  yajl_free(handle);
  return ok;
}

bool YAJL_Handler::parse(const std::string &text, std::string *error)
{
  return parse(text.data(), text.size(), error);
}
