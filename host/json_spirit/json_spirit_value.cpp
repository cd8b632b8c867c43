/*
 * Stores a JSON value in a variant whose index is its Value_type; unsigned_ tells how the 64 bits
 * of an integer are to be read. Constructors choose the alternative, and the get_ methods check
 * it, and for integers the range, throwing std::runtime_error on a mismatch. The object_get
 * functions look up a member by key and come in three styles: null or false when there is no
 * usable member, a default value instead, or an exception that names the key. Their number forms
 * leave the type and range rules to the getters.
 */
#include "json_spirit/json_spirit_value.h"

#include <climits>
#include <utility>

namespace json_spirit
{
  // The switch has no default, so a compiler can warn when a new type lacks its case; the last
  // return covers numbers outside the enum.
  const char *value_type_name(Value_type type)
  {
    switch (type)
    {
    case obj_type:
      return "object";
    case array_type:
      return "array";
    case str_type:
      return "string";
    case secure_str_type:
      return "secure string";
    case bool_type:
      return "boolean";
    case int_type:
      return "integer";
    case real_type:
      return "real";
    case null_type:
      return "null";
    }
    return "unknown";
  }

  const Value Value::null;

  Value::Value() noexcept : data_(std::in_place_index<null_type>) {}

  Value::Value(std::nullptr_t) noexcept : data_(std::in_place_index<null_type>) {}

  // A null pointer becomes JSON null, not an empty string; building a std::string from it would be
  // undefined behaviour.
  Value::Value(const char *text)
  {
    if (text != nullptr)
      data_.emplace<str_type>(text);
    else
      data_.emplace<null_type>();
  }

  Value::Value(const String_type &text) : data_(std::in_place_index<str_type>, text) {}

  Value::Value(String_type &&text) : data_(std::in_place_index<str_type>, std::move(text)) {}

  Value::Value(const Secure_String &secret) : data_(std::in_place_index<secure_str_type>, secret) {}

  Value::Value(Secure_String &&secret) : data_(std::in_place_index<secure_str_type>, std::move(secret)) {}

  Value::Value(int number) noexcept : data_(std::in_place_index<int_type>, number) {}

  // Signed and unsigned integers share the int64_t alternative, and the flag records which one was
  // given. Each unsigned int fits in int64_t, so here the stored bits never turn negative.
  Value::Value(unsigned int number) noexcept
    : data_(std::in_place_index<int_type>, static_cast<int64_t>(number)), unsigned_(true)
  {
  }

  Value::Value(long number) noexcept : data_(std::in_place_index<int_type>, static_cast<int64_t>(number)) {}

  Value::Value(unsigned long number) noexcept
    : data_(std::in_place_index<int_type>, static_cast<int64_t>(number)), unsigned_(true)
  {
  }

  Value::Value(long long number) noexcept : data_(std::in_place_index<int_type>, static_cast<int64_t>(number)) {}

  // Numbers from 2^63 up are stored as negative bits: 18446744073709551615 becomes -1 with
  // unsigned_ set, and get_uint64() casts it back. Code that reads the bits has to look at the
  // flag too.
  Value::Value(unsigned long long number) noexcept
    : data_(std::in_place_index<int_type>, static_cast<int64_t>(number)), unsigned_(true)
  {
  }

  Value::Value(double number) noexcept : data_(std::in_place_index<real_type>, number) {}

  Value::Value(const Object &object) : data_(std::in_place_index<obj_type>, object) {}

  Value::Value(Object &&object) noexcept : data_(std::in_place_index<obj_type>, std::move(object)) {}

  Value::Value(const Array &array) : data_(std::in_place_index<array_type>, array) {}

  Value::Value(Array &&array) noexcept : data_(std::in_place_index<array_type>, std::move(array)) {}

  // The message names the two types and leaves out the content, so the text of a secret does not
  // get into it.
  void Value::throw_type_error(Value_type wanted) const
  {
    throw std::runtime_error(std::string("value type is ") + value_type_name(type()) + ", not " +
                             value_type_name(wanted));
  }

  // Call it only on an integer, since it reads that alternative directly. The flag decides how the
  // bits print: -1 appears as 18446744073709551615 when unsigned_ is set.
  void Value::throw_range_error(const char *wanted) const
  {
    int64_t const bits = std::get<int_type>(data_);
    std::string const number = unsigned_ ? std::to_string(static_cast<uint64_t>(bits)) : std::to_string(bits);
    throw std::runtime_error("integer " + number + " is out of range for " + wanted);
  }

  const Object &Value::get_obj() const
  {
    // The check has to come before std::get, whose own std::bad_variant_access is not a
    // std::runtime_error and would slip past the handlers in try_read() and read_member(). The
    // other getters follow the same order.
    if (type() != obj_type)
      throw_type_error(obj_type);
    return std::get<obj_type>(data_);
  }

