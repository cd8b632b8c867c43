#ifndef JSON_SPIRIT_JSON_SPIRIT_HELPER_H
#define JSON_SPIRIT_JSON_SPIRIT_HELPER_H

// Integer readers of the extraction chains (json_spirit/extract.h) and
// one-shot look-ups. Strict reads throw the JSON library's std::exception;
// lenient reads leave the destination alone when the key is missing or holds
// another kind. Integers and enumerations are read as 64-bit numbers and cut
// to the destination's width, keeping the low bits, without a range check:
// 65537 read into an unsigned short gives 1, -1 gives 65535.

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <type_traits>

namespace json_spirit
{
  namespace helper_detail
  {
    // The integer types the JSON library reads leniently by itself.
    template <class T>
    struct is_library_integer
      : std::bool_constant<std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                           std::is_same<T, long>::value || std::is_same<T, unsigned long>::value ||
                           std::is_same<T, long long>::value || std::is_same<T, unsigned long long>::value>
    {
    };

    // Integers and enumerations that a chain may fill; bool is a kind of its
    // own.
    template <class T>
    struct is_integral_destination
      : std::bool_constant<(std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_enum<T>::value>
    {
    };

    // Integers narrower than the library reads, and enumerations.
    template <class T>
    struct is_narrow_destination
      : std::bool_constant<is_integral_destination<T>::value && !is_library_integer<T>::value>
    {
    };

    template <class T, bool = std::is_enum<T>::value>
    struct integral_of
    {
      typedef T type;
    };
    template <class T>
    struct integral_of<T, true>
    {
      typedef std::underlying_type_t<T> type;
    };

    // Keeps the low bits of T's width.
    template <class T, class N>
    T narrow(N number)
    {
      return static_cast<T>(static_cast<typename integral_of<T>::type>(number));
    }
  }

  // A strict read of an integer or enumeration T. Signed types are read as
  // 64-bit signed, unsigned types and enumerations as 64-bit unsigned.
  template <class T, bool is_signed = std::is_signed<typename helper_detail::integral_of<T>::type>::value &&
                                      !std::is_enum<T>::value>
  struct Integral_Getter
  {
    static T object_get_or_throw(const Object &obj, const String_type &key)
    {
      if constexpr (is_signed)
        return helper_detail::narrow<T>(object_get_int64_or_throw(obj, key));
      else
        return helper_detail::narrow<T>(object_get_uint64_or_throw(obj, key));
    }
  };

  // The lenient read of a narrow integer or an enumeration: the member is read
  // as a 64-bit signed integer; false, with dest untouched, when that fails.
  template <class T, std::enable_if_t<helper_detail::is_narrow_destination<T>::value, int> = 0>
  bool object_get(const Object &obj, const String_type &key, T &dest)
  {
    long number = 0;
    if (!object_get(obj, key, number))
      return false;
    dest = helper_detail::narrow<T>(number);
    return true;
  }

  // Reads key into dest, strictly when throw_on_failure is true.
  template <class T, std::enable_if_t<helper_detail::is_integral_destination<T>::value, int> = 0>
  void object_get_may_throw(const Object &obj, const String_type &key, T &dest, bool throw_on_failure)
  {
    if (throw_on_failure)
      dest = Integral_Getter<T>::object_get_or_throw(obj, key);
    else
      object_get(obj, key, dest);
  }

  // The integer under key, or the default when it is missing or unreadable.
  template <class T>
  T object_get_or_default(const Object &obj, const String_type &key, const T &default_value)
  {
    T value{};
    if (object_get(obj, key, value))
      return value;
    return default_value;
  }

  // Sets a variable to its empty value (0, false) before a lenient chain.
  template <class T>
  void _do_init(T &v)
  {
    v = T();
  }
}

// The chains and the look-ups built on them.
#include "json_spirit/extract.h"

#endif
