/*
 * Exercises the ZOLM_RETURN_* checks, the rendering of their operands and the stack trace that
 * ends their log line. Small functions hold one check each and, where the location is compared,
 * first store that check's line in check_line. A table calls them through lambdas under a
 * Log_Capture and compares the logged text with location() plus the expected message. check_line,
 * calls and evaluations are globals shared between tests, so location() must be read after the
 * failing call and the counters are reset before use. The last tests recurse deeply to show that
 * the trace stays within its limits.
 */
#include "zolm/check_macros.h"
#include "zolm/stack_trace.h"
#include "zolm/to_string.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <functional>
#include <vector>

namespace
{
  // Each function fails exactly one check; the line of the check is
  // remembered so the logged location can be compared.
  int check_line = 0;

  int null_pointer(const int *req)
  {
    // __LINE__ + 1 names the line right after this one, so the check must follow directly. Even a
    // comment put between the two would make the expected location wrong, here and in the
    // functions below.
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NULL(req, -1);
    return 0;
  }

  bool null_or_empty_text(const char *path)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(path, false);
    return true;
  }

  bool null_or_empty_string(const std::string &uuid)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(uuid, false);
    return true;
  }

  struct Login
  {
    std::string host;
  };

  bool empty_member(const Login &login_info_)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_EMPTY(login_info_.host, false);
    return true;
  }

  bool must_be_false(bool already_running)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_TRUE(already_running, false);
    return true;
  }

  bool must_be_true(bool inited_)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
    return true;
  }

  int positive_index(int index)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_LE(index, 0, -1);
    return 0;
  }

  // Fails only when the size is below the index, so an index equal to the size passes: with two
  // elements, 2 passes and 5 fails.
  bool index_in_list(const std::vector<int> &progress_, unsigned long index)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_LT(progress_.size(), index, false);
    return true;
  }

  bool enough_threads(int n_worker_threads)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_LT(n_worker_threads, 1, false);
    return true;
  }

  // The failure value is {1, 2}. Its comma is not inside parentheses, so the preprocessor splits
  // the value into two macro arguments, and the macro has to join them again for this to compile.
  std::vector<int> empty_on_failure(const std::shared_ptr<int> &params)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NULL(params, std::vector<int>{1, 2});
    return {*params};
  }

  struct Moref
  {
    std::string type;
  };

  // The checked expression is a std::string, not a pointer, and an empty one counts as null. moref
  // itself is dereferenced without a check, so callers must pass a valid object.
  bool empty_text_is_null(const Moref *moref)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NULL(moref->type, false);
    return true;
  }

  // Goes up only when void_function gets past its check, which shows whether the form without a
  // return value really left early.
  int calls = 0;
  void void_function(const std::unique_ptr<int> &opt)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_IF_NULL(opt);
    ++calls;
  }

  // The text of the expression holds a percent sign, which has to reach the log as it is and not
  // be taken for a format directive. For n = 3 the left side is logged as "n % 2(1)".
  bool remainder_in_expression(int n)
  {
    check_line = __LINE__ + 1;
    ZOLM_RETURN_VAL_IF_NE(n % 2, 0, false);
    return true;
  }

  // Counts how often the operand is evaluated. A check needs the value twice, to compare and to
  // print, but must run the expression once.
  int evaluations = 0;
  int counted(int v)
  {
    ++evaluations;
    return v;
  }

  bool evaluated_once(int v)
  {
    ZOLM_RETURN_VAL_IF_GT(counted(v), 10, false);
    return true;
  }

  // Uses check_line as it stands at the time of the call, so a call made before the check has run
  // gives the location of an earlier one.
  std::string location()
  {
    return std::string("Unexpected error in ") + __FILE__ + ":" + std::to_string(check_line) + ", ";
  }

  // The one line logged by a failed check, without its stack trace.
  std::string head_of_single_line(const Log_Capture &capture)
  {
    // Problems are returned as text instead of asserted, so the caller's EXPECT_EQ prints the
    // wrong count or priority next to the expected message.
    std::vector<Log_Capture::Line> lines = capture.lines();
    if (lines.size() != 1)
      return "lines: " + std::to_string(lines.size());
    if (lines[0].priority != LM_EMERGENCY)
      return "priority: " + std::to_string(lines[0].priority);
    const std::string &text = lines[0].text;
    // The message ends at the first colon followed by a newline. The colon between file and line
    // number is followed by a digit, so it does not cut the text too early.
    size_t colon_nl = text.find(":\n");
    return colon_nl == std::string::npos ? text : text.substr(0, colon_nl + 2);
  }
}

