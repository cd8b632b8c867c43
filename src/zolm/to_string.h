#ifndef ZOLM_TO_STRING_H
#define ZOLM_TO_STRING_H

#include <cstring>
#include <string>
#include <type_traits>

namespace zolm
{
  // Decimal text of a number (enumerations print their underlying value).
  template <typename T>
  inline std::string to_string(T value)
  {
    if constexpr (std::is_enum<T>::value)
      return std::to_string(static_cast<typename std::underlying_type<T>::type>(value));
    else
    {
      static_assert(std::is_arithmetic<T>::value, "zolm::to_string takes a number");
      return std::to_string(value);
    }
  }

  // The value's text wrapped in prefix and suffix, or nothing when the text
  // is the expression itself: a literal such as 0 need not be printed twice.
  template <typename T>
  inline std::string to_string_if_ne(T value, const char *expression,
                                     const char *prefix, const char *suffix)
  {
    std::string text = zolm::to_string(value);
    if (expression != nullptr && text == expression)
      return std::string();
    std::string res(prefix != nullptr ? prefix : "");
    res += text;
    if (suffix != nullptr)
      res += suffix;
    return res;
  }
}

// How a side of a comparison check shows its value: "(value)" after the
// expression's text, nothing after a literal.
template <typename T>
inline std::string to_string_for_zolm_check_macro(T value, const char *expression)
{
  return zolm::to_string_if_ne(value, expression, "(", ")");
}

#endif
