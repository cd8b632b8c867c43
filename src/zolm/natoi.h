#ifndef ZOLM_NATOI_H
#define ZOLM_NATOI_H

// Strict decimal parsing: an optional sign and decimal digits, nothing else
// (no white space, no other base). The outcome is reported in errno:
//   0       a number was read; characters after the digits are not an error;
//   EINVAL  no digit, a null or empty text, or '-' for an unsigned type (0);
//   ERANGE  the number does not fit: the type's maximum, also for negative text.
// The end position, when asked for, is the first character not used (the
// overflowing digit on ERANGE, just after the sign when no digit followed,
// the text itself for a null or empty text or a refused '-').

#include <cerrno>
#include <cstddef>
#include <limits>
#include <type_traits>

template <typename T>
struct natoi_type_identity
{
  typedef T type;
};

template <typename Char>
struct natoi_traits
{
  static bool pre_cond(const Char *begin) { return begin != nullptr && *begin != Char(0); }
};

// Reads from begin up to end; a null end means up to the terminating NUL.
template <typename T, typename Char>
T natoi(Char *begin,
        typename natoi_type_identity<Char *>::type end = nullptr,
        typename natoi_type_identity<Char *>::type *endpos = nullptr)
{
  static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value,
                "natoi parses into an integer type");
  typedef typename std::make_unsigned<T>::type Unsigned;

  if (endpos != nullptr)
    *endpos = begin;
  // An empty range is looked at before its first character: that character
  // may lie just past the end of the caller's buffer.
  if (begin == end || !natoi_traits<typename std::remove_const<Char>::type>::pre_cond(begin))
  {
    errno = EINVAL;
    return 0;
  }

  Char *pos = begin;
  bool negative = false;
  if (pos != end && (*pos == Char('+') || *pos == Char('-')))
  {
    if (*pos == Char('-'))
    {
      if (!std::is_signed<T>::value)
      {
        errno = EINVAL;
        return 0;
      }
      negative = true;
    }
    ++pos;
  }

  // The type's minimum is one further from zero than its maximum.
  Unsigned limit = static_cast<Unsigned>(std::numeric_limits<T>::max());
  if (negative)
    limit = static_cast<Unsigned>(limit + 1);
  Unsigned const cutoff = static_cast<Unsigned>(limit / 10);
  unsigned const last_digit = static_cast<unsigned>(limit % 10);

  Char *const digits = pos;
  Unsigned value = 0;
  for (; pos != end && *pos >= Char('0') && *pos <= Char('9'); ++pos)
  {
    unsigned const digit = static_cast<unsigned>(*pos - Char('0'));
    if (value > cutoff || (value == cutoff && digit > last_digit))
    {
      if (endpos != nullptr)
        *endpos = pos;
      errno = ERANGE;
      return std::numeric_limits<T>::max();
    }
    value = static_cast<Unsigned>(value * 10 + digit);
  }

  if (endpos != nullptr)
    *endpos = pos;
  if (pos == digits)
  {
    errno = EINVAL;
    return 0;
  }
  errno = 0;
  if (negative && value != 0)
    return static_cast<T>(-static_cast<T>(value - 1) - 1);
  return static_cast<T>(value);
}

// The first length characters of text (fewer when a NUL comes first).
template <typename T, typename Char>
T natoi(Char *text, size_t length)
{
  // The bound stops at a NUL within length, so it never points past the text.
  Char *end = text;
  if (text != nullptr)
    while (static_cast<size_t>(end - text) < length && *end != Char(0))
      ++end;
  return natoi<T, Char>(text, end, nullptr);
}

#endif