struct Check_Case
{
  const char *name;
  std::function<bool()> fails;  // runs the check, true when it returned failure
  const char *message;          // what follows "Unexpected error in FILE:LINE, "
};

class Check_Macros : public ::testing::TestWithParam<Check_Case>
{
};

TEST_P(Check_Macros, logs_one_emergency_line_and_returns_failure)
{
  const Check_Case &c = GetParam();
  // The capture has to exist before the check runs, or the line would not be recorded.
  Log_Capture capture;
  ASSERT_TRUE(c.fails());
  EXPECT_EQ(head_of_single_line(capture), location() + c.message);
}

// An operand is followed by its value in parentheses unless its text already is that value:
// index(-1) <= 0 shows the value on the left only, progress_.size()(2) < index(5) on both sides.
INSTANTIATE_TEST_SUITE_P(
    Forms, Check_Macros,
    ::testing::Values(
        Check_Case{"null", [] { return null_pointer(nullptr) == -1; }, "req is NULL:\n"},
        Check_Case{"null_text", [] { return !null_or_empty_text(nullptr); }, "path is NULL or \"\":\n"},
        Check_Case{"empty_text", [] { return !null_or_empty_text(""); }, "path is NULL or \"\":\n"},
        Check_Case{"empty_string", [] { return !null_or_empty_string(""); }, "uuid is NULL or \"\":\n"},
        Check_Case{"empty", [] { return !empty_member(Login()); }, "login_info_.host is empty:\n"},
        Check_Case{"true", [] { return !must_be_false(true); }, "already_running is true:\n"},
        Check_Case{"false", [] { return !must_be_true(false); }, "inited_ is false:\n"},
        Check_Case{"literal_side", [] { return positive_index(-1) == -1; }, "index(-1) <= 0:\n"},
        Check_Case{"both_sides", [] { return !index_in_list({1, 2}, 5); }, "progress_.size()(2) < index(5):\n"},
        Check_Case{"threads", [] { return !enough_threads(0); }, "n_worker_threads(0) < 1:\n"},
        Check_Case{"percent_in_expression", [] { return !remainder_in_expression(3); }, "n % 2(1) != 0:\n"},
        Check_Case{"empty_text_as_null", [] { Moref m; return !empty_text_is_null(&m); },
                   "moref->type is NULL:\n"},
        Check_Case{"object_failure_value",
                   [] { return empty_on_failure(nullptr) == std::vector<int>{1, 2}; },
                   "params is NULL:\n"}),
    [](const ::testing::TestParamInfo<Check_Case> &info) { return std::string(info.param.name); });