  Object &Value::get_obj()
  {
    if (type() != obj_type)
      throw_type_error(obj_type);
    return std::get<obj_type>(data_);
  }

  const Array &Value::get_array() const
  {
    if (type() != array_type)
      throw_type_error(array_type);
    return std::get<array_type>(data_);
  }

  Array &Value::get_array()
  {
    if (type() != array_type)
      throw_type_error(array_type);
    return std::get<array_type>(data_);
  }

  // Accepts both kinds of string and returns the real text of a secret, not its mask, so a caller
  // that prints the result has to know which kind it holds.
  const String_type &Value::get_str() const
  {
    if (type() == secure_str_type)
      return std::get<secure_str_type>(data_).str();
    if (type() != str_type)
      throw_type_error(str_type);
    return std::get<str_type>(data_);
  }

  // Writing through the reference to a secret changes its text in place; the value remains a
  // secure string.
  String_type &Value::get_str()
  {
    if (type() == secure_str_type)
      return std::get<secure_str_type>(data_).str();
    if (type() != str_type)
      throw_type_error(str_type);
    return std::get<str_type>(data_);
  }

  // Stricter than get_str(): a plain string is refused, not turned into a secret.
  const Secure_String &Value::get_secure_str() const
  {
    if (type() != secure_str_type)
      throw_type_error(secure_str_type);
    return std::get<secure_str_type>(data_);
  }

  bool Value::get_bool() const
  {
    if (type() != bool_type)
      throw_type_error(bool_type);
    return std::get<bool_type>(data_);
  }

  int64_t Value::get_int64() const
  {
    if (type() != int_type)
      throw_type_error(int_type);
    int64_t const bits = std::get<int_type>(data_);
    // Negative bits with the flag set stand for a number of 2^63 or more, which int64_t cannot
    // hold. An unsigned 5 passes as 5.
    if (unsigned_ && bits < 0)
      throw_range_error("a 64-bit signed integer");
    return bits;
  }

  uint64_t Value::get_uint64() const
  {
    if (type() != int_type)
      throw_type_error(int_type);
    int64_t const bits = std::get<int_type>(data_);
    // The mirror case: without the flag, negative bits are a real negative number, and the cast
    // below would turn -1 into 18446744073709551615.
    if (!unsigned_ && bits < 0)
      throw_range_error("a 64-bit unsigned integer");
    return static_cast<uint64_t>(bits);
  }

  int Value::get_int() const
  {
    if (type() != int_type)
      throw_type_error(int_type);
    int64_t const bits = std::get<int_type>(data_);
    // The first test is needed because an unsigned 18446744073709551615 is stored as -1, which
    // lies within the limits of int and would pass as -1.
    if ((unsigned_ && bits < 0) || bits < INT_MIN || bits > INT_MAX)
      throw_range_error("int");
    return static_cast<int>(bits);
  }

  unsigned int Value::get_uint() const
  {
    if (type() != int_type)
      throw_type_error(int_type);
    // Negative numbers are refused inside this call already, so for -1 the error speaks of a
    // 64-bit unsigned integer, not of unsigned int.
    uint64_t const number = get_uint64();
    if (number > UINT_MAX)
      throw_range_error("unsigned int");
    return static_cast<unsigned int>(number);
  }

  // Integers are accepted as well, so 3 reads as 3.0, while the integer getters refuse a real 3.0.
  // Above 2^53 the conversion may round: 9007199254740993 becomes 9007199254740992.
  double Value::get_real() const
  {
    if (type() == real_type)
      return std::get<real_type>(data_);
    if (type() != int_type)
      throw_type_error(real_type);
    int64_t const bits = std::get<int_type>(data_);
    return unsigned_ ? static_cast<double>(static_cast<uint64_t>(bits)) : static_cast<double>(bits);
  }

  // No conversion between types takes place: integer 1 differs from real 1.0, and a plain string
  // differs from a secret with the same text.
  bool Value::operator==(const Value &other) const
  {
    if (type() != other.type())
      return false;
    if (type() != int_type)
      return data_ == other.data_;
    int64_t const a = std::get<int_type>(data_);
    int64_t const b = std::get<int_type>(other.data_);
    // With equal flags equal bits mean equal numbers. With different flags, signed 5 equals
    // unsigned 5, but signed -1 and unsigned 18446744073709551615 have the same bits and are
    // different numbers.
    if (unsigned_ == other.unsigned_)
      return a == b;
    // One side signed, the other unsigned: equal only when both lie in the
    // range they share.
    return a == b && a >= 0;
  }

  namespace
  {
    std::string quoted_key(const String_type &key)
    {
      return "key '" + key + "'";
    }

    // Being noreturn, it lets callers dereference the member right after their null check.
    [[noreturn]] void throw_missing(const String_type &key)
    {
      throw std::runtime_error(quoted_key(key) + " not found");
    }

