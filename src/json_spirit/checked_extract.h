#ifndef JSON_SPIRIT_CHECKED_EXTRACT_H
#define JSON_SPIRIT_CHECKED_EXTRACT_H

// A lenient reading chain that never stores a value it cannot hold exactly:
//
//   checked_extract(obj)("host", host)("port", port);
//
// A missing key, or one holding null, leaves its variable as it was (stored
// records written before a field existed still load). A key of another kind,
// or an integer outside the variable's range (70000 for a 16-bit port), throws
// std::runtime_error naming the key, instead of being skipped or cut to the
// variable's width. The variables of earlier keys are already written then:
// read into a copy when the whole record must stay as it was.

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace json_spirit
{
  class Checked_Extractor
  {
  public:
    explicit Checked_Extractor(const Object &obj) : obj_(obj) {}

    // A secure string is a string here: passwords travel as either.
    Checked_Extractor &operator()(const String_type &key, String_type &dest)
    {
      const Value *value = find(key);
      if (value == nullptr)
        return *this;
      if (value->type() != str_type && value->type() != secure_str_type)
        throw_kind_error(key, *value, str_type);
      dest = value->get_str();
      return *this;
    }

    Checked_Extractor &operator()(const String_type &key, bool &dest)
    {
      const Value *value = find(key);
      if (value == nullptr)
        return *this;
      if (value->type() != bool_type)
        throw_kind_error(key, *value, bool_type);
      dest = value->get_bool();
      return *this;
    }

    // Integers and enumerations; an enumeration takes any number of its
    // underlying type, named or not (stored records may hold newer values).
    template <class T, std::enable_if_t<(std::is_integral<T>::value && !std::is_same<T, bool>::value) ||
                                          std::is_enum<T>::value,
                                        int> = 0>
    Checked_Extractor &operator()(const String_type &key, T &dest)
    {
      typedef typename Integral_Of<T>::type N;
      const Value *value = find(key);
      if (value == nullptr)
        return *this;
      if (value->type() != int_type)
        throw_kind_error(key, *value, int_type);
      if (value->is_uint64())
      {
        uint64_t const number = value->get_uint64();
        if (number > static_cast<uint64_t>(std::numeric_limits<N>::max()))
          throw_range_error(key, std::to_string(number), std::numeric_limits<N>::min(),
                            std::numeric_limits<N>::max());
        dest = static_cast<T>(static_cast<N>(number));
      }
      else
      {
        int64_t const number = value->get_int64();
        bool const below = std::is_unsigned<N>::value ? number < 0
                                                      : number < static_cast<int64_t>(std::numeric_limits<N>::min());
        bool const above = number > 0 && static_cast<uint64_t>(number) >
                                           static_cast<uint64_t>(std::numeric_limits<N>::max());
        if (below || above)
          throw_range_error(key, std::to_string(number), std::numeric_limits<N>::min(),
                            std::numeric_limits<N>::max());
        dest = static_cast<T>(static_cast<N>(number));
      }
      return *this;
    }

  private:
    template <class T, bool = std::is_enum<T>::value>
    struct Integral_Of
    {
      typedef T type;
    };
    template <class T>
    struct Integral_Of<T, true>
    {
      typedef std::underlying_type_t<T> type;
    };

    const Value *find(const String_type &key) const
    {
      Object::const_iterator it = obj_.find(key);
      if (it == obj_.end() || it->second.is_null())
        return nullptr;
      return &it->second;
    }

    [[noreturn]] static void throw_kind_error(const String_type &key, const Value &value, Value_type wanted)
    {
      throw std::runtime_error("\"" + key + "\" holds " + value_type_name(value.type()) + ", not " +
                               value_type_name(wanted));
    }

    template <class N>
    [[noreturn]] static void throw_range_error(const String_type &key, const std::string &number, N low, N high)
    {
      throw std::runtime_error("\"" + key + "\" holds " + number + ", outside " + std::to_string(low) + " to " +
                               std::to_string(high));
    }

    const Object &obj_;
  };

  inline Checked_Extractor checked_extract(const Object &obj)
  {
    return Checked_Extractor(obj);
  }
}

#endif
