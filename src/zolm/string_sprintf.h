#ifndef ZOLM_STRING_SPRINTF_H
#define ZOLM_STRING_SPRINTF_H

// printf-style formatting into a std::string that grows as needed.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#define ZOLM_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

// Formats into target, replacing it (append false) or after its current text
// (append true). Returns the target's new length, or the formatter's negative
// result; then an appended target is back to its old text and a replaced one
// is empty.
inline int string_vsprintf(std::string &target, const char *format, va_list args, bool append)
{
  size_t const start = append ? target.size() : 0;
  if (format == nullptr)
  {
    // No format is a formatting error, not a crash.
    if (append)
      target.resize(start);
    else
      std::string().swap(target);
    errno = EINVAL;
    return -1;
  }
  for (;;)
  {
    size_t room = target.size() - start;
    if (room <= 127)
    {
      room = 128;
      target.resize(start + room);
    }
    va_list copy;
    va_copy(copy, args);
    // The C library's own vsnprintf: ACE_OS::vsnprintf turns a formatting
    // error into "room + 1", which would make this loop grow the string
    // without end instead of failing.
    int result = std::vsnprintf(&target[start], room, format, copy);
    va_end(copy);
    if (result < 0)
    {
      if (append)
        target.resize(start);
      else
        std::string().swap(target);
      return result;
    }
    if (static_cast<size_t>(result) < room)
    {
      target.resize(start + result);
      return static_cast<int>(target.size());
    }
    // Some formatters report one more than the room when they truncate,
    // not the length they need: grow by a step then.
    if (static_cast<size_t>(result) == room + 1)
      result += 128;
    target.resize(start + result + 1);
  }
}

inline std::string string_sprintf(const char *format, ...) ZOLM_PRINTF_FORMAT(1, 2);
inline std::string string_sprintf(const char *format, ...)
{
  std::string text;
  va_list args;
  va_start(args, format);
  string_vsprintf(text, format, args, false);
  va_end(args);
  return text;
}

inline int string_sprintf(std::string &target, const char *format, ...) ZOLM_PRINTF_FORMAT(2, 3);
inline int string_sprintf(std::string &target, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int const result = string_vsprintf(target, format, args, false);
  va_end(args);
  return result;
}

inline int string_sprintf_append(std::string &target, const char *format, ...) ZOLM_PRINTF_FORMAT(2, 3);
inline int string_sprintf_append(std::string &target, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int const result = string_vsprintf(target, format, args, true);
  va_end(args);
  return result;
}

#endif
