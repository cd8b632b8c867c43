/*
 * Checks the text helpers by their edge cases: printf-style formatting into strings and into fixed
 * buffers, integer parsing, time stamps, size formatting, joining, key tables and string
 * arguments. Fixed inputs with long lists of edge cases are kept as tables that feed parameterised
 * suites; the integer tables all pass through expect_natoi, which plants stale values first so
 * that an output left unset is noticed. The remaining cases are plain tests that build their own
 * data, so the tests need no particular order. Error cases matter as much as results, because the
 * helpers report failure in different ways: a negative count, errno, an empty text or a
 * terminating row.
 */
#include "zolm/join.h"
#include "zolm/key_value.h"
#include "zolm/natoi.h"
#include "zolm/pretty_formatter.h"
#include "zolm/snprintf_t.h"
#include "zolm/string_arg.h"
#include "zolm/string_sprintf.h"
#include "zolm/time_helper.h"
#include "runtime/posix_time_to_iso8601.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <forward_list>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

// ---- string_sprintf ----

namespace
{
  // glibc refuses a wide character that the C locale cannot encode: a
  // dependable formatting error.
  const wint_t unencodable = 0x20ac;
}

TEST(String_Sprintf, new_string)
{
  EXPECT_EQ(string_sprintf("%s-%d", "vm", 7), "vm-7");
  EXPECT_EQ(string_sprintf("%s", std::string(1000, 'x').c_str()), std::string(1000, 'x'));
}

TEST(String_Sprintf, append_keeps_the_front_and_grows)
{
  std::string text = "ab";
  std::string long_text(300, 'z');
  // The result is the length of the whole text, 2 + 300 = 302, and not the number of characters
  // added.
  EXPECT_EQ(string_sprintf_append(text, "%s", long_text.c_str()), 302);
  EXPECT_EQ(text, "ab" + long_text);
}

TEST(String_Sprintf, append_error_leaves_the_text_untouched)
{
  std::string text = "ab";
  // A failed append must keep the old text, whereas the replacing form in the next test clears it.
  EXPECT_LT(string_sprintf_append(text, "%lc", unencodable), 0);
  EXPECT_EQ(text, "ab");
}

TEST(String_Sprintf, replace_error_empties_the_target)
{
  std::string text = "previous";
  EXPECT_LT(string_sprintf(text, "%lc", unencodable), 0);
  EXPECT_TRUE(text.empty());
  // This form returns only the string, so a caller cannot tell a failed format from an empty
  // result.
  EXPECT_EQ(string_sprintf("%lc", unencodable), "");
}

TEST(String_Sprintf, empty_format_gives_empty_text)
{
  std::string text;
  EXPECT_EQ(string_sprintf(text, "%s", ""), 0);
  EXPECT_TRUE(text.empty());
  std::string replaced = "old";
  EXPECT_EQ(string_sprintf(replaced, "%s", ""), 0);
  EXPECT_TRUE(replaced.empty());
}

TEST(String_Sprintf, null_format_is_an_error)
{
  std::string text = "ab";
  // A null va_list is enough because nothing may be formatted without a format. It compiles only
  // where va_list is passed as a pointer, as on x86-64 Linux.
  EXPECT_LT(string_vsprintf(text, nullptr, nullptr, true), 0);
  EXPECT_EQ(text, "ab");
}

TEST(String_Sprintf, lengths_around_the_growth_step)
{
  // The lengths sit on both sides of 128 and 256, where the terminating null decides whether a
  // buffer suffices: 127 characters fill 128 bytes, 128 characters need 129.
  for (size_t n : {126u, 127u, 128u, 129u, 255u, 256u, 257u})
  {
    // The target starts with half the final length in another letter, so a leftover 'q' or a wrong
    // final size shows up in the comparison.
    std::string target(n / 2, 'q');
    std::string body(n, 'a');
    EXPECT_EQ(string_sprintf(target, "%s", body.c_str()), static_cast<int>(n));
    EXPECT_EQ(target, body);
    std::string appended = "x";
    // The leading "x" shifts the total by one: for n = 127 the appended text is 128 characters
    // long.
    EXPECT_EQ(string_sprintf_append(appended, "%s", body.c_str()), static_cast<int>(n + 1));
    EXPECT_EQ(appended, "x" + body);
  }
}

