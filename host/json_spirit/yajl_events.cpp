/*
 * Helpers shared by readers built on yajl: they run a parse to its end, shape its error message
 * and interpret the text of numbers.
 */
#include "json_spirit/yajl_events.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace json_spirit
{
  yajl_status yajl_parse_whole(yajl_handle handle, const char *text, size_t length, size_t &offset)
  {
    yajl_status status = yajl_parse(handle, reinterpret_cast<const unsigned char *>(text), length);
    offset = yajl_get_bytes_consumed(handle);
    if (status == yajl_status_ok)
    {
      // A number at the very end, such as 12, is only finished here, because more digits could
      // have followed.
      status = yajl_complete_parse(handle);
      offset = length;
    }
    return status;
  }

  std::string yajl_message(yajl_handle handle)
  {
    unsigned char *text = yajl_get_error(handle, 0, nullptr, 0);
    // Copied before yajl's own allocation is freed below.
    std::string message = text != nullptr ? reinterpret_cast<const char *>(text) : "unknown error";
    if (text != nullptr)
      yajl_free_error(handle, text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
      message.pop_back();
    return message;
  }

  // "-5" gives true, "1e3" and "1.0" give false.
  bool is_integer_text(const char *text, size_t length)
  {
    for (size_t i = 0; i < length; ++i)
      if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
        return false;
    return true;
  }

  double c_locale_strtod(const std::string &text)
  {
    // Created once, on the first call, and kept for the life of the process.
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0))
      return std::strtod(text.c_str(), nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
  }
}
