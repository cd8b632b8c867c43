// Walking the elements of one kind in an array, and the params of job alerts.

#include "json_spirit/filter.h"
#include "json_spirit/json_params_helper.h"
#include "json_spirit/json_spirit_reader.h"
#include "zolm/insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace json_spirit;

namespace
{
  Array parse_array(const std::string &text)
  {
    Value v;
    std::string error;
    EXPECT_TRUE(read(text, v, error)) << error;
    return v.type() == array_type ? v.get_array() : Array();
  }

  // The range is walked to be counted, so the result is the number of elements that passed the
  // filter, not the array's size.
  template <class Range>
  size_t count(const Range &range)
  {
    return static_cast<size_t>(std::distance(range.begin(), range.end()));
  }
}

TEST(Json_Filter, Each_Pair_Yields_Its_Kind_Only_In_Array_Order)
{
  const Array mixed = parse_array(R"([1, {"a": 1}, "text", {"b": 2}, null, [3], true, 2.5, null])");

  std::vector<std::string> keys;
  for (const Object &o : mixed | get_obj)
    keys.push_back(o.begin()->first);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), keys);

  // begin and end come from two separate ranges over the same array, so their iterators must be
  // comparable for the copy to stop.
  std::vector<std::string> texts(std::begin(mixed | get_str), std::end(mixed | get_str));
  EXPECT_EQ((std::vector<std::string>{"text"}), texts);

  std::vector<int> ints;
  // Only the top-level 1 is taken: true is a bool, 2.5 is a real, and the 3 sits inside a nested
  // array that is not entered.
  for (int i : mixed | get_int)
    ints.push_back(i);
  EXPECT_EQ((std::vector<int>{1}), ints);

  EXPECT_EQ(1u, count(mixed | get_array));
  EXPECT_EQ(1u, count(mixed | get_bool));
  EXPECT_EQ(1u, count(mixed | get_real));
  EXPECT_EQ(1u, count(mixed | get_uint64));
}

TEST(Json_Filter, Empty_Or_Kindless_Arrays_Give_Empty_Ranges)
{
  const Array empty;
  const Array nulls = parse_array("[null, null]");
  const Array strings = parse_array(R"(["x", "y"])");
  EXPECT_TRUE((empty | get_obj).empty());
  EXPECT_TRUE((nulls | get_obj).empty());
  EXPECT_TRUE((nulls | get_str).empty());
  EXPECT_TRUE((nulls | get_int).empty());
  EXPECT_TRUE((strings | get_obj).empty());
  EXPECT_TRUE((strings | get_int).empty());
}

TEST(Json_Filter, Objects_Are_Not_Copied_And_A_Mutable_Array_Gives_Mutable_Objects)
{
  Array rows = parse_array(R"([{"n": 1}, "skip", {"n": 2}])");
  for (Object &row : rows | get_obj)
    row["seen"] = true;
  EXPECT_TRUE(rows[0].get_obj().at("seen").get_bool());
  EXPECT_TRUE(rows[2].get_obj().at("seen").get_bool());

  const Array &view = rows;
  // The second object sits at index 2 because "skip" is passed over; equal addresses prove that
  // the range hands out the array's own object.
  EXPECT_EQ(&rows[2].get_obj(), &*std::next((view | get_obj).begin()));
}

TEST(Json_Filter, A_Range_Can_Be_Walked_Again_And_Fed_To_Algorithms)
{
  const Array ids = parse_array("[3, 1, \"x\", 3, 2]");
  // The "x" is skipped, which leaves 3, 1, 3, 2. Counting twice shows that walking the range does
  // not use it up.
  auto range = ids | get_int;
  EXPECT_EQ(4u, count(range));
  EXPECT_EQ(4u, count(range));
  std::set<int> unique;
  insert(unique, range);
  EXPECT_EQ((std::set<int>{1, 2, 3}), unique);
  EXPECT_EQ(3, *std::max_element(range.begin(), range.end()));
}

TEST(Json_Filter, Integer_Converters_Cut_To_Their_Width_Without_Throwing)
{
  Array numbers;
  // 2^64 - 1 has all bits set, so its low 32 bits read as int give -1; 4294967297 is 2^32 + 1 and
  // gives 1. Read as uint64_t, the -1 wraps to 2^64 - 1.
  numbers.push_back(Value(static_cast<uint64_t>(0xFFFFFFFFFFFFFFFFull)));
  numbers.push_back(Value(static_cast<int64_t>(4294967297ll)));
  numbers.push_back(Value(-1));

  std::vector<int> ints(std::begin(numbers | get_int), std::end(numbers | get_int));
  EXPECT_EQ((std::vector<int>{-1, 1, -1}), ints);
  std::vector<uint64_t> wide(std::begin(numbers | get_uint64), std::end(numbers | get_uint64));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, wide[0]);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, wide[2]);
}

TEST(Json_Params_Helper, Replaces_Whatever_The_Value_Held)
{
  Value params = parse_array(R"([{"old": 1}])");
  params_to_array(params, "vm-1");
  ASSERT_EQ(array_type, params.type());
  // The size is asserted first, so an empty array ends the test before an element past its end is
  // read.
  ASSERT_EQ(1u, params.get_array().size());
  EXPECT_EQ("vm-1", params.get_array()[0].get_str());

  Value object{Object{{"k", Value("v")}}};
  params_to_array(object, "name", "uuid");
  ASSERT_EQ(array_type, object.type());
  ASSERT_EQ(2u, object.get_array().size());
  EXPECT_EQ("name", object.get_array()[0].get_str());
  EXPECT_EQ("uuid", object.get_array()[1].get_str());
}
