/*
 * Tests JSON text in both directions: reading it into a Value, building a Value from parser
 * events, and writing a Value back as text. The reading tests go from text through read to a
 * Value, and round_trip adds write_string so that the result can be read again and compared.
 * Failed reads and writes must leave their destination as it was, which is checked by filling it
 * beforehand. The last tests cover the writer's limits and a yajl generator that the caller has
 * opened.
 */
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_builder.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"
#include "json_spirit/json_spirit_writer.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

using namespace json_spirit;

namespace
{
  std::string round_trip(const std::string &text)
  {
    Value v;
    std::string error;
    EXPECT_TRUE(read(text, v, error)) << error;
    return write_string(v);
  }

  // deep_text(3, '[', ']') gives "[[[]]]", so depth counts the innermost empty pair too.
  std::string deep_text(size_t depth, char open, char close)
  {
    return std::string(depth, open) + std::string(depth, close);
  }
}

TEST(Json_Read, round_trips)
{
  const char *const texts[] = {
    "{}",
    "[]",
    "null",
    "true",
    "0",
    "-12",
    "\"\"",
    R"("caf\u00e9 \"q\" \\ \n")",
    R"({"a":[1,2.5,"x",null,false,{"b":{}}],"c":-9223372036854775808})",
    "9223372036854775807",
    "18446744073709551615",
    "0.1",
    "1e+300",
    "[1.0,-0.5]",
  };
  for (const char *text : texts)
  {
    SCOPED_TRACE(text);
    std::string const written = round_trip(text);
    Value first, second;
    ASSERT_TRUE(read(text, first));
    ASSERT_TRUE(read(written, second));
    EXPECT_EQ(first, second);
  }
  EXPECT_EQ(round_trip(R"({ "b" : 1 , "a" : [ true ] })"), R"({"a":[true],"b":1})");
  EXPECT_EQ(round_trip("0.1"), "0.1");
  // Without the ".0" the number would read back as an integer, and an integer and a real are not
  // equal as Values.
  EXPECT_EQ(round_trip("2.0"), "2.0");
  EXPECT_EQ(round_trip("\"caf\\u00e9\""), "\"caf\xc3\xa9\"");
}

TEST(Json_Read, numbers_keep_their_kind_and_range)
{
  struct Case
  {
    const char *text;
    Value_type type;
    bool is_uint64;
  };
  // One above the largest int64, 9223372036854775808, still fits as an unsigned integer; one above
  // the largest uint64 turns into a real, as does one below the smallest int64. 1e-400 is too
  // small for a double but is still accepted as a real.
  const Case cases[] = {
    {"42", int_type, false},
    {"-9223372036854775808", int_type, false},
    {"9223372036854775808", int_type, true},
    {"18446744073709551615", int_type, true},
    {"18446744073709551616", real_type, false},
    {"-9223372036854775809", real_type, false},
    {"1.5", real_type, false},
    {"1e2", real_type, false},
    {"1e-400", real_type, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    Value v;
    ASSERT_TRUE(read(c.text, v));
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(v.is_uint64(), c.is_uint64);
  }
  Value v;
  ASSERT_TRUE(read("18446744073709551615", v));
  EXPECT_EQ(v.get_uint64(), UINT64_MAX);
  ASSERT_TRUE(read("18446744073709551616", v));
  EXPECT_DOUBLE_EQ(v.get_real(), 18446744073709551616.0);
}

TEST(Json_Read, malformed_text_gives_a_clear_error_and_keeps_the_destination)
{
  struct Case
  {
    std::string text;
    const char *message_part;
  };
  // The length 11 is needed because a plain C string would end at the zero byte inside the text.
  // In the last row the object adds one level to the max_nesting_depth arrays, so it is over the
  // limit by one.
  const Case cases[] = {
    {"", "Invalid JSON text"},
    {"   ", "Invalid JSON text"},
    {"{", "Invalid JSON text"},
    {"{\"a\":}", "Invalid JSON text"},
    {"[1,]", "Invalid JSON text"},
    {"{'a':1}", "Invalid JSON text"},
    {"{\"a\":1} x", "Invalid JSON text"},
    {"{\"a\":1}{}", "Invalid JSON text"},
    {"tru", "Invalid JSON text"},
    {"nan", "Invalid JSON text"},
    {"01", "Invalid JSON text"},
    {"\"\xff\xfe\"", "Invalid JSON text"},
    {std::string("{\"a\":\"x\0y\"}", 11), "Invalid JSON text"},
    {"1e400", "out of range"},
    {"-1e400", "out of range"},
    {deep_text(max_nesting_depth + 1, '[', ']'), "deeper than 100 levels"},
    {"{\"a\":" + deep_text(max_nesting_depth, '[', ']') + "}", "deeper than 100 levels"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text.substr(0, 40));
    Value v("untouched");
    std::string error;
    EXPECT_FALSE(read(c.text, v, error));
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    EXPECT_EQ(v, Value("untouched"));
    EXPECT_THROW(read_or_throw(c.text, v), std::runtime_error);
  }
}

TEST(Json_Read, error_does_not_quote_the_text)
{
  Value v;
  std::string error;
  // The comma after the password makes the text fail only once the secret has been scanned, so the
  // message could have quoted it.
  EXPECT_FALSE(read(R"({"password":"hunter2",})", v, error));
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_NE(error.find("at byte"), std::string::npos) << error;
}

TEST(Json_Read, nesting_up_to_the_limit_is_read_and_written_back)
{
  std::string const text = deep_text(max_nesting_depth, '[', ']');
  Value v;
  ASSERT_TRUE(read(text, v));
  EXPECT_EQ(write_string(v), text);
}

TEST(Json_Read, repeated_key_keeps_the_last_value)
{
  Value v;
  ASSERT_TRUE(read(R"({"a":1,"a":2})", v));
  EXPECT_EQ(v.get_obj().at("a").get_int(), 2);
  EXPECT_EQ(v.get_obj().size(), 1u);
}

TEST(Json_Read, other_forms)
{
  Value v;
  std::istringstream in(R"({"k":[1]})");
  ASSERT_TRUE(read(in, v));
  EXPECT_EQ(v.get_obj().at("k").get_array().size(), 1u);
  ASSERT_TRUE(read_string("[true]", v));
  EXPECT_TRUE(v.get_array().at(0).get_bool());
  EXPECT_FALSE(read(nullptr, 0, v));
}

TEST(Json_Builder, reports_depth_and_key)
{
  // map_key and number take a pointer and a length, 5 for "outer" and 1 for "7". Two levels are
  // open once the array starts inside the map, and complete() is true after both are closed again.
  Value_Builder b;
  EXPECT_TRUE(b.start_map());
  EXPECT_TRUE(b.map_key("outer", 5));
  EXPECT_EQ(b.key(), "outer");
  EXPECT_TRUE(b.start_array());
  EXPECT_EQ(b.levels(), 2u);
  EXPECT_TRUE(b.number("7", 1));
  EXPECT_TRUE(b.end_array());
  EXPECT_TRUE(b.end_map());
  EXPECT_TRUE(b.complete());
  EXPECT_EQ(write_string(b.value()), R"({"outer":[7]})");
  // Events out of order are refused, not trusted.
  Value_Builder bad;
  EXPECT_FALSE(bad.end_map());
  EXPECT_FALSE(bad.error().empty());
  Value_Builder key_outside;
  EXPECT_FALSE(key_outside.map_key("k", 1));
}

// ---- writing ----

TEST(Json_Write, special_values)
{
  // JSON has no infinity or NaN, so both become null and cannot be told apart when read back.
  Array arr;
  arr.push_back(std::numeric_limits<double>::infinity());
  arr.push_back(std::numeric_limits<double>::quiet_NaN());
  arr.push_back(1e300);
  arr.push_back(static_cast<unsigned long>(UINT64_MAX));
  arr.push_back(static_cast<long>(INT64_MIN));
  arr.push_back("a/b\t\"\x01");
  EXPECT_EQ(write_string(Value(arr)),
            R"([null,null,1e+300,18446744073709551615,-9223372036854775808,"a/b\t\"\u0001"])");
}

