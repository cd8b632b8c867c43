#ifndef ZOLM_CHECK_MACROS_H
#define ZOLM_CHECK_MACROS_H

// Precondition checks. A failed check logs one line at LM_EMERGENCY,
//   "Unexpected error in <file>:<line>, <expression><ending>:\n<stack trace>\n"
// and makes the calling function return its failure value; nothing aborts.
//
//   ZOLM_RETURN_VAL_IF_NULL(p, ret)            "p is NULL"           (pointer, smart pointer,
//                                              or a text/container that is empty)
//   ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(s, ret)   "s is NULL or \"\""   (C string or std::string)
//   ZOLM_RETURN_VAL_IF_EMPTY(c, ret)           "c is empty"          (anything with empty())
//   ZOLM_RETURN_VAL_IF_TRUE(cond, ret)         "cond is true"
//   ZOLM_RETURN_VAL_IF_FALSE(cond, ret)        "cond is false"
//   ZOLM_RETURN_VAL_IF_LT(a, b, ret)           "a(va) < b(vb)" when a < b holds
//   ZOLM_RETURN_VAL_IF_LE / _GT / _GE / _EQ / _NE likewise with <=, >, >=, ==, !=
//
// The comparison forms name the relation that was found (the violation) and
// print each side's value in parentheses unless the side is a literal.
// Every form has a ZOLM_RETURN_IF_... twin for functions returning void.
// The failure value may contain commas (it is the rest of the arguments).

#include "zolm/stack_trace.h"
#include "zolm/to_string.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>

#include <string>

namespace zolm
{
  namespace check_detail
  {
    inline bool is_null_or_empty(const char *text) { return text == nullptr || *text == '\0'; }

    // "Null" is what the value has for it: a null (smart) pointer, or an
    // empty text or container for values that cannot be null.
    template <typename T>
    inline auto is_null_i(const T &value, int) -> decltype(static_cast<bool>(!value))
    {
      return !value;
    }

    template <typename T>
    inline auto is_null_i(const T &value, long) -> decltype(static_cast<bool>(value.empty()))
    {
      return value.empty();
    }

    template <typename T>
    inline bool is_null(const T &value)
    {
      return is_null_i(value, 0);
    }
    inline bool is_null_or_empty(const std::string &text) { return text.empty(); }

    // Called before anything else is done, so that errno (shown by %m) is
    // still the one the failed precondition left behind.
    inline ACE_Log_Msg *prepare_log(const char *file, int line)
    {
      int const error = ACE_Log_Msg::last_error_adapter();
      ACE_Log_Msg *log = ACE_Log_Msg::instance();
      if (log != nullptr)
        log->conditional_set(file, line, -1, error);
      return log;
    }

    // The expression travels as an argument, never inside the format: an
    // expression such as "n % 2" must not be read as a conversion. The stack
    // trace goes in as bounded text of our own, not through ACE's "%?",
    // whose conversion writes past its fixed buffer on a deep stack.
    inline void report(const char *file, int line, const char *expression, const char *ending)
    {
      ACE_Log_Msg *log = prepare_log(file, line);
      if (log != nullptr)
        log->log(LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C%C:\n%C\n"),
                 expression, ending, stack_trace().c_str());
    }

    inline void report_comparison(const char *file, int line,
                                  const char *left, const std::string &left_value,
                                  const char *relation,
                                  const char *right, const std::string &right_value)
    {
      ACE_Log_Msg *log = prepare_log(file, line);
      if (log != nullptr)
        log->log(LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C%C %C %C%C:\n%C\n"),
                 left, left_value.c_str(), relation, right, right_value.c_str(), stack_trace().c_str());
    }
  }
}

#define ZOLM_CHECK_FAIL_I_(failed, expression, ending, ...)                       \
  do {                                                                            \
    if (failed) {                                                                 \
      ::zolm::check_detail::report(__FILE__, __LINE__, expression, ending);       \
      return __VA_ARGS__;                                                         \
    }                                                                             \
  } while (0)

// Each side is evaluated once: the value printed is the value compared.
#define ZOLM_CHECK_COMPARE_I_(a, relation, b, ...)                                \
  do {                                                                            \
    const auto &zolm_check_left_ = (a);                                           \
    const auto &zolm_check_right_ = (b);                                          \
    if (zolm_check_left_ relation zolm_check_right_) {                            \
      ::zolm::check_detail::report_comparison(                                    \
          __FILE__, __LINE__,                                                     \
          #a, to_string_for_zolm_check_macro(zolm_check_left_, #a), #relation,    \
          #b, to_string_for_zolm_check_macro(zolm_check_right_, #b));             \
      return __VA_ARGS__;                                                         \
    }                                                                             \
  } while (0)

#define ZOLM_RETURN_VAL_IF_NULL(p, ...) \
  ZOLM_CHECK_FAIL_I_(::zolm::check_detail::is_null(p), #p, " is NULL", __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(s, ...) \
  ZOLM_CHECK_FAIL_I_(::zolm::check_detail::is_null_or_empty(s), #s, " is NULL or \"\"", __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_EMPTY(c, ...) \
  ZOLM_CHECK_FAIL_I_((c).empty(), #c, " is empty", __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_TRUE(cond, ...) \
  ZOLM_CHECK_FAIL_I_(static_cast<bool>(cond), #cond, " is true", __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_FALSE(cond, ...) \
  ZOLM_CHECK_FAIL_I_(!static_cast<bool>(cond), #cond, " is false", __VA_ARGS__)

#define ZOLM_RETURN_VAL_IF_LT(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, <, b, __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_LE(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, <=, b, __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_GT(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, >, b, __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_GE(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, >=, b, __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_EQ(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, ==, b, __VA_ARGS__)
#define ZOLM_RETURN_VAL_IF_NE(a, b, ...) ZOLM_CHECK_COMPARE_I_(a, !=, b, __VA_ARGS__)

// Forms for functions that return nothing.
#define ZOLM_RETURN_IF_NULL(p) ZOLM_RETURN_VAL_IF_NULL(p, )
#define ZOLM_RETURN_IF_NULL_OR_EMPTY(s) ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(s, )
#define ZOLM_RETURN_IF_EMPTY(c) ZOLM_RETURN_VAL_IF_EMPTY(c, )
#define ZOLM_RETURN_IF_TRUE(cond) ZOLM_RETURN_VAL_IF_TRUE(cond, )
#define ZOLM_RETURN_IF_FALSE(cond) ZOLM_RETURN_VAL_IF_FALSE(cond, )
#define ZOLM_RETURN_IF_LT(a, b) ZOLM_RETURN_VAL_IF_LT(a, b, )
#define ZOLM_RETURN_IF_LE(a, b) ZOLM_RETURN_VAL_IF_LE(a, b, )
#define ZOLM_RETURN_IF_GT(a, b) ZOLM_RETURN_VAL_IF_GT(a, b, )
#define ZOLM_RETURN_IF_GE(a, b) ZOLM_RETURN_VAL_IF_GE(a, b, )
#define ZOLM_RETURN_IF_EQ(a, b) ZOLM_RETURN_VAL_IF_EQ(a, b, )
#define ZOLM_RETURN_IF_NE(a, b) ZOLM_RETURN_VAL_IF_NE(a, b, )

#endif