// Includes the values right at the limits: index 2 for two elements, one worker thread and index 1
// for a check against 0.
TEST(Check_Macros_Pass, passing_checks_log_nothing)
{
  Log_Capture capture;
  int value = 3;
  EXPECT_EQ(null_pointer(&value), 0);
  EXPECT_TRUE(null_or_empty_text("x"));
  EXPECT_TRUE(null_or_empty_string("x"));
  EXPECT_TRUE(empty_member(Login{"h"}));
  EXPECT_TRUE(must_be_false(false));
  EXPECT_TRUE(must_be_true(true));
  EXPECT_EQ(positive_index(1), 0);
  EXPECT_TRUE(index_in_list({1, 2}, 2));
  Moref typed{"VirtualMachine"};
  EXPECT_TRUE(empty_text_is_null(&typed));
  EXPECT_TRUE(enough_threads(1));
  EXPECT_EQ(empty_on_failure(std::make_shared<int>(4)), std::vector<int>{4});
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(Check_Macros_Pass, void_form_returns_early)
{
  Log_Capture capture;
  calls = 0;
  void_function(nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(head_of_single_line(capture), location() + "opt is NULL:\n");
  void_function(std::make_unique<int>(1));
  EXPECT_EQ(calls, 1);
}

TEST(Check_Macros_Pass, each_side_is_evaluated_once)
{
  Log_Capture capture;
  evaluations = 0;
  EXPECT_FALSE(evaluated_once(11));
  EXPECT_EQ(evaluations, 1);
  // 11 is above 10, so the check fails and logs the operand's text and value. The literal 10
  // appears once.
  EXPECT_EQ(capture.count("counted(v)(11) > 10:"), 1u) << capture.dump();
}

TEST(Check_Macros_Pass, stack_trace_follows_the_message)
{
  Log_Capture capture;
  ASSERT_EQ(null_pointer(nullptr), -1);
  std::vector<Log_Capture::Line> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &text = lines[0].text;
  size_t head = text.find("req is NULL:\n");
  ASSERT_NE(head, std::string::npos);
  std::string trace = text.substr(head + std::string("req is NULL:\n").size());
  // Something was printed where %? stands, and the line still ends as written.
  EXPECT_GT(trace.size(), 1u);
  EXPECT_EQ(text.back(), '\n');
}

// Rendering the message and the trace must not replace the errno that was set when the check
// failed.
TEST(Check_Macros_Pass, errno_is_kept_for_the_message)
{
  Log_Capture capture;
  errno = ENOENT;
  null_pointer(nullptr);
  EXPECT_EQ(ACE_Log_Msg::instance()->errnum(), ENOENT);
}

struct To_String_Case
{
  long value;
  const char *expression;
  const char *prefix;
  const char *suffix;
  const char *expected;
};

class To_String_If_Ne : public ::testing::TestWithParam<To_String_Case>
{
};

TEST_P(To_String_If_Ne, renders)
{
  const To_String_Case &c = GetParam();
  EXPECT_EQ(zolm::to_string_if_ne(c.value, c.expression, c.prefix, c.suffix), c.expected);
}

// The result is empty when the value prints exactly like the expression, as for 7 and "7".
// Otherwise prefix and suffix enclose the value, and a null one adds nothing: 12 with "<" and no
// suffix gives "<12".
INSTANTIATE_TEST_SUITE_P(
    Table, To_String_If_Ne,
    ::testing::Values(To_String_Case{7, "7", "(", ")", ""},
                      To_String_Case{7, "n", nullptr, nullptr, "7"},
                      To_String_Case{-1, "-1", "(", ")", ""},
                      To_String_Case{-1, "index", "(", ")", "(-1)"},
                      To_String_Case{0, "0", "[", "]", ""},
                      To_String_Case{12, "x", "<", nullptr, "<12"}));

TEST(To_String, numbers_and_check_rendering)
{
  EXPECT_EQ(zolm::to_string(42), "42");
  // The largest 64-bit unsigned value, which would come out as -1 if it passed through a signed
  // type.
  EXPECT_EQ(zolm::to_string(18446744073709551615UL), "18446744073709551615");
  EXPECT_EQ(to_string_for_zolm_check_macro(5UL, "index"), "(5)");
  EXPECT_EQ(to_string_for_zolm_check_macro(1, "1"), "");
}

namespace
{
  // The parameter's name is part of the logged message, so renaming it means changing the text the
  // tests search for.
  int deep_failure(int depth, const char *very_long_expression_name_that_fills_the_message_buffer)
  {
    if (depth > 0)
      return deep_failure(depth - 1, very_long_expression_name_that_fills_the_message_buffer) + 0;
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(very_long_expression_name_that_fills_the_message_buffer, -1);
    return 0;
  }
}

TEST(Check_Macros_Pass, deep_stack_and_other_threads_do_not_crash)
{
  Log_Capture capture;
  EXPECT_EQ(deep_failure(300, ""), -1);
  int from_thread = 0;
  std::thread worker([&from_thread] { from_thread = deep_failure(10, nullptr); });
  // from_thread may be read only after the join. The capture must then hold two messages, one from
  // each thread.
  worker.join();
  EXPECT_EQ(from_thread, -1);
  EXPECT_EQ(capture.count("very_long_expression_name_that_fills_the_message_buffer is NULL or \"\":\n"), 2u);
}

namespace
{
  // Keeps the empty piece after a final newline: "a\n" gives "a" and "", and an empty text gives
  // one empty line. So the result is never empty and back() can be called on it.
  std::vector<std::string> lines_of(const std::string &text)
  {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin <= text.size())
    {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos)
        end = text.size();
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return lines;
  }

  // The empty asm statements keep each call a real frame: no tail call.
  std::string trace_at_depth(int depth, size_t max_frames, size_t max_bytes)
  {
    if (depth > 0)
    {
      std::string trace = trace_at_depth(depth - 1, max_frames, max_bytes);
      asm volatile("" ::: "memory");
      return trace;
    }
    return zolm::stack_trace(max_frames, max_bytes);
  }

  int failed_check_at_depth(int depth, const char *very_long_expression_name_that_fills_the_message_buffer)
  {
    if (depth > 0)
    {
      int result = failed_check_at_depth(depth - 1, very_long_expression_name_that_fills_the_message_buffer);
      asm volatile("" : "+r"(result));
      return result;
    }
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(very_long_expression_name_that_fills_the_message_buffer, -1);
    return 0;
  }
}

TEST(Stack_Trace, StaysWithinItsBounds)
{
  // With 3 bytes there is room for the "..." marker and nothing else. At depth 0 the limits are
  // wide enough for the whole stack, so no marker may appear.
  struct Case
  {
    int depth;
    size_t max_frames;
    size_t max_bytes;
    bool cut;
  } const cases[] = {
    {100, 5, 100000, true},
    {100, 48, 100000, true},
    {200, 1000, 100000, true},  // more frames than are ever taken
    {100, 48, 300, true},
    {100, 48, 3, true},
    {0, 1000, 100000, false},
  };
  for (const Case &c : cases)
  {
    std::string const trace = trace_at_depth(c.depth, c.max_frames, c.max_bytes);
    SCOPED_TRACE(testing::Message() << c.depth << " deep, " << c.max_frames << " frames, " << c.max_bytes << " bytes");
    EXPECT_LE(trace.size(), c.max_bytes);
    std::vector<std::string> const lines = lines_of(trace);
    // The extra line is the "..." that marks a cut trace.
    EXPECT_LE(lines.size(), c.max_frames + 1);
    EXPECT_EQ(c.cut, lines.back() == "...") << trace;
  }
}

TEST(Check_Macros_Pass, a_failure_a_hundred_frames_deep_logs_a_bounded_trace)
{
  Log_Capture capture;
  EXPECT_EQ(failed_check_at_depth(100, ""), -1);
  std::vector<Log_Capture::Line> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &text = lines[0].text;
  std::string const head = "very_long_expression_name_that_fills_the_message_buffer is NULL or \"\":\n";
  size_t const at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  std::string const trace = text.substr(at + head.size());
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n');
  // The final newline is dropped first, since lines_of would otherwise return an empty last line
  // in place of "...".
  std::vector<std::string> const frames = lines_of(trace.substr(0, trace.size() - 1));
  // 49 lines leave room for 48 frames and the marker.
  EXPECT_LE(frames.size(), 49u);
  EXPECT_EQ(frames.back(), "...");
}
