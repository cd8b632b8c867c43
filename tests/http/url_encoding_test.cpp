/*
 * Pins down how text is percent-encoded and how query strings are put together, byte for byte. The
 * encoder tests run a table of text, flags and expected output through a helper that collects the
 * result in a string. The builder tests append pairs to a string through an output iterator, so a
 * query can be started fresh or continued. Both write straight to the iterator they are given and
 * add no terminator.
 */
#include "zolm/http_helpers.h"
#include "zolm/http_query_string_builder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace
{
// Drops the encoder's success flag, so a failure shows here only as empty output; the flag itself
// has its own test below.
std::string encode(const char *text, unsigned long flags)
{
  std::string out;
  http_encode_string_i(text, flags, std::back_inserter(out));
  return out;
}

typedef HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> Query_Builder;

struct Encoding_Case
{
  const char *text;
  unsigned long flags;
  const char *expected;
};

// Without HUT_FLAG_SLASH a slash stays, and without HUT_FLAG_UPPERCASE the hex digits are lower
// case. HUT_FLAG_SPACE writes a space as "+", so a real "+" becomes "%2b" to stay distinct, unless
// HUT_FLAG_KEEP_PLUS is set too. Bytes above 7f are escaped one by one: the two bytes c3 a9 give
// "%c3%a9".
const Encoding_Case ENCODING_CASES[] = {
  {"a b/c~\xc3\xa9", HUT_FLAG_SLASH | HUT_FLAG_SPACE, "a+b%2fc~%c3%a9"},
  {"a b/c~\xc3\xa9", HUT_FLAG_UPPERCASE, "a%20b/c~%C3%A9"},
  {"AZaz09-_.~", HUT_FLAG_SLASH, "AZaz09-_.~"},
  {"[ds1] vm/vm.vmx", HUT_FLAG_UPPERCASE, "%5Bds1%5D%20vm/vm.vmx"},
  {"a#b?c&d=e%f", HUT_FLAG_UPPERCASE, "a%23b%3Fc%26d%3De%25f"},
  {"../x", HUT_FLAG_UPPERCASE, "../x"},
  {"\r\n\t", HUT_FLAG_UPPERCASE, "%0D%0A%09"},
  {"\x7f\xff", 0, "%7f%ff"},
  {":()'*!", HUT_FLAG_JS_ENCODE_URI_COMPONENT, "%3A()'*!"},
  {"/:;,=?@&#$+", HUT_FLAG_JS_ENCODE_URI_COMPONENT, "%2F%3A%3B%2C%3D%3F%40%26%23%24%2B"},
  {"/:;,=?@&#$+ ", HUT_FLAG_JS_ENCODE_URI, "/:;,=?@&#$+%20"},
  {"urn:vmomi:Tag:1/2", HUT_FLAG_SLASH | HUT_FLAG_UPPERCASE | HUT_FLAG_KEEP_COLON, "urn:vmomi:Tag:1%2F2"},
  {"a+b", HUT_FLAG_SPACE, "a%2bb"},
  {"a+b", HUT_FLAG_SPACE | HUT_FLAG_KEEP_PLUS, "a+b"},
};
}

TEST(Url_Encoding, EncodesEachByteAsItsFlagsSay)
{
  for (const Encoding_Case &c : ENCODING_CASES)
    EXPECT_EQ(c.expected, encode(c.text, c.flags)) << "text: " << c.text << " flags: " << c.flags;
}

TEST(Url_Encoding, FlagCombinationsHaveTheirDocumentedValues)
{
  // 757 is 0x2F5 and 524028 is 0x7FEFC; renumbering a flag that belongs to either set changes the
  // sum and fails here.
  EXPECT_EQ(757u, static_cast<unsigned>(HUT_FLAG_JS_ENCODE_URI_COMPONENT));
  EXPECT_EQ(524028u, static_cast<unsigned>(HUT_FLAG_JS_ENCODE_URI));
}

