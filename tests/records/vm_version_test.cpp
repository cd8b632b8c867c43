/*
 * Tests reading a version from text or from the VDDK_VERSION environment variable, and comparing
 * and printing versions. The parse tests run in a fixture that puts the variable back and captures
 * the log, because a refused text must both leave the object alone and log the reason. They start
 * from version 9.9, which no input contains, so a leftover or overwritten number is easy to tell.
 * Comparison looks at major and minor numbers and leaves the build out.
 */
#include "vmware/common/defs.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
// Keeps VDDK_VERSION as it was before the test.
class VM_Version_Parse : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The text is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    const char *value = std::getenv("VDDK_VERSION");
    had_value_ = value != nullptr;
    if (had_value_)
      saved_ = value;
  }

  // A variable that was absent is removed again and not set to "", since the two are different
  // states of the environment.
  void TearDown() override
  {
    if (had_value_)
      setenv("VDDK_VERSION", saved_.c_str(), 1);
    else
      unsetenv("VDDK_VERSION");
  }

  // Each test gets a new fixture object and so its own capture; loops within a test clear it
  // between rows.
  Log_Capture log_;

private:
  bool had_value_ = false;
  std::string saved_;
};

// The constructor used here takes just the two numbers, so the build text is set afterwards.
VM_Version with_build(unsigned int major_number, unsigned int minor_number, const char *build)
{
  VM_Version v(major_number, minor_number);
  v.build_ = build;
  return v;
}
}

TEST_F(VM_Version_Parse, reads_major_and_minor_from_the_start)
{
  struct Case
  {
    const char *text;
    unsigned int major_number, minor_number;
  };
  // Reading stops after the second number, so "6.5.0-12345" gives 6 and 5. Leading zeros do not
  // mean octal: "007.08" is 7 and 8. A number too large for an int is held at 2147483647, and the
  // parse still succeeds.
  const Case cases[] = {{"6.7", 6, 7},
                        {"7.0.3", 7, 0},
                        {"6.5.0-12345", 6, 5},
                        {"8.0", 8, 0},
                        {"6.10", 6, 10},
                        {"007.08", 7, 8},
                        {"6.7 build", 6, 7},
                        {"99999999999.1", 2147483647, 1},
                        {"1.99999999999", 1, 2147483647}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    // parse replaces major and minor but must not touch the build.
    VM_Version v = with_build(9, 9, "kept");
    EXPECT_TRUE(v.parse(c.text));
    EXPECT_EQ(v.major_, c.major_number);
    EXPECT_EQ(v.minor_, c.minor_number);
    EXPECT_EQ(v.build_, "kept");
  }
  EXPECT_FALSE(log_.contains(LM_ERROR, "Failed"));
}

TEST_F(VM_Version_Parse, malformed_text_fails_and_changes_nothing)
{
  // A valid text has a digit as its very first character, then a dot with digits on both sides.
  // Leading spaces and signs are refused, although the usual C number functions would accept them.
  const char *cases[] = {"7", "7.x", "", ".5", "6.", "a6.7", " 6.7", "-6.7", "+6.7", "6,7", "x.y.z"};
  for (const char *text : cases)
  {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    log_.clear();
    VM_Version v = with_build(9, 9, "kept");
    EXPECT_FALSE(v.parse(text));
    // Equality ignores the build, so the build needs its own check below.
    EXPECT_EQ(v, VM_Version(9, 9));
    EXPECT_EQ(v.major_, 9u);
    EXPECT_EQ(v.minor_, 9u);
    EXPECT_EQ(v.build_, "kept");
    // The newline after the text shows that the message ends there.
    EXPECT_TRUE(log_.contains(LM_ERROR, std::string("Failed to parse version string: ") + text + "\n"))
      << log_.dump();
  }
}

TEST_F(VM_Version_Parse, very_long_text_fails_cleanly)
{
  VM_Version v(9, 9);
  // 200000 digits without a dot: the length must lead to an ordinary failure, not to an exception
  // or a crash.
  EXPECT_FALSE(v.parse(std::string(200000, '1').c_str()));
  EXPECT_EQ(v, VM_Version(9, 9));
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to parse version string: 111"));

  // A version followed by a long tail is still a version.
  EXPECT_TRUE(v.parse(("6.7" + std::string(200000, 'x')).c_str()));
  // The object still held 9.9 after the failure above, so 6.7 can come from the second call alone.
  EXPECT_EQ(v, VDDK_67);
}