// ---- snprintf_t ----

TEST(Snprintf_T, largest_unsigned_fits_21_characters_inline)
{
  // The template argument counts the terminating null: 20 digits and the null make 21. The
  // expected digits assume a 64-bit unsigned long.
  snprintf_t<21> text("%lu", ULONG_MAX);
  EXPECT_EQ(text.length(), 20);
  EXPECT_STREQ(text.c_str(), "18446744073709551615");
  EXPECT_FALSE(text.on_heap());
}

TEST(Snprintf_T, long_text_moves_to_the_heap)
{
  std::string body(5000, 'p');
  snprintf_t<4096> text("%s", body.c_str());
  EXPECT_EQ(text.length(), 5000);
  EXPECT_TRUE(text.on_heap());
  // Capacity includes the terminating null, so 5000 characters give exactly 5001.
  EXPECT_EQ(text.capacity(), 5001u);
  EXPECT_EQ(std::string(text.c_str()), body);
}

namespace
{
  // vset takes a va_list, which a test body cannot make itself; this variadic wrapper supplies one
  // and closes it before returning.
  template <size_t N>
  int reformat(snprintf_t<N> &text, const char *format, ...)
  {
    va_list args;
    va_start(args, format);
    int result = text.vset(format, args);
    va_end(args);
    return result;
  }
}

TEST(Snprintf_T, vset_formats_again)
{
  // 13 characters do not fit in 8 bytes, so the object begins with a long text and the next call
  // has to replace it with a short one.
  snprintf_t<8> text("%s", "0123456789abc");
  EXPECT_STREQ(text.c_str(), "0123456789abc");
  EXPECT_EQ(reformat(text, "%d", 42), 2);
  EXPECT_STREQ(text.c_str(), "42");
  // After a failed format the text is empty; the earlier "42" must not survive.
  EXPECT_LT(reformat(text, "%lc", unencodable), 0);
  EXPECT_STREQ(text.c_str(), "");
}

// ---- natoi ----

namespace
{
  // One row of a parsing table. The value is held as long long so that the int, unsigned short and
  // long long suites can share the type.
  struct Natoi_Case
  {
    const char *text;
    long long value;
    // The errno expected after the call; 0 means that a successful parse has to clear it.
    int error;
    int end_offset;  // where the end position stops, from the start of the text
  };

  // Parses one row as T and checks the value, errno and the end position together.
  template <typename T>
  void expect_natoi(const Natoi_Case &c)
  {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // A deliberately bogus address: if natoi left the end position alone, the offset check, or the
    // null check for a null text, would fail.
    const char *end = reinterpret_cast<const char *>(1);
    // No row expects this number, so a match proves that natoi set errno itself, on success too.
    errno = 12345;
    // The null second argument gives no bound, so parsing runs until the terminating null or the
    // first character that does not fit.
    T value = natoi<T>(c.text, nullptr, &end);
    EXPECT_EQ(static_cast<long long>(value), c.value);
    EXPECT_EQ(errno, c.error);
    // An offset from a null text has no meaning; there the end position must be null as well.
    if (c.text != nullptr)
      EXPECT_EQ(end - c.text, c.end_offset);
    else
      EXPECT_EQ(end, nullptr);
  }
}