TEST(Url_Encoding, NullOrEmptyTextWritesNothingAndFails)
{
  std::string out = "kept";
  // Null and empty text both return false, so false alone does not say which it was; text already
  // in the output stays.
  EXPECT_FALSE(http_encode_string_i(nullptr, 0, std::back_inserter(out)));
  EXPECT_FALSE(http_encode_string_i("", 0, std::back_inserter(out)));
  EXPECT_EQ("kept", out);
}

TEST(Url_Encoding, AnLvaluePointerIteratorAdvances)
{
  char buffer[32] = {0};
  char *out = buffer;
  ASSERT_TRUE(http_encode_string_i("a b", HUT_FLAG_UPPERCASE, out));
  // An iterator variable is advanced in place: "a%20b" is five characters, so the pointer ends
  // five further on and the caller can go on writing there. The terminator read below comes from
  // the zeroed buffer.
  EXPECT_EQ(buffer + 5, out);
  EXPECT_STREQ("a%20b", buffer);
}

TEST(Query_String_Builder, JoinsPairsAndSkipsEmptyKeys)
{
  std::string query;
  Query_Builder builder(std::back_inserter(query), false);
  // The calls chain. The empty key is skipped together with its separator, a null value writes the
  // bare key "b", and an empty value still writes the equals sign in "c=".
  builder("a", "1", true, true, nullptr)("", "x", true, true, nullptr)("b", nullptr, true, true, nullptr)(
      "c", "", true, true, nullptr);
  EXPECT_EQ("a=1&b&c=", query);
}

TEST(Query_String_Builder, NumericValueIsWrittenInDecimal)
{
  std::string query;
  // A number goes through a separate overload; 0 is written as a digit and is not taken for a
  // missing value.
  Query_Builder(std::back_inserter(query), false)("k", 0ul, true, nullptr);
  EXPECT_EQ("k=0", query);
  query.clear();
  // The largest 64-bit unsigned value, which a signed conversion would turn into -1.
  Query_Builder(std::back_inserter(query), false)("max", 18446744073709551615ul, true, nullptr);
  EXPECT_EQ("max=18446744073709551615", query);
}

TEST(Query_String_Builder, ContinuesAQueryThatAlreadyHasPairs)
{
  std::string query = "x=1";
  // The second constructor argument says whether pairs are already there; when true, the first new
  // pair starts with "&".
  Query_Builder(std::back_inserter(query), !query.empty())("uuid", "a b", true, true, nullptr);
  EXPECT_EQ("x=1&uuid=a+b", query);
}

TEST(Query_String_Builder, EncodesKeysPrefixesAndValuesOnlyWhenAsked)
{
  struct Case
  {
    const char *key;
    const char *value;
    bool encode_key;
    bool encode_val;
    const char *prefix;
    const char *expected;
  };
  // Escaping "&" and "=" keeps "ds&evil=1" one value and not two pairs. The prefix follows the
  // key's setting: "p/" becomes "p%2f" when the key is encoded and stays as it is otherwise.
  const Case cases[] = {
    {"dcPath", "Folder A/DC 1", true, true, nullptr, "dcPath=Folder+A%2fDC+1"},
    {"dsName", "ds&evil=1", true, true, nullptr, "dsName=ds%26evil%3d1"},
    {"~action", "list-tags-for-category", true, true, nullptr, "~action=list-tags-for-category"},
    {"k y", "v/w", false, false, nullptr, "k y=v/w"},
    {"name", "v", true, true, "p/", "p%2fname=v"},
    {"name", "v", false, true, "p/", "p/name=v"},
  };
  for (const Case &c : cases)
  {
    std::string query;
    Query_Builder(std::back_inserter(query), false)(c.key, c.value, c.encode_key, c.encode_val, c.prefix);
    EXPECT_EQ(c.expected, query) << c.key;
  }
}
