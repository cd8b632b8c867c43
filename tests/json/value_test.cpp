/*
 * Checks the Value type itself: which kind each constructor gives, what the accessors accept or
 * refuse, how Values compare, and how keys are looked up in an Object. The look-up tests share the
 * object built by sample and run it through the pointer, lenient, default and throwing forms,
 * which differ in what a miss does. error_of turns a thrown std::runtime_error into text so that
 * whole messages can be compared. The closing tests follow a secure string, which reads like a
 * string and is masked in dumps, yet is written in full for a peer.
 */
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"
#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

using namespace json_spirit;

namespace
{
  // The message of the std::runtime_error that f throws, or "" when it throws none.
  std::string error_of(const std::function<void()> &f)
  {
    // Only std::runtime_error is caught; any other exception escapes and fails the test, so the
    // checks pin down the thrown type as well as the message.
    try
    {
      f();
    }
    catch (const std::runtime_error &e)
    {
      return e.what();
    }
    return "";
  }
}

// ---- kinds and accessors ----

TEST(Json_Value, kinds_are_numbered_as_stored)
{
  struct Case
  {
    Value value;
    Value_type type;
  };
  // The order of the rows is part of the test: the counter expects 0 for obj_type and reaches 7
  // for null_type, so moving a kind or adding one in the middle breaks it.
  const Case cases[] = {
    {Value(Object()), obj_type},
    {Value(Array()), array_type},
    {Value("text"), str_type},
    {Value(Secure_String("pw")), secure_str_type},
    {Value(true), bool_type},
    {Value(5), int_type},
    {Value(1.5), real_type},
    {Value(), null_type},
  };
  int expected = 0;
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_EQ(static_cast<int>(c.value.type()), expected++);
  }
}

TEST(Json_Value, constructors_keep_what_they_are_given)
{
  EXPECT_EQ(Value(static_cast<unsigned short>(7)).get_int(), 7);
  // An unsigned argument marks the Value as uint64 even when it is small, as with 7u, while a
  // plain 7 does not.
  EXPECT_FALSE(Value(7).is_uint64());
  EXPECT_TRUE(Value(7u).is_uint64());
  EXPECT_EQ(Value(static_cast<long>(-5)).get_int64(), -5);
  EXPECT_EQ(Value(static_cast<unsigned long>(UINT64_MAX)).get_uint64(), UINT64_MAX);
  EXPECT_EQ(Value(std::string("a")).get_str(), "a");
  // A null character pointer gives a null Value rather than an empty string.
  EXPECT_EQ(Value(static_cast<const char *>(nullptr)).type(), null_type);
  EXPECT_FALSE(Value(false).get_bool());
  EXPECT_DOUBLE_EQ(Value(3).get_real(), 3.0);
}

TEST(Json_Value, wrong_kind_throws_a_clear_message)
{
  Value text("x");
  EXPECT_EQ(error_of([&] { text.get_obj(); }), "value type is string, not object");
  EXPECT_EQ(error_of([&] { text.get_array(); }), "value type is string, not array");
  EXPECT_EQ(error_of([&] { Value().get_str(); }), "value type is null, not string");
  EXPECT_EQ(error_of([&] { Value(1).get_bool(); }), "value type is integer, not boolean");
  EXPECT_EQ(error_of([&] { Value(1.5).get_int(); }), "value type is real, not integer");
  EXPECT_EQ(error_of([&] { Value(true).get_real(); }), "value type is boolean, not real");
  EXPECT_EQ(error_of([&] { text.get_secure_str(); }), "value type is string, not secure string");
}

TEST(Json_Value, integers_outside_the_readers_range_are_refused)
{
  EXPECT_EQ(error_of([] { Value(-1).get_uint64(); }), "integer -1 is out of range for a 64-bit unsigned integer");
  EXPECT_EQ(error_of([] { Value(static_cast<unsigned long>(UINT64_MAX)).get_int64(); }),
            "integer 18446744073709551615 is out of range for a 64-bit signed integer");
  // The cast to long comes first because INT_MAX + 1 would overflow as an int; the sum,
  // 2147483648, is one more than int can hold.
  EXPECT_EQ(error_of([] { Value(static_cast<long>(INT_MAX) + 1).get_int(); }),
            "integer 2147483648 is out of range for int");
  EXPECT_EQ(error_of([] { Value(static_cast<long>(UINT_MAX) + 1).get_uint(); }),
            "integer 4294967296 is out of range for unsigned int");
  EXPECT_EQ(Value(static_cast<long>(INT_MIN)).get_int(), INT_MIN);
  EXPECT_EQ(Value(static_cast<long>(UINT_MAX)).get_uint(), UINT_MAX);
}

