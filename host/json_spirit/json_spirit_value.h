#ifndef JSON_SPIRIT_VALUE_H
#define JSON_SPIRIT_VALUE_H

#include "json_spirit/json_spirit_secure_string.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// The JSON value of the product: a tree of objects (maps ordered by key),
// arrays, strings, secrets, booleans, integers (64-bit, signed or unsigned),
// reals and null. Reading a value as a kind it does not hold throws
// std::runtime_error with a message that names both kinds; nothing else in
// this header throws, except allocation failures.
namespace json_spirit
{
  // The kinds, numbered as the product stores and compares them.
  enum Value_type
  {
    obj_type = 0,
    array_type = 1,
    str_type = 2,
    secure_str_type = 3,
    bool_type = 4,
    int_type = 5,
    real_type = 6,
    null_type = 7
  };

  class Value;

  typedef std::string String_type;
  // Ordered by key: members are written out in byte order of their names.
  typedef std::map<String_type, Value> Object;
  typedef std::vector<Value> Array;
  typedef Object::value_type Pair;

  // "object", "array", "string", "secure string", "boolean", "integer", "real", "null".
  const char *value_type_name(Value_type type);

  class Value
  {
  public:
    // Null.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;

    // A string; a null pointer gives null, not a crash.
    Value(const char *text);
    Value(const String_type &text);
    Value(String_type &&text);
    Value(const Secure_String &secret);
    Value(Secure_String &&secret);

    // Only a real bool is a boolean: a pointer or a number must not turn into
    // one silently.
    template <class B, std::enable_if_t<std::is_same<B, bool>::value, int> = 0>
    Value(B flag) noexcept : data_(flag)
    {
    }

    // Integers keep their signedness: unsigned ones are written and read back
    // as unsigned, so values above the signed 64-bit range survive.
    Value(int number) noexcept;
    Value(unsigned int number) noexcept;
    Value(long number) noexcept;
    Value(unsigned long number) noexcept;
    Value(long long number) noexcept;
    Value(unsigned long long number) noexcept;
    Value(double number) noexcept;

    Value(const Object &object);
    Value(Object &&object) noexcept;
    Value(const Array &array);
    Value(Array &&array) noexcept;

    Value(const Value &other) = default;
    Value(Value &&other) noexcept = default;
    Value &operator=(const Value &other) = default;
    Value &operator=(Value &&other) noexcept = default;
    ~Value() = default;

    Value_type type() const noexcept { return static_cast<Value_type>(data_.index()); }
    bool is_null() const noexcept { return type() == null_type; }
    // True for an integer that was made or read as unsigned.
    bool is_uint64() const noexcept { return type() == int_type && unsigned_; }

    const Object &get_obj() const;
    Object &get_obj();
    const Array &get_array() const;
    Array &get_array();
    // The text of a string; a secure string gives its secret text here too, so
    // that code reading a password works whichever kind carries it.
    const String_type &get_str() const;
    String_type &get_str();
    const Secure_String &get_secure_str() const;
    bool get_bool() const;
    // Integer readers refuse a number their type cannot hold (a negative number
    // for the unsigned ones, a number above the signed range for the signed
    // ones) with std::runtime_error; reals are not integers.
    int get_int() const;
    unsigned int get_uint() const;
    int64_t get_int64() const;
    uint64_t get_uint64() const;
    // A real, or an integer converted to a real.
    double get_real() const;

    // Same kind and same content; integers compare by their numeric value.
    bool operator==(const Value &other) const;
    bool operator!=(const Value &other) const { return !(*this == other); }

    static const Value null;

  private:
    [[noreturn]] void throw_type_error(Value_type wanted) const;
    [[noreturn]] void throw_range_error(const char *wanted) const;

    // The alternatives are in the order of Value_type, so index() is the kind.
    // An unsigned integer keeps its bits in the int64_t alternative.
    std::variant<Object, Array, String_type, Secure_String, bool, int64_t, double, std::monostate> data_;
    bool unsigned_ = false;
  };

  // Key look-ups on an object. The lenient ones report a missing key or a
  // member of another kind by their result and leave the destination alone;
  // the _or_throw ones throw std::runtime_error naming the key.

  // Pointer to the member, or null when it is missing (or of another kind).
  const Value *object_get_value(const Object &obj, const String_type &key);
  Value *object_get_value(Object &obj, const String_type &key);
  const Object *object_get_object(const Object &obj, const String_type &key);
  Object *object_get_object(Object &obj, const String_type &key);
  const Array *object_get_array(const Object &obj, const String_type &key);
  Array *object_get_array(Object &obj, const String_type &key);
  const String_type *object_get_str(const Object &obj, const String_type &key);
  String_type *object_get_str(Object &obj, const String_type &key);

  // True when the destination was written.
  bool object_get(const Object &obj, const String_type &key, String_type &dest);
  bool object_get(const Object &obj, const String_type &key, Secure_String &dest);
  bool object_get(const Object &obj, const String_type &key, bool &dest);
  bool object_get(const Object &obj, const String_type &key, int &dest);
  bool object_get(const Object &obj, const String_type &key, unsigned int &dest);
  bool object_get(const Object &obj, const String_type &key, long &dest);
  bool object_get(const Object &obj, const String_type &key, unsigned long &dest);
  bool object_get(const Object &obj, const String_type &key, long long &dest);
  bool object_get(const Object &obj, const String_type &key, unsigned long long &dest);
  bool object_get(const Object &obj, const String_type &key, double &dest);
  bool object_get(const Object &obj, const String_type &key, Array &dest);
  bool object_get(const Object &obj, const String_type &key, Object &dest);
  bool object_get(const Object &obj, const String_type &key, Value &dest);

  // The member's value, or the default when it is missing or unreadable.
  bool object_get_bool(const Object &obj, const String_type &key, bool default_value = false);
  int object_get_int(const Object &obj, const String_type &key, int default_value = 0);
  unsigned int object_get_uint(const Object &obj, const String_type &key, unsigned int default_value = 0);
  int64_t object_get_int64(const Object &obj, const String_type &key, int64_t default_value = 0);
  uint64_t object_get_uint64(const Object &obj, const String_type &key, uint64_t default_value = 0);
  double object_get_real(const Object &obj, const String_type &key, double default_value = 0);

  const Value &object_get_value_or_throw(const Object &obj, const String_type &key);
  Value &object_get_value_or_throw(Object &obj, const String_type &key);
  const Object &object_get_object_or_throw(const Object &obj, const String_type &key);
  Object &object_get_object_or_throw(Object &obj, const String_type &key);
  const Array &object_get_array_or_throw(const Object &obj, const String_type &key);
  Array &object_get_array_or_throw(Object &obj, const String_type &key);
  const String_type &object_get_str_or_throw(const Object &obj, const String_type &key);
  String_type &object_get_str_or_throw(Object &obj, const String_type &key);
  const Secure_String &object_get_secure_str_or_throw(const Object &obj, const String_type &key);
  bool object_get_bool_or_throw(const Object &obj, const String_type &key);
  int object_get_int_or_throw(const Object &obj, const String_type &key);
  unsigned int object_get_uint_or_throw(const Object &obj, const String_type &key);
  int64_t object_get_int64_or_throw(const Object &obj, const String_type &key);
  uint64_t object_get_uint64_or_throw(const Object &obj, const String_type &key);
  double object_get_real_or_throw(const Object &obj, const String_type &key);
}

#endif