TEST(Json_Write, pretty_form_reads_back)
{
  Value v;
  ASSERT_TRUE(read(R"({"a":[1,{"b":null}],"c":"d"})", v));
  std::string const pretty = write_formatted(v);
  EXPECT_NE(pretty.find('\n'), std::string::npos);
  Value back;
  ASSERT_TRUE(read(pretty, back));
  EXPECT_EQ(back, v);
}

TEST(Json_Write, unwritable_values_fail_cleanly)
{
  // The capture has to exist before the failing writes, whose log line is checked below.
  Log_Capture log;
  Value deep;
  Value *inner = &deep;
  // Each pass wraps the innermost value in one more array and moves inner down to it, ending with
  // YAJL_MAX_DEPTH arrays around a null.
  for (size_t i = 0; i < YAJL_MAX_DEPTH; ++i)
  {
    *inner = Array{Value()};
    inner = &inner->get_array()[0];
  }
  std::string out = "kept";
  EXPECT_FALSE(write(deep, out));
  EXPECT_EQ(out, "kept");
  // write_string has no separate error result, so a failure shows as an empty string.
  EXPECT_EQ(write_string(deep), "");
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write JSON text"));
  EXPECT_NE(std::string(JSON_Dump(deep).c_str()).find("not printable"), std::string::npos);

  // Not UTF-8: refused for a peer, shown as it is in a log line.
  Value bad("\xff");
  EXPECT_FALSE(write(bad, out));
  EXPECT_EQ(JSON_Dump(bad).str(), "\"\xff\"");
}

TEST(Json_Write, yajl_gen_value_writes_into_an_open_generator)
{
  yajl_gen gen = yajl_gen_alloc(nullptr);
  ASSERT_NE(gen, nullptr);
  Object options;
  options["pass"] = Secure_String("pw");
  options["n"] = 1;
  ASSERT_EQ(yajl_gen_map_open(gen), yajl_gen_status_ok);
  const unsigned char key[] = "options";
  // 7 is the length of "options" without the terminating zero.
  ASSERT_EQ(yajl_gen_string(gen, key, 7), yajl_gen_status_ok);
  EXPECT_EQ(yajl_gen_value(gen, Value(options)), yajl_gen_status_ok);
  ASSERT_EQ(yajl_gen_map_close(gen), yajl_gen_status_ok);
  const unsigned char *buf = nullptr;
  size_t len = 0;
  // The buffer belongs to the generator, so its text has to be copied before yajl_gen_free.
  yajl_gen_get_buf(gen, &buf, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), len), R"({"options":{"n":1,"pass":"pw"}})");
  // A finished document takes no second value.
  EXPECT_EQ(yajl_gen_value(gen, Value(1)), yajl_gen_generation_complete);
  yajl_gen_free(gen);
  EXPECT_EQ(yajl_gen_value(nullptr, Value(1)), yajl_gen_no_buf);
}