// The class adds no state. It gives the int table its own suite, since the target type is fixed in
// the test body and not in the row.
class Natoi_Int : public ::testing::TestWithParam<Natoi_Case>
{
};
TEST_P(Natoi_Int, parses) { expect_natoi<int>(GetParam()); }
// Overflow yields the largest value, even for negative input, and the end stops before the digit
// that did not fit: "2147483648" keeps 214748364 and stops at 9. A sign without digits is EINVAL
// with the end just after the sign. Leading white space is refused, unlike in strtol, while
// trailing text merely ends the number.
INSTANTIATE_TEST_SUITE_P(
    Table, Natoi_Int,
    ::testing::Values(Natoi_Case{"2147483647", 2147483647LL, 0, 10},
                      Natoi_Case{"-2147483648", -2147483648LL, 0, 11},
                      Natoi_Case{"2147483648", 2147483647LL, ERANGE, 9},
                      Natoi_Case{"-2147483649", 2147483647LL, ERANGE, 10},
                      Natoi_Case{"99999999999999999999", 2147483647LL, ERANGE, 9},
                      Natoi_Case{"+12abc", 12, 0, 3},
                      Natoi_Case{"-0", 0, 0, 2},
                      Natoi_Case{"007", 7, 0, 3},
                      Natoi_Case{"", 0, EINVAL, 0},
                      Natoi_Case{nullptr, 0, EINVAL, 0},
                      Natoi_Case{"-", 0, EINVAL, 1},
                      Natoi_Case{"+", 0, EINVAL, 1},
                      Natoi_Case{"+-1", 0, EINVAL, 1},
                      Natoi_Case{" 12", 0, EINVAL, 0},
                      Natoi_Case{"\t12", 0, EINVAL, 0},
                      Natoi_Case{"abc", 0, EINVAL, 0},
                      Natoi_Case{"0x10", 0, 0, 1},
                      Natoi_Case{"12 ", 12, 0, 2}));

class Natoi_Unsigned_Short : public ::testing::TestWithParam<Natoi_Case>
{
};
TEST_P(Natoi_Unsigned_Short, parses) { expect_natoi<unsigned short>(GetParam()); }
// For an unsigned type '-' is not a sign at all, so even "-0" fails at offset 0, though int
// accepts it. "65536" stops at 4 because 6553 still fits and the last 6 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, Natoi_Unsigned_Short,
    ::testing::Values(Natoi_Case{"65535", 65535, 0, 5},
                      Natoi_Case{"65536", 65535, ERANGE, 4},
                      Natoi_Case{"443", 443, 0, 3},
                      Natoi_Case{"-1", 0, EINVAL, 0},
                      Natoi_Case{"-0", 0, EINVAL, 0},
                      Natoi_Case{"+80", 80, 0, 3}));

class Natoi_Long_Long : public ::testing::TestWithParam<Natoi_Case>
{
};
TEST_P(Natoi_Long_Long, parses) { expect_natoi<long long>(GetParam()); }
// The smallest value has a magnitude one above LLONG_MAX, so it cannot be parsed as a positive
// number and negated afterwards. In the last row the end is 19: the sign and 18 digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Natoi_Long_Long,
    ::testing::Values(Natoi_Case{"9223372036854775807", LLONG_MAX, 0, 19},
                      Natoi_Case{"-9223372036854775808", LLONG_MIN, 0, 20},
                      Natoi_Case{"9223372036854775808", LLONG_MAX, ERANGE, 18},
                      Natoi_Case{"-9223372036854775809", LLONG_MAX, ERANGE, 19}));

