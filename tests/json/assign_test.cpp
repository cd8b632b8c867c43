/*
 * Tests the chained calls that build JSON: inserters and makers that take one member or element
 * per call, markers that leave a member out, and functions that turn a value into an object or
 * array in place. Most tests build a value, write it as text and compare it with an expected
 * string. Object members appear there in key order and not in call order, so a member added to a
 * test belongs at its sorted place in the string.
 */
#include "json_spirit/assign.h"
#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace json_spirit;

namespace
{
  std::string text(const Value &v)
  {
    return write_string(v);
  }

  // The enum has no type name that an overload could mention, so its value has to get in through a
  // template or by converting to an integer.
  enum
  {
    UNNAMED_SEVEN = 7
  };
}

TEST(Json_Assign, insert_chain_converts_each_value_kind)
{
  Object obj;
  std::string const s = "const";
  std::string m = "lvalue";
  const char *p = "pointer";
  Array const arr{Value(1)};
  insert(obj)("s_const", s)("s_lvalue", m)("s_rvalue", std::string("rvalue"))("c_ptr", p)("lit", "literal")(
    "flag", false)("int", -1)("uint", 4000000000u)("ushort", static_cast<unsigned short>(65535))(
    "long", -5000000000L)("ulong", 18446744073709551615UL)("array", arr)("object", Object{{"k", Value(1)}})(
    "enum", UNNAMED_SEVEN);
  EXPECT_EQ(text(obj), R"({"array":[1],"c_ptr":"pointer","enum":7,"flag":false,"int":-1,"lit":"literal",)"
                       R"("long":-5000000000,"object":{"k":1},"s_const":"const","s_lvalue":"lvalue",)"
                       R"("s_rvalue":"rvalue","uint":4000000000,"ulong":18446744073709551615,"ushort":65535})");
  // 4000000000 is above 2147483647, the largest 32-bit int, and is held as an unsigned 64-bit
  // number. The unsigned short 65535 fits an int and is held as a signed one.
  EXPECT_TRUE(obj["uint"].is_uint64());
  EXPECT_FALSE(obj["ushort"].is_uint64());
  // m was passed as an ordinary variable, so it must have been copied and not moved from.
  EXPECT_EQ(m, "lvalue");
}

TEST(Json_Assign, repeated_key_keeps_the_last_value)
{
  Object obj;
  insert(obj)("a", 1)("a", 2);
  EXPECT_EQ(obj["a"].get_int(), 2);
  // A named inserter refers to obj itself, so it can add members across several statements.
  Object_Inserter ins(obj);
  ins("a", 3);
  EXPECT_EQ(obj["a"].get_int(), 3);
}

TEST(Json_Assign, skip_if_and_skip_null)
{
  struct Case
  {
    const char *uid;
    const char *expected;
  };
  const Case cases[] = {{nullptr, "{}"}, {"x", R"({"uid":"x"})"}};
  for (const Case &c : cases)
  {
    const char *p = c.uid;
    // A null p makes the condition true, and the member is dropped before a string could be made
    // from the null pointer. With "x" the condition is false and the text goes in.
    EXPECT_EQ(text(Object_Maker()("uid", p | skip_if(!p))), c.expected);
  }

  Object attrs{{"k", Value("v")}};
  const Object *none = nullptr;
  EXPECT_EQ(text(Object_Maker()("attrs", none | skip_null)), "{}");
  // The address operator binds tighter than the bar, so the marker gets a pointer. It tests that
  // pointer, but what goes into the JSON is the object pointed to.
  EXPECT_EQ(text(Object_Maker()("attrs", &attrs | skip_null)), R"({"attrs":{"k":"v"}})");
  std::string name = "n";
  const std::string *no_name = nullptr;
  EXPECT_EQ(text(Object_Maker()("name", &name | skip_null)("other", no_name | skip_null)), R"({"name":"n"})");
  long size = 12;
  // Both members carry the same 12; only the condition decides, false for size and true for gone.
  EXPECT_EQ(text(Object_Maker()("size", size | skip_if(size == 0))("gone", size | skip_if(true))),
            R"({"size":12})");
}

TEST(Json_Assign, skipped_key_leaves_the_held_value)
{
  Object obj{{"uid", Value("old")}};
  const char *p = nullptr;
  const std::string *q = nullptr;
  // Skipping means that nothing is written at all: the member is neither erased nor set to null.
  insert(obj)("uid", p | skip_if(!p))("uid", q | skip_null);
  EXPECT_EQ(obj["uid"].get_str(), "old");
}

