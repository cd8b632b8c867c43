/*
 * Pins down how keys of a parsed JSON object are read into C++ variables, through chains such as
 * extract(obj)("a", a)("b", b) and through single look-ups. Text goes through parse into an
 * Object, a chain or look-up then copies from it or points into it, and the test compares the
 * destination with what it held before. A lenient read skips what it cannot use, while a strict
 * one throws, and error_of turns that exception into text to compare.
 */
#include "json_spirit/extract.h"
#include "json_spirit/json_spirit_helper.h"
#include "json_spirit/json_spirit_reader.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

using namespace json_spirit;

namespace
{
  enum Test_Kind
  {
    KIND_NONE = 0,
    KIND_ONE = 1,
    KIND_TWO = 2
  };

  // A failed read is recorded with EXPECT_TRUE because the ASSERT macros return without a value
  // and cannot be used in a function that returns an Object. The caller then gets an empty Object,
  // as it does for valid text of another kind such as "[1]".
  Object parse(const std::string &text)
  {
    Value v;
    std::string error;
    EXPECT_TRUE(read(text, v, error)) << error;
    return v.type() == obj_type ? v.get_obj() : Object();
  }

  // The message of the std::exception that f throws, or "" when it throws none.
  std::string error_of(const std::function<void()> &f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "";
  }
}

TEST(Json_Extract, lenient_chain_leaves_missing_and_mistyped_keys_alone)
{
  // The key is absent, then holds an object, a string, null and a real; none counts as an integer,
  // not even the digits in "443".
  const char *const texts[] = {"{}", R"({"port": {}})", R"({"port": "443"})", R"({"port": null})",
                               R"({"port": 1.5})"};
  for (const char *t : texts)
  {
    SCOPED_TRACE(t);
    const Object obj = parse(t);
    int port = 902;
    extract(obj)("port", port);
    EXPECT_EQ(port, 902);
  }
  const Object obj = parse(R"({"host": "h", "port": 443, "ssl": true})");
  std::string host;
  unsigned short port = 0;
  bool ssl = false;
  extract(obj)("host", host)("port", port)("ssl", ssl);
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(ssl);
}

// A value of the wrong kind or a missing key in a strict chain: the library's
// exception, naming the key, and no crash.
TEST(Json_Extract, strict_chain_throws_on_missing_or_mistyped_keys)
{
  struct Case
  {
    const char *text;
    // Wrapping the chain in a std::function lets rows with destinations of different types share
    // one table. The destinations can stay uninitialised because every row throws before anything
    // reads them.
    std::function<void(const Object &)> chain;
    const char *message;
  };
  // The -1 row shows that this enum is read through the unsigned 64-bit reader, so a negative
  // number fails before any cut to width. The 1.0 row fails although the number is whole, because
  // the decimal point makes it a real. A Value destination is tried with a missing key only.
  const Case cases[] = {
    {"{}", [](const Object &o) { int port; extract_or_throw(o)("port", port); }, "key 'port' not found"},
    {R"({"port": {}})", [](const Object &o) { int port; extract_or_throw(o)("port", port); },
     "key 'port': value type is object, not integer"},
    {R"({"host": 5})", [](const Object &o) { std::string h; extract_or_throw(o)("host", h); },
     "key 'host': value type is integer, not string"},
    {R"({"ssl": "yes"})", [](const Object &o) { bool b; extract_or_throw(o)("ssl", b); },
     "key 'ssl': value type is string, not boolean"},
    {R"({"disks": {}})", [](const Object &o) { Array a; extract_or_throw(o)("disks", a); },
     "key 'disks': value type is object, not array"},
    {R"({"options": []})", [](const Object &o) { Object x; extract_or_throw(o)("options", x); },
     "key 'options': value type is array, not object"},
    {R"({"v": 1})", [](const Object &o) { Value x; extract_or_throw(o)("w", x); }, "key 'w' not found"},
    {R"({"name": null})", [](const Object &o) { const std::string *p; extract_or_throw(o)("name", p); },
     "key 'name': value type is null, not string"},
    {R"({"mode": -1})", [](const Object &o) { Test_Kind k; extract_or_throw(o)("mode", k); },
     "key 'mode': integer -1 is out of range for a 64-bit unsigned integer"},
    {R"({"n": 1.0})", [](const Object &o) { long n; extract_or_throw(o)("n", n); },
     "key 'n': value type is real, not integer"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    const Object obj = parse(c.text);
    EXPECT_EQ(error_of([&] { c.chain(obj); }), c.message);
  }
}

TEST(Json_Extract, nothrow_key_is_optional_inside_a_strict_chain)
{
  const Object obj = parse(R"({"a": 1, "c": 3})");
  int a = 0, b = 22, c = 0;
  EXPECT_NO_THROW(extract_or_throw(obj)("a", a)("b", b, FG_NOTHROW)("c", c));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 22);
  EXPECT_EQ(c, 3);
  // And the other way round: one strict key in a lenient chain.
  EXPECT_THROW(extract(obj)("a", a)("b", b, FG_THROW), std::exception);
}