    // Runs one reader of a member and puts the key in front of its error.
    template <class Read>
    auto read_member(const Value &member, const String_type &key, Read read) -> decltype(read(member))
    {
      try
      {
        return read(member);
      }
      catch (const std::runtime_error &e)
      {
        // Gives messages such as "key 'port': value type is string, not integer". A missing key is
        // reported before read_member() starts, while its argument is evaluated, so the key is not
        // put in front twice.
        throw std::runtime_error(quoted_key(key) + ": " + e.what());
      }
    }

    // The form for members that may be changed. The decltype return type keeps a reference a
    // reference; a plain auto would return a copy, and edits would not reach the object.
    template <class Read>
    auto read_member(Value &member, const String_type &key, Read read) -> decltype(read(member))
    {
      try
      {
        return read(member);
      }
      catch (const std::runtime_error &e)
      {
        throw std::runtime_error(quoted_key(key) + ": " + e.what());
      }
    }

    // Lenient form: true and the destination written, or false and nothing.
    template <class T, class Read>
    bool try_read(const Object &obj, const String_type &key, T &dest, Read read)
    {
      Object::const_iterator const it = obj.find(key);
      if (it == obj.end())
        return false;
      try
      {
        // read() throws before the assignment begins, which is why a wrong type or a number out of
        // range leaves dest as it was.
        dest = read(it->second);
      }
      catch (const std::runtime_error &)
      {
        return false;
      }
      return true;
    }
  }

  // Null means that the key is absent; a member holding JSON null gives a valid pointer. The
  // pointer leads into obj, so it is good only while that member exists.
  const Value *object_get_value(const Object &obj, const String_type &key)
  {
    Object::const_iterator const it = obj.find(key);
    return it != obj.end() ? &it->second : nullptr;
  }

  Value *object_get_value(Object &obj, const String_type &key)
  {
    Object::iterator const it = obj.find(key);
    return it != obj.end() ? &it->second : nullptr;
  }

  // A member of another type gives null just like a missing one; callers that must tell the two
  // apart need object_get_value() or the throwing form.
  const Object *object_get_object(const Object &obj, const String_type &key)
  {
    const Value *member = object_get_value(obj, key);
    return member != nullptr && member->type() == obj_type ? &member->get_obj() : nullptr;
  }

  Object *object_get_object(Object &obj, const String_type &key)
  {
    Value *member = object_get_value(obj, key);
    return member != nullptr && member->type() == obj_type ? &member->get_obj() : nullptr;
  }

  const Array *object_get_array(const Object &obj, const String_type &key)
  {
    const Value *member = object_get_value(obj, key);
    return member != nullptr && member->type() == array_type ? &member->get_array() : nullptr;
  }

  Array *object_get_array(Object &obj, const String_type &key)
  {
    Value *member = object_get_value(obj, key);
    return member != nullptr && member->type() == array_type ? &member->get_array() : nullptr;
  }

  const String_type *object_get_str(const Object &obj, const String_type &key)
  {
    const Value *member = object_get_value(obj, key);
    // Lets through the same two types as get_str(), so the call below cannot throw a type error.
    if (member == nullptr || (member->type() != str_type && member->type() != secure_str_type))
      return nullptr;
    return &member->get_str();
  }

  String_type *object_get_str(Object &obj, const String_type &key)
  {
    Value *member = object_get_value(obj, key);
    if (member == nullptr || (member->type() != str_type && member->type() != secure_str_type))
      return nullptr;
    return &member->get_str();
  }