TEST(Natoi, unsigned_types)
{
  errno = 0;
  EXPECT_EQ(natoi<unsigned long>("18446744073709551615"), ULONG_MAX);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(natoi<unsigned long>("18446744073709551616"), ULONG_MAX);
  EXPECT_EQ(errno, ERANGE);
  // errno still holds ERANGE from the call before, so the 0 expected next shows that success
  // clears it.
  EXPECT_EQ(natoi<unsigned int>("4294967295"), 4294967295u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(natoi<unsigned int>("-5"), 0u);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Natoi, mutable_text_and_bounded_end)
{
  char text[] = "1234";
  char *end = nullptr;
  // The bound is exclusive: '4' at offset 3 stays unread and the end position equals the bound. A
  // char text gives back a char end pointer, with no cast needed.
  EXPECT_EQ(natoi<int>(text, text + 3, &end), 123);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(end, text + 3);
}

// The second argument may be a length or an end pointer. A zero length is therefore written
// size_t(0), as a plain 0 would convert equally well to a null pointer.
TEST(Natoi, length_form_reads_only_the_given_characters)
{
  EXPECT_EQ(natoi<unsigned int>("1234", 2), 12u);
  EXPECT_EQ(errno, 0);
  // The length is only an upper limit; the terminating null ends the number after two characters.
  EXPECT_EQ(natoi<unsigned int>("12", 10), 12u);
  EXPECT_EQ(errno, 0);
  // An empty range has no digit, and a sign at the bound is not read past it.
  EXPECT_EQ(natoi<int>("-5", size_t(0)), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(natoi<int>("-5", 1), 0);
  EXPECT_EQ(errno, EINVAL);
  // A null text is an error even with a length that promises characters.
  EXPECT_EQ(natoi<unsigned int>(static_cast<const char *>(nullptr), 3), 0u);
  EXPECT_EQ(errno, EINVAL);
}

namespace
{
  // Text placed so that its last character is the last readable byte: the
  // page after it is inaccessible, so a read one past the end faults.
  class Text_At_Page_End
  {
  public:
    // The text must fit in one page. On failure begin() stays null, which the user has to check
    // first.
    explicit Text_At_Page_End(const std::string &text)
    {
      page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      void *map = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED)
        return;
      map_ = static_cast<char *>(map);
      ::mprotect(map_ + page_, page_, PROT_NONE);
      // With a page of 4096 bytes, "-12" starts at offset 4093 and ends at 4096. An empty text
      // starts on the barrier page itself, so reading even one character faults.
      begin_ = map_ + page_ - text.size();
      // The terminating null is left out on purpose, so the parser has only the end pointer to
      // stop it.
      std::memcpy(begin_, text.data(), text.size());
    }
    ~Text_At_Page_End()
    {
      if (map_ != nullptr)
        ::munmap(map_, 2 * page_);
    }
    const char *begin() const { return begin_; }
    // Meaningful only when the mapping succeeded, that is, when begin() is not null.
    const char *end() const { return map_ + page_; }

  private:
    size_t page_ = 0;
    char *map_ = nullptr;
    char *begin_ = nullptr;
  };
}

TEST(Natoi, never_reads_past_the_end_of_its_range)
{
  struct Case
  {
    const char *text;
    long long value;
    int error;
  } const cases[] = {
    {"", 0, EINVAL},
    {"-", 0, EINVAL},
    {"+", 0, EINVAL},
    {"7", 7, 0},
    {"-12", -12, 0},
    {"2147483648", 2147483647LL, ERANGE},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    Text_At_Page_End text(c.text);
    // ASSERT leaves the test here, because without a mapping the range below would be invalid.
    ASSERT_NE(nullptr, text.begin());
    errno = 12345;
    EXPECT_EQ(c.value, natoi<int>(text.begin(), text.end()));
    EXPECT_EQ(c.error, errno);
  }
}

// ---- time stamps ----

TEST(Time_Format, utc_and_local)
{
  // The format yields 8 + 1 + 6 = 15 characters, which with the null just fill the 16 bytes. The
  // extra parentheses keep the comma in the template arguments from splitting the macro argument.
  EXPECT_STREQ((POSIX_Time_Format<16, false>(0, "%Y%m%d_%H%M%S").c_str()), "19700101_000000");
  EXPECT_EQ((POSIX_Time_Format<16, false>(0, "%Y%m%d_%H%M%S").length()), 15u);

  // Local time depends on the zone of the machine, so the expected text is computed with the C
  // library instead of being written down.
  time_t const when = 1700000000;
  struct tm parts;
  localtime_r(&when, &parts);
  char expected[16];
  strftime(expected, sizeof expected, "%Y%m%d_%H%M%S", &parts);
  EXPECT_STREQ((POSIX_Time_Format<16, true>(when, "%Y%m%d_%H%M%S").c_str()), expected);
}

TEST(Time_Format, failures_give_empty_text)
{
  EXPECT_STREQ((POSIX_Time_Format<16, true>(0, nullptr).c_str()), "");
  // One character too many for the buffer.
  EXPECT_STREQ((POSIX_Time_Format<15, false>(0, "%Y%m%d_%H%M%S").c_str()), "");
  // An empty format gives the same empty text as a failure, so the caller cannot tell them apart.
  EXPECT_STREQ((POSIX_Time_Format<16, false>(0, "").c_str()), "");
}

TEST(Time_Format, iso8601_in_utc)
{
  // Date and time are separated by a space, not a 'T', and the result does not depend on the local
  // zone.
  EXPECT_STREQ(POSIX_Time_To_ISO8601(0).c_str(), "1970-01-01 00:00:00");
  EXPECT_STREQ(POSIX_Time_To_ISO8601(1700000000).c_str(), "2023-11-14 22:13:20");
}

// ---- sizes ----

struct Size_Case
{
  uint64_t bytes;
  Pretty_Formatter::Capacity_Base base;
  const char *text;
};

class Pretty_Size : public ::testing::TestWithParam<Size_Case>
{
};
TEST_P(Pretty_Size, formats)
{
  EXPECT_EQ(prettify_size(GetParam().bytes, GetParam().base), GetParam().text);
}
// Values below one step are printed without decimals. 1536 / 1024 gives 1.50, and UINT64_MAX, just
// under 16 EiB, rounds up to 16.00.
INSTANTIATE_TEST_SUITE_P(
    Table, Pretty_Size,
    ::testing::Values(Size_Case{0, Pretty_Formatter::BASE_BINARY, "0 B"},
                      Size_Case{1023, Pretty_Formatter::BASE_BINARY, "1023 B"},
                      Size_Case{1536, Pretty_Formatter::BASE_BINARY, "1.50 KiB"},
                      Size_Case{1ULL << 30, Pretty_Formatter::BASE_BINARY, "1.00 GiB"},
                      Size_Case{UINT64_MAX, Pretty_Formatter::BASE_BINARY, "16.00 EiB"},
                      Size_Case{999, Pretty_Formatter::BASE_DECIMAL, "999 B"},
                      Size_Case{1500, Pretty_Formatter::BASE_DECIMAL, "1.50 kB"},
                      Size_Case{2500000000ULL, Pretty_Formatter::BASE_DECIMAL, "2.50 GB"}));

// ---- join ----

TEST(Join, separates_items)
{
  // A forward_list has no size() and no way back, so join must place separators in a single
  // forward pass.
  std::forward_list<std::string> names = {"a", "b", "c"};
  std::ostringstream os;
  std::join(names, os, ',');
  EXPECT_EQ(os.str(), "a,b,c");

  std::ostringstream none;
  std::join(std::forward_list<std::string>(), none, ',');
  EXPECT_EQ(none.str(), "");

  std::vector<int> numbers = {1, 2, 3};
  std::ostringstream part;
  // The iterator form joins part of a container, here without the first number, and the separator
  // may be a string.
  std::join(numbers.begin() + 1, numbers.end(), part, " - ");
  EXPECT_EQ(part.str(), "2 - 3");
}

TEST(Join, transform_skips_null_results)
{
  std::vector<std::string> files = {"base.vmdk", "delta-1.vmdk", "delta-2.vmdk"};
  // 7 and -1 name no file and give null; 0, 2 and 1 remain, in that order and with no doubled
  // separator.
  std::vector<int> chain = {0, 7, 2, -1, 1};
  // Returns a pointer into files rather than a copy, so files has to outlive the join.
  auto name_of = [&files](int i) -> const std::string * {
    return i >= 0 && static_cast<size_t>(i) < files.size() ? &files[i] : nullptr;
  };
  std::ostringstream os;
  std::join_transform_optional(chain, os, " <- ", name_of);
  EXPECT_EQ(os.str(), "base.vmdk <- delta-2.vmdk <- delta-1.vmdk");

  // Index 9 is skipped at the front: a separator depends on an item having been written, not on
  // the position in the range.
  std::vector<int> leading_null = {9, 1};
  std::ostringstream second;
  std::join_transform_optional(leading_null.begin(), leading_null.end(), second, ", ", name_of);
  EXPECT_EQ(second.str(), "delta-1.vmdk");
}

// ---- key/value tables ----

namespace
{
  enum Color
  {
    COLOR_UNKNOWN = 0,
    COLOR_RED = 1,
    COLOR_GREEN = 2,
  };

  // The row with the null key ends the table, and a failed lookup returns it, so its value serves
  // as the default.
  const Key2_Value_T<Color> color_table[] = {
      ZOLM_KEY_VALUE("red", COLOR_RED),
      ZOLM_KEY_VALUE("green", COLOR_GREEN),
      {nullptr, 0, COLOR_UNKNOWN},
  };

  const Key2_Value_T<Color> empty_table[] = {{nullptr, 0, COLOR_UNKNOWN}};
}

struct Key_Case
{
  const char *key;
  // Compared only when the key is expected to be found.
  int value;
  const char *found_key;  // null: the terminating row
};

class Key_Value_By_Key : public ::testing::TestWithParam<Key_Case>
{
};
TEST_P(Key_Value_By_Key, looks_up)
{
  const Key_Case &c = GetParam();
  const Key2_Value_T<Color> *row = get_key_value_entry(color_table, c.key);
  if (c.found_key == nullptr)
  {
    // Compares addresses: a miss must return this table's own last row, not just some row with a
    // null key.
    EXPECT_EQ(row, &color_table[2]);
    EXPECT_EQ(row->key, nullptr);
  }
  else
  {
    EXPECT_STREQ(row->key, c.found_key);
    EXPECT_EQ(row->value, c.value);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Key_Value_By_Key,
                         ::testing::Values(Key_Case{"red", COLOR_RED, "red"},
                                           Key_Case{"green", COLOR_GREEN, "green"},
                                           Key_Case{"Red", 0, nullptr},
                                           Key_Case{"", 0, nullptr},
                                           Key_Case{nullptr, 0, nullptr}));

TEST(Key_Value, by_value_and_lengths)
{
  EXPECT_STREQ(get_key_value_entry(color_table, 2)->key, "green");
  EXPECT_STREQ(get_key_value_entry(color_table, COLOR_RED)->key, "red");
  // COLOR_UNKNOWN stands only in the terminating row, so looking up 0 ends there just as the
  // unknown 99 does.
  EXPECT_EQ(get_key_value_entry(color_table, 0)->key, nullptr);
  EXPECT_EQ(get_key_value_entry(color_table, 99)->key, nullptr);
  EXPECT_EQ(get_key_value_entry(empty_table, "red"), &empty_table[0]);
  // The stored length leaves out the terminating null: "green" counts 5.
  EXPECT_EQ(color_table[1].len, 5u);
}

// ---- string arguments ----

namespace
{
  // Taking String_Arg by value makes each call below test the implicit conversion. empty() is
  // asked first, so a null text never reaches the std::string constructor.
  std::string echo(String_Arg arg) { return arg.empty() ? std::string("<empty>") : arg.c_str(); }
}

TEST(String_Arg, takes_c_strings_and_strings)
{
  std::string owned = "vm-1";
  EXPECT_EQ(echo(owned), "vm-1");
  EXPECT_EQ(echo("host"), "host");
  EXPECT_EQ(echo(""), "<empty>");
  EXPECT_EQ(echo(static_cast<const char *>(nullptr)), "<empty>");
  String_Arg arg(owned);
  // Equal addresses show that the argument refers to the string without copying it, so the string
  // must outlive the argument.
  EXPECT_EQ(arg.c_str(), owned.c_str());
}