TEST(Json_Assign, empty_zero_and_false_are_inserted)
{
  // Without a marker each value goes in, however empty: leaving one out has to be asked for at the
  // call.
  Value v = Object_Maker()("s", "")("n", 0)("b", false)("a", Array())("o", Object());
  EXPECT_EQ(text(v), R"({"a":[],"b":false,"n":0,"o":{},"s":""})");
}

TEST(Json_Assign, key_literal_is_cut_at_a_nul)
{
  Object obj;
  // The literal holds the bytes a, b, nul, c, d and a closing nul, but it is read as a C string,
  // which ends at the first nul and leaves ab.
  insert(obj)("ab\0cd", 1);
  EXPECT_EQ(obj.count("ab"), 1u);
  EXPECT_EQ(Object_Maker()("x\0y", 1).get_obj().count("x"), 1u);
  // The length is given because a string built from the pointer alone would stop after p. A
  // std::string key carries its length, so all three characters are kept.
  std::string const key("p\0q", 3);
  insert(obj)(key, 2);
  EXPECT_EQ(obj.count(key), 1u);
}

TEST(Json_Assign, makers_nest_and_move)
{
  Value v = Object_Maker()("inner", Object_Maker()("k", 1))("list", Array_Maker()("a")("b"));
  EXPECT_EQ(text(v), R"({"inner":{"k":1},"list":["a","b"]})");

  // A copied or moved maker keeps writing into its own object.
  Object_Maker first;
  first("a", 1);
  Object_Maker copy(first);
  copy("b", 2);
  Object_Maker moved(std::move(copy));
  moved("c", 3);
  EXPECT_EQ(text(first), R"({"a":1})");
  EXPECT_EQ(text(moved), R"({"a":1,"b":2,"c":3})");
  const Object &as_object = moved;
  EXPECT_EQ(as_object.size(), 3u);
}

TEST(Json_Assign, array_maker_appends_containers_element_by_element)
{
  // An empty container adds no element; in particular it does not become a nested empty array.
  EXPECT_EQ(text(Array_Maker()(std::vector<std::string>{})), "[]");
  EXPECT_EQ(text(Array_Maker()(std::vector<std::string>{"a", "b"})), R"(["a","b"])");
  std::string const s = "c";
  std::string m = "d";
  std::vector<std::string> names{"e", "f"};
  Value v = Array_Maker()(s)(m)("lit")(names);
  EXPECT_EQ(text(v), R"(["c","d","lit","e","f"])");
  // The vector was passed as a variable, so its strings were copied and must still be in place.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "e");
  Array_Maker maker;
  maker(Value(1));
  const Array &arr = maker;
  EXPECT_EQ(arr.size(), 1u);
}

TEST(Json_Assign, array_operators)
{
  Array arr;
  arr << Value(1) << Value("x");
  EXPECT_EQ(text(arr), R"([1,"x"])");
  arr += std::vector<std::string>();
  EXPECT_EQ(arr.size(), 2u);
  std::vector<std::string> const names{"a", "b"};
  arr += names;
  Array const more{Value(true)};
  arr += more;
  std::vector<std::string> moving{"m"};
  arr += std::move(moving);
  EXPECT_EQ(text(arr), R"([1,"x","a","b",true,"m"])");
  // Appending an array to itself copies each element once.
  Array self{Value(1), Value(2)};
  // Source and target are the same array here. A loop that ran up to the current end would chase
  // the elements it adds, so the two original ones must be settled first.
  self += self;
  EXPECT_EQ(text(self), "[1,2,1,2]");
}

TEST(Json_Assign, to_object_and_to_array)
{
  Value s("text");
  // A value of another type is replaced: the string is lost and s becomes an empty object.
  Object &o = to_object(s);
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(s.type(), obj_type);

  Value full = Object_Maker()("k", 1)("l", 2);
  EXPECT_EQ(to_object(full).size(), 2u);
  // The line above keeps the two members, since the value is an object already; the variant with
  // new in its name empties it in any case.
  EXPECT_TRUE(to_new_object(full).empty());

  Value arr = Array_Maker()(1)(2);
  EXPECT_EQ(to_array(arr).size(), 2u);
  Value null;
  // Null is converted in place like any other value that is not an array, which the type check
  // below confirms.
  EXPECT_TRUE(to_array(null).empty());
  EXPECT_EQ(null.type(), array_type);
  EXPECT_TRUE(to_new_array(arr).empty());
}

TEST(Json_Assign, append_new_object_returns_the_last_element)
{
  Array arr{Value(1)};
  Object &o = append_new_object(arr);
  // Comparing addresses shows that the reference leads to the element inside arr and not to a
  // copy, so the insert below changes arr itself.
  EXPECT_EQ(&o, &arr.back().get_obj());
  insert(o)("k", "v");
  EXPECT_EQ(text(arr), R"([1,{"k":"v"}])");
}
