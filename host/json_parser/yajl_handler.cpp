#include "json_parser/yajl_handler.h"

#include "job_def/job_def_object.h"

#include <yajl/yajl_parse.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace
{
  YAJL_Handler &handler_of(void *ctx)
  {
    return *static_cast<YAJL_Handler *>(ctx);
  }

  int on_null(void *ctx)
  {
    return handler_of(ctx).handle_null_i();
  }

  int on_boolean(void *ctx, int value)
  {
    return handler_of(ctx).handle_boolean_i(value != 0);
  }

  int on_number(void *ctx, const char *text, size_t length)
  {
    return handler_of(ctx).handle_number_i(text, length);
  }

  int on_string(void *ctx, const unsigned char *text, size_t length)
  {
    return handler_of(ctx).handle_string_i(reinterpret_cast<const char *>(text), length);
  }

  int on_start_map(void *ctx)
  {
    return handler_of(ctx).handle_start_map_i();
  }

  int on_map_key(void *ctx, const unsigned char *text, size_t length)
  {
    return handler_of(ctx).handle_map_key_i(reinterpret_cast<const char *>(text), length);
  }

  int on_end_map(void *ctx)
  {
    return handler_of(ctx).handle_end_map_i();
  }

  int on_start_array(void *ctx)
  {
    return handler_of(ctx).handle_start_array_i();
  }

  int on_end_array(void *ctx)
  {
    return handler_of(ctx).handle_end_array_i();
  }

  // Numbers arrive as text so that each handler decides how wide they are.
  const yajl_callbacks callbacks = {
    on_null, on_boolean, nullptr, nullptr, on_number, on_string,
    on_start_map, on_map_key, on_end_map, on_start_array, on_end_array,
  };

  bool is_integer_text(const char *text, size_t length)
  {
    for (size_t i = 0; i < length; ++i)
      if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
        return false;
    return true;
  }

  double c_locale_strtod(const std::string &text)
  {
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0))
      return std::strtod(text.c_str(), nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
  }

  // yajl's short message, without the excerpt of the text its verbose form
  // would quote (a definition may hold a password).
  std::string yajl_message(yajl_handle handle)
  {
    unsigned char *text = yajl_get_error(handle, 0, nullptr, 0);
    std::string message = text != nullptr ? reinterpret_cast<const char *>(text) : "unknown error";
    if (text != nullptr)
      yajl_free_error(handle, text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
      message.pop_back();
    return message;
  }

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
  if (is_integer_text(text, length))
  {
    long long number = 0;
    std::from_chars_result const r = std::from_chars(text, text + length, number);
    if (r.ec == std::errc() && r.ptr == text + length)
      return handle_integer_i(number);
  }
  return handle_double_i(c_locale_strtod(std::string(text, length)));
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
  yajl_handle handle = yajl_alloc(&callbacks, nullptr, this);
  if (handle == nullptr)
  {
    errno = ENOMEM;
    return refuse(error, "out of memory");
  }

  yajl_status status = yajl_parse(handle, reinterpret_cast<const unsigned char *>(text), length);
  // yajl counts the bytes of its last call only; what the final call finds
  // lies at the end of the text.
  size_t offset = yajl_get_bytes_consumed(handle);
  if (status == yajl_status_ok)
  {
    status = yajl_complete_parse(handle);
    offset = length;
  }
  bool ok = status == yajl_status_ok;
  if (!ok)
  {
    std::string const where = " at byte " + std::to_string(offset);
    if (status == yajl_status_client_canceled)
      refuse(error, "the JSON handler stopped the parse" + where);
    else
      refuse(error, "invalid JSON text: " + yajl_message(handle) + where);
  }
  yajl_free(handle);
  return ok;
}

bool YAJL_Handler::parse(const std::string &text, std::string *error)
{
  return parse(text.data(), text.size(), error);
}