  // Also accepts a secret, whose text then lands in dest as an ordinary string without mask or
  // wiping.
  bool object_get(const Object &obj, const String_type &key, String_type &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) -> const String_type & { return v.get_str(); });
  }

  // Returns false for a plain string, so dest only receives what was already stored as a secret.
  bool object_get(const Object &obj, const String_type &key, Secure_String &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) -> const Secure_String & { return v.get_secure_str(); });
  }

  bool object_get(const Object &obj, const String_type &key, bool &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return v.get_bool(); });
  }

  // A number that does not fit counts as a failed read and is not clipped: 3000000000 returns
  // false and leaves dest alone, as does a real such as 3.0.
  bool object_get(const Object &obj, const String_type &key, int &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return v.get_int(); });
  }

  bool object_get(const Object &obj, const String_type &key, unsigned int &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return v.get_uint(); });
  }

  // The cast keeps the whole number where long has 64 bits.
  bool object_get(const Object &obj, const String_type &key, long &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return static_cast<long>(v.get_int64()); });
  }

  bool object_get(const Object &obj, const String_type &key, unsigned long &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return static_cast<unsigned long>(v.get_uint64()); });
  }

  // long and long long are distinct types even where both have 64 bits. With an overload for each,
  // int64_t finds an exact match whichever of them it names.
  bool object_get(const Object &obj, const String_type &key, long long &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return static_cast<long long>(v.get_int64()); });
  }

  bool object_get(const Object &obj, const String_type &key, unsigned long long &dest)
  {
    return try_read(obj, key, dest,
                    [](const Value &v) { return static_cast<unsigned long long>(v.get_uint64()); });
  }

  bool object_get(const Object &obj, const String_type &key, double &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) { return v.get_real(); });
  }

  bool object_get(const Object &obj, const String_type &key, Array &dest)
  {
    return try_read(obj, key, dest, [](const Value &v) -> const Array & { return v.get_array(); });
  }

  bool object_get(const Object &obj, const String_type &key, Object &dest)
  {
    // Copied through a temporary: dest may be a member of obj itself.
    const Object *member = object_get_object(obj, key);
    if (member == nullptr)
      return false;
    // If the member lies inside dest, assigning it directly would destroy the source while it is
    // being copied; the temporary is complete before dest changes.
    Object copy(*member);
    dest = std::move(copy);
    return true;
  }

  // Takes a member of any type, JSON null included, so false means only that the key is absent.
  bool object_get(const Object &obj, const String_type &key, Value &dest)
  {
    const Value *member = object_get_value(obj, key);
    if (member == nullptr)
      return false;
    Value copy(*member);
    dest = std::move(copy);
    return true;
  }

  // The by-value parameter serves as the destination. object_get() writes it only on success, so
  // its result can be ignored: a missing key or a member that is not a boolean returns the
  // default.
  bool object_get_bool(const Object &obj, const String_type &key, bool default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  // For 3000000000 the caller gets the default, not a clipped number, and cannot tell this from a
  // missing key.
  int object_get_int(const Object &obj, const String_type &key, int default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  unsigned int object_get_uint(const Object &obj, const String_type &key, unsigned int default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  int64_t object_get_int64(const Object &obj, const String_type &key, int64_t default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  uint64_t object_get_uint64(const Object &obj, const String_type &key, uint64_t default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  // An integer member is used too: 2 returns 2.0, and only a missing or non-numeric member gives
  // the default.
  double object_get_real(const Object &obj, const String_type &key, double default_value)
  {
    object_get(obj, key, default_value);
    return default_value;
  }

  // Throws only for an absent key; a member holding JSON null is returned like any other.
  const Value &object_get_value_or_throw(const Object &obj, const String_type &key)
  {
    const Value *member = object_get_value(obj, key);
    if (member == nullptr)
      throw_missing(key);
    return *member;
  }

  Value &object_get_value_or_throw(Object &obj, const String_type &key)
  {
    Value *member = object_get_value(obj, key);
    if (member == nullptr)
      throw_missing(key);
    return *member;
  }

  // Fails in two ways with different messages: "key 'a' not found" for an absent member, and "key
  // 'a': value type is array, not object" for one of the wrong type. The result refers into obj
  // and is not a copy.
  const Object &object_get_object_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key,
                       [](const Value &v) -> const Object & { return v.get_obj(); });
  }

  // The lambda takes a non-const Value, so the result can be used to edit the member inside obj.
  Object &object_get_object_or_throw(Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](Value &v) -> Object & { return v.get_obj(); });
  }

  const Array &object_get_array_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key,
                       [](const Value &v) -> const Array & { return v.get_array(); });
  }

  Array &object_get_array_or_throw(Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](Value &v) -> Array & { return v.get_array(); });
  }

  // Like get_str(), it returns the plain text of a secret too.
  const String_type &object_get_str_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key,
                       [](const Value &v) -> const String_type & { return v.get_str(); });
  }

  String_type &object_get_str_or_throw(Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key,
                       [](Value &v) -> String_type & { return v.get_str(); });
  }

  // A plain string under the key throws here, so a caller learns that the member was not stored as
  // a secret.
  const Secure_String &object_get_secure_str_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key,
                       [](const Value &v) -> const Secure_String & { return v.get_secure_str(); });
  }

  // Only true and false pass; the integers 0 and 1 throw.
  bool object_get_bool_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_bool(); });
  }

  // Out of range throws as well: 3000000000 under key n gives "key 'n': integer 3000000000 is out
  // of range for int".
  int object_get_int_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_int(); });
  }

  unsigned int object_get_uint_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_uint(); });
  }

  int64_t object_get_int64_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_int64(); });
  }

  // Accepts a signed member if it is not negative: 5 passes, -1 throws.
  uint64_t object_get_uint64_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_uint64(); });
  }

  // Integer members are converted as in get_real(), so only a missing or non-numeric member
  // throws.
  double object_get_real_or_throw(const Object &obj, const String_type &key)
  {
    return read_member(object_get_value_or_throw(obj, key), key, [](const Value &v) { return v.get_real(); });
  }
}