TEST(Json_Extract, strict_failure_stops_the_chain_at_that_key)
{
  const Object obj = parse(R"({"a": 1, "c": 3})");
  // Links run from left to right and write at once. Key "a" is stored before "b" throws and is not
  // rolled back, while "c" keeps 0 although the object holds 3 for it.
  int a = 0, b = 0, c = 0;
  EXPECT_THROW(extract_or_throw(obj)("a", a)("b", b)("c", c), std::exception);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
}

TEST(Json_Extract, integers_are_cut_to_the_destination_width)
{
  struct Case
  {
    const char *text;
    unsigned short lenient;
    bool lenient_written;
    unsigned short strict;
    bool strict_throws;
  };
  // 65537 is 65536 + 1, so the low 16 bits leave 1 in both modes. -1 becomes 65535 in the lenient
  // chain, but the strict one throws.
  const Case cases[] = {
    {R"({"n": 65537})", 1, true, 1, false},
    {R"({"n": -1})", 65535, true, 0, true},
    {R"({"n": 80})", 80, true, 80, false},
    {R"({"n": "80"})", 7, false, 0, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    const Object obj = parse(c.text);
    unsigned short lenient = 7;
    extract(obj)("n", lenient);
    EXPECT_EQ(lenient, c.lenient_written ? c.lenient : 7);
    unsigned short strict = 0;
    if (c.strict_throws)
      EXPECT_THROW(extract_or_throw(obj)("n", strict), std::exception);
    else
    {
      extract_or_throw(obj)("n", strict);
      EXPECT_EQ(strict, c.strict);
    }
  }

  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. The two modes differ for this 32-bit
  // destination, unlike for the unsigned short above, where both cut 65537.
  const Object big = parse(R"({"n": 4294967297, "m": -1, "e": 258})");
  unsigned int u = 5;
  extract(big)("n", u);
  EXPECT_EQ(u, 5u);  // the library's lenient reader refuses what does not fit
  extract_or_throw(big)("n", u);
  EXPECT_EQ(u, 1u);  // the strict chain keeps the low bits
  int i = 0;
  extract_or_throw(big)("m", i);
  EXPECT_EQ(i, -1);
  unsigned char byte = 0;
  extract(big)("e", byte);
  EXPECT_EQ(byte, 2);
  Test_Kind kind = KIND_NONE;
  extract(parse(R"({"k": 2})"))("k", kind);
  EXPECT_EQ(kind, KIND_TWO);
  extract_or_throw(parse(R"({"k": 1})"))("k", kind);
  EXPECT_EQ(kind, KIND_ONE);
  // 3 has no enumerator, yet it needs no more bits than KIND_TWO, so the enum can hold it.
  extract(parse(R"({"k": 3})"))("k", kind);
  EXPECT_EQ(static_cast<int>(kind), 3);  // no range check against the enumerators
}

TEST(Json_Extract, wide_integers_and_reals)
{
  const Object obj = parse(R"({"big": 18446744073709551615, "neg": -9223372036854775808, "r": 2.5})");
  unsigned long big = 0;
  long neg = 0;
  double r = 0;
  extract_or_throw(obj)("big", big)("neg", neg)("r", r);
  EXPECT_EQ(big, 18446744073709551615UL);
  EXPECT_EQ(neg, INT64_MIN);
  EXPECT_DOUBLE_EQ(r, 2.5);
  long wrong = 3;
  extract(obj)("big", wrong);
  EXPECT_EQ(wrong, 3);
}

TEST(Json_Extract, value_destinations_copy)
{
  Object obj = parse(R"({"a": [1], "o": {"k": "v"}, "v": null, "s": "x"})");
  Array a;
  Object o;
  // Starting from 5 proves that a JSON null is stored as a value and not treated as a miss.
  Value v(5);
  std::string s;
  extract_or_throw(obj)("a", a)("o", o)("v", v)("s", s);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(o.at("k").get_str(), "v");
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(s, "x");
  a.clear();
  EXPECT_EQ(obj.at("a").get_array().size(), 1u);
  // A destination inside the object itself.
  extract(obj)("o", obj["o"].get_obj()["k"]);
  EXPECT_EQ(obj.at("o").get_obj().at("k").get_obj().at("k").get_str(), "v");
}

TEST(Json_Extract, pointer_destinations_point_into_the_object)
{
  Object obj = parse(R"({"s": "x", "a": [1], "o": {}, "n": 1})");
  const Object &c = obj;
  const std::string *cs = nullptr;
  const Array *ca = nullptr;
  const Object *co = nullptr;
  extract_or_throw(c)("s", cs)("a", ca)("o", co);
  // Comparing addresses, not contents, proves that nothing was copied; the pointers are good only
  // while obj keeps those values.
  EXPECT_EQ(cs, &obj["s"].get_str());
  EXPECT_EQ(ca, &obj["a"].get_array());
  EXPECT_EQ(co, &obj["o"].get_obj());

  std::string *s = nullptr;
  Array *a = nullptr;
  extract_or_throw(obj)("s", s)("a", a);
  *s = "changed";
  a->push_back(Value(2));
  EXPECT_EQ(obj["s"].get_str(), "changed");
  EXPECT_EQ(obj["a"].get_array().size(), 2u);

  // A lenient miss writes null over whatever the pointer held.
  const std::string *missing = cs;
  extract(c)("missing", missing);
  EXPECT_EQ(missing, nullptr);
  // Key "n" exists but holds 1, so a wrong kind clears the pointer just like a missing key,
  // whereas an integer destination keeps its old value on a lenient miss.
  const std::string *mistyped = cs;
  extract(c)("n", mistyped);
  EXPECT_EQ(mistyped, nullptr);
  EXPECT_THROW(extract_or_throw(c)("n", mistyped), std::exception);
}

TEST(Json_Extract, one_shot_lookups)
{
  Object obj = parse(R"({"s": "x", "a": [], "o": {}, "n": 5})");
  const Object &c = obj;
  EXPECT_EQ(object_get_any_ptr<std::string>(c, "missing"), nullptr);
  EXPECT_EQ(object_get_any_ptr<std::string>(c, "n"), nullptr);
  ASSERT_NE(object_get_any_ptr<std::string>(c, "s"), nullptr);
  EXPECT_EQ(*object_get_any_ptr<std::string>(c, "s"), "x");
  EXPECT_NE(object_get_any_ptr<Array>(obj, "a"), nullptr);
  EXPECT_EQ(object_get_any_ptr<Object>(obj, "a"), nullptr);

  EXPECT_EQ(object_get_any<std::string>(c, "s"), "x");
  object_get_any<Array>(obj, "a").push_back(Value(1));
  EXPECT_EQ(obj["a"].get_array().size(), 1u);
  EXPECT_TRUE(object_get_any<Object>(c, "o").empty());
  EXPECT_THROW(object_get_any<Object>(c, "s"), std::exception);
  EXPECT_THROW(object_get_any<std::string>(obj, "missing"), std::exception);

  // A missing key and a value of the wrong kind both give the default, here 7; the integer 5 under
  // "n" replaces it.
  EXPECT_EQ(object_get_or_default(parse("{}"), "n", 7UL), 7UL);
  EXPECT_EQ(object_get_or_default(c, "n", 7UL), 5UL);
  EXPECT_EQ(object_get_or_default(c, "s", 7UL), 7UL);
}

TEST(Json_Extract, integer_readers)
{
  const Object obj = parse(R"({"n": 65537, "m": -2})");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // own arguments.
  EXPECT_EQ((Integral_Getter<unsigned short, false>::object_get_or_throw(obj, "n")), 1);
  EXPECT_EQ((Integral_Getter<int, true>::object_get_or_throw(obj, "m")), -2);
  EXPECT_EQ(Integral_Getter<long>::object_get_or_throw(obj, "m"), -2);
  EXPECT_THROW((Integral_Getter<unsigned int, false>::object_get_or_throw(obj, "x")), std::exception);

  unsigned short narrow = 9;
  // The return value tells a hit from a miss: 65537 is cut to 1 and counts as a hit, while the
  // absent "x" gives false and leaves that 1.
  EXPECT_TRUE(object_get(obj, "n", narrow));
  EXPECT_EQ(narrow, 1);
  EXPECT_FALSE(object_get(obj, "x", narrow));
  EXPECT_EQ(narrow, 1);

  int i = 3;
  object_get_may_throw(obj, "x", i, false);
  EXPECT_EQ(i, 3);
  EXPECT_THROW(object_get_may_throw(obj, "x", i, true), std::exception);

  int zero = 5;
  bool flag = true;
  _do_init(zero);
  _do_init(flag);
  EXPECT_EQ(zero, 0);
  EXPECT_FALSE(flag);
}