TEST(Json_Value, equality_looks_at_kind_and_content)
{
  // The number counts, not the signedness it came with, so 5 equals 5u. -1 and UINT64_MAX have the
  // same 64 bits but are different numbers, so comparing raw bits would not be enough.
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_NE(Value(-1), Value(static_cast<unsigned long>(UINT64_MAX)));
  EXPECT_NE(Value("pw"), Value(Secure_String("pw")));
  Object a{{"k", Value(Array{Value(1), Value("x")})}};
  // The copy is deep: if a and b shared the array under "k", the push_back through b would reach a
  // too and the two would stay equal.
  Object b = a;
  EXPECT_EQ(Value(a), Value(b));
  b["k"].get_array().push_back(Value());
  EXPECT_NE(Value(a), Value(b));
}

TEST(Json_Value, objects_are_ordered_by_key)
{
  Object obj;
  obj["zeta"] = 1;
  obj["alpha"] = 2;
  // Keys sort by character code, which puts the capital M before the small letters.
  obj["Mid"] = 3;
  EXPECT_EQ(write_string(Value(obj)), R"({"Mid":3,"alpha":2,"zeta":1})");
}

// ---- key look-ups ----

namespace
{
  // Key "n" holds a null so that a present but null key can be told from a missing one. "i" is
  // negative and "u" is the largest uint64, so each lies outside the range of some integer
  // readers.
  Object sample()
  {
    Object obj;
    obj["s"] = "text";
    obj["b"] = true;
    obj["i"] = -3;
    obj["u"] = static_cast<unsigned long>(UINT64_MAX);
    obj["r"] = 2.5;
    obj["a"] = Array{Value(1)};
    obj["o"] = Object{{"x", Value(1)}};
    obj["n"] = Value();
    obj["p"] = Secure_String("secret");
    return obj;
  }
}

TEST(Json_Value, pointer_lookups_give_null_for_missing_or_other_kinds)
{
  Object obj = sample();
  const Object &c = obj;
  ASSERT_NE(object_get_str(c, "s"), nullptr);
  EXPECT_EQ(*object_get_str(c, "s"), "text");
  EXPECT_EQ(object_get_str(c, "i"), nullptr);
  EXPECT_EQ(object_get_str(c, "missing"), nullptr);
  EXPECT_EQ(object_get_array(c, "o"), nullptr);
  EXPECT_NE(object_get_array(c, "a"), nullptr);
  EXPECT_EQ(object_get_object(c, "a"), nullptr);
  EXPECT_NE(object_get_object(obj, "o"), nullptr);
  // A key that holds null still has a Value to point to; an absent key gives nullptr.
  EXPECT_NE(object_get_value(c, "n"), nullptr);
  EXPECT_EQ(object_get_value(c, "missing"), nullptr);
  *object_get_str(obj, "s") = "changed";
  EXPECT_EQ(obj["s"].get_str(), "changed");
}

TEST(Json_Value, lenient_lookups_leave_the_destination_alone_on_a_miss)
{
  const Object obj = sample();
  struct Case
  {
    const char *key;
    bool int_found;
    bool str_found;
    bool uint64_found;
  };
  // "i" is -3 and so no uint64, and "u" is UINT64_MAX and so no int: out of range counts as a miss
  // in the same way as a wrong kind.
  const Case cases[] = {
    {"s", false, true, false},  {"b", false, false, false}, {"i", true, false, false},
    {"u", false, false, true},  {"r", false, false, false}, {"a", false, false, false},
    {"o", false, false, false}, {"n", false, false, false}, {"missing", false, false, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.key);
    int i = 42;
    std::string s = "keep";
    unsigned long u = 42;
    EXPECT_EQ(object_get(obj, c.key, i), c.int_found);
    EXPECT_EQ(object_get(obj, c.key, s), c.str_found);
    EXPECT_EQ(object_get(obj, c.key, u), c.uint64_found);
    if (!c.int_found)
    {
      EXPECT_EQ(i, 42);
    }
    if (!c.str_found)
    {
      EXPECT_EQ(s, "keep");
    }
    if (!c.uint64_found)
    {
      EXPECT_EQ(u, 42u);
    }
  }
}