TEST_F(VM_Version_Parse, null_text_reads_vddk_version)
{
  setenv("VDDK_VERSION", "8.0", 1);
  VM_Version v(9, 9);
  EXPECT_TRUE(v.parse(nullptr));
  EXPECT_EQ(v, VDDK_80);

  // Changing the variable between two calls shows that it is read on each call and not remembered
  // from the first.
  setenv("VDDK_VERSION", "6.5.1", 1);
  EXPECT_TRUE(v.parse(nullptr));
  EXPECT_EQ(v, VDDK_65);
}

TEST_F(VM_Version_Parse, null_text_without_vddk_version_fails)
{
  // An empty variable counts as a missing one and logs the same message.
  for (bool set_empty : {false, true})
  {
    SCOPED_TRACE(set_empty ? "set to nothing" : "unset");
    log_.clear();
    if (set_empty)
      setenv("VDDK_VERSION", "", 1);
    else
      unsetenv("VDDK_VERSION");
    VM_Version v(9, 9);
    EXPECT_FALSE(v.parse(nullptr));
    EXPECT_EQ(v, VM_Version(9, 9));
    EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to get environment variable 'VDDK_VERSION'\n"))
      << log_.dump();
    // The failure comes before any parsing, so just one of the two messages may appear.
    EXPECT_FALSE(log_.contains("Failed to parse version string"));
  }
}

TEST_F(VM_Version_Parse, malformed_vddk_version_names_the_text)
{
  setenv("VDDK_VERSION", "eight", 1);
  VM_Version v(9, 9);
  EXPECT_FALSE(v.parse(nullptr));
  // The message quotes what the variable held, as the argument itself was null.
  EXPECT_TRUE(log_.contains(LM_ERROR, "Failed to parse version string: eight\n")) << log_.dump();
}

TEST(VM_Version_Compare, orders_by_major_then_minor_as_numbers)
{
  struct Case
  {
    VM_Version a, b;
    int order; // -1: a < b, 0: a == b, 1: a > b
  };
  // 6.10 is above 6.9 because 10 and 9 are compared as numbers; as text the order would be
  // reversed. 4000000000 must be compared unsigned: in a signed 32-bit int it would turn into
  // -294967296 and sort below 1. Versions that differ in build alone are equal.
  const Case cases[] = {{VM_Version(6, 10), VM_Version(6, 9), 1},
                        {VM_Version(6, 7), VM_Version(7, 0), -1},
                        {VM_Version(7, 0), VM_Version(6, 99), 1},
                        {VM_Version(7, 0), VM_Version(7, 0), 0},
                        {with_build(7, 0, "123"), with_build(7, 0, "456"), 0},
                        {with_build(6, 7, "17700523"), VDDK_67, 0},
                        {VDDK_65, VC_65, 0},
                        {VDDK_70, VC_70, 0},
                        {VDDK_FREE, VDDK_60, -1},
                        {VM_Version(4000000000u, 0), VM_Version(1, 0), 1},
                        {VM_Version(1, 4000000000u), VM_Version(1, 5), 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
    // One order value yields the expected result of all six operators, so they cannot disagree
    // with one another.
    EXPECT_EQ(c.a < c.b, c.order < 0);
    EXPECT_EQ(c.a > c.b, c.order > 0);
    EXPECT_EQ(c.a <= c.b, c.order <= 0);
    EXPECT_EQ(c.a >= c.b, c.order >= 0);
    EXPECT_EQ(c.a == c.b, c.order == 0);
    EXPECT_EQ(c.a != c.b, c.order != 0);
    // The same answers with the sides swapped.
    EXPECT_EQ(c.b > c.a, c.order < 0);
    EXPECT_EQ(c.b == c.a, c.order == 0);
  }
}

TEST(VM_Version_Constants, named_versions)
{
  struct Case
  {
    const char *name;
    const VM_Version &version;
    const char *text;
  };
  const Case cases[] = {{"VDDK_60", VDDK_60, "6.0"}, {"VDDK_65", VDDK_65, "6.5"},
                        {"VDDK_67", VDDK_67, "6.7"}, {"VDDK_70", VDDK_70, "7.0"},
                        {"VDDK_80", VDDK_80, "8.0"}, {"VC_65", VC_65, "6.5"},
                        {"VC_70", VC_70, "7.0"},     {"VDDK_FREE", VDDK_FREE, "0.0"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.version.to_string(), c.text);
    EXPECT_TRUE(c.version.build_.empty());
  }
  // This build is a number, while the build_ member of a version is text.
  EXPECT_EQ(VC70_U2_BUILD, 17694817u);
  EXPECT_EQ(VM_Version().to_string(), "0.0");
  // The minor number is printed in full: 6.10 does not shrink to 6.1.
  EXPECT_EQ(VM_Version(6, 10).to_string(), "6.10");
}