TEST(Json_Value, default_lookups)
{
  const Object obj = sample();
  EXPECT_EQ(object_get_int(obj, "i", 9), -3);
  EXPECT_EQ(object_get_int(obj, "s", 9), 9);
  EXPECT_EQ(object_get_int64(obj, "missing", 8), 8);
  EXPECT_EQ(object_get_uint64(obj, "u"), UINT64_MAX);
  EXPECT_TRUE(object_get_bool(obj, "b"));
  EXPECT_TRUE(object_get_bool(obj, "i", true));
  EXPECT_DOUBLE_EQ(object_get_real(obj, "r"), 2.5);
  // An integer is accepted where a real is asked for, whereas the same -3 does not pass for a bool
  // above and gives the default.
  EXPECT_DOUBLE_EQ(object_get_real(obj, "i"), -3.0);
}

TEST(Json_Value, throwing_lookups_name_the_key)
{
  const Object obj = sample();
  struct Case
  {
    std::function<void()> read;
    const char *message;
  };
  // Key "n" is present with a null, so its message speaks of the type and not of a missing key.
  // For a bad value, the key is put in front of the same text that the Value accessors throw.
  const Case cases[] = {
    {[&] { object_get_int64_or_throw(obj, "port"); }, "key 'port' not found"},
    {[&] { object_get_int64_or_throw(obj, "s"); }, "key 's': value type is string, not integer"},
    {[&] { object_get_str_or_throw(obj, "i"); }, "key 'i': value type is integer, not string"},
    {[&] { object_get_object_or_throw(obj, "a"); }, "key 'a': value type is array, not object"},
    {[&] { object_get_array_or_throw(obj, "o"); }, "key 'o': value type is object, not array"},
    {[&] { object_get_bool_or_throw(obj, "n"); }, "key 'n': value type is null, not boolean"},
    {[&] { object_get_uint64_or_throw(obj, "i"); },
     "key 'i': integer -3 is out of range for a 64-bit unsigned integer"},
    {[&] { object_get_value_or_throw(obj, "nothing"); }, "key 'nothing' not found"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(error_of(c.read), c.message);
  EXPECT_EQ(object_get_int_or_throw(obj, "i"), -3);
  EXPECT_EQ(object_get_uint64_or_throw(obj, "u"), UINT64_MAX);
  EXPECT_EQ(object_get_str_or_throw(obj, "s"), "text");
  EXPECT_TRUE(object_get_value_or_throw(obj, "n").is_null());
}

// ---- secure strings ----

TEST(Json_Secure_String, is_read_as_a_string_but_never_printed)
{
  Object obj;
  obj["user"] = "admin";
  obj["password"] = Secure_String("s3cr3t");
  const Value v(obj);

  EXPECT_EQ(object_get_str_or_throw(obj, "password"), "s3cr3t");
  std::string read;
  EXPECT_TRUE(object_get(obj, "password", read));
  EXPECT_EQ(read, "s3cr3t");

  // The temporary JSON_Dump lives only until the end of the statement, so the text behind c_str()
  // is copied into a string and not kept as a pointer.
  std::string const compact = JSON_Dump(v, false).c_str();
  std::string const pretty = JSON_Dump(v, true).str();
  EXPECT_EQ(compact, R"({"password":"******","user":"admin"})");
  EXPECT_EQ(pretty.find("s3cr3t"), std::string::npos);
  EXPECT_NE(pretty.find("******"), std::string::npos);
  EXPECT_EQ(std::string(JSON_Dump(obj).c_str()), compact);

  std::ostringstream out;
  out << obj["password"].get_secure_str();
  EXPECT_EQ(out.str(), "******");

  // The peer needs the secret itself.
  EXPECT_EQ(write_string(v), R"({"password":"s3cr3t","user":"admin"})");
}

TEST(Json_Secure_String, copies_and_moves_keep_the_text)
{
  Secure_String a("pw");
  Secure_String b(a);
  // b is copied before this move, because the move leaves a empty.
  Secure_String c(std::move(a));
  EXPECT_EQ(b.str(), "pw");
  EXPECT_EQ(c.str(), "pw");
  EXPECT_TRUE(a.empty());
  b.clear();
  EXPECT_TRUE(b.empty());
  Value v(std::move(c));
  Value w = v;
  EXPECT_EQ(w.get_str(), "pw");
}
