#ifndef ZOLM_SNPRINTF_T_H
#define ZOLM_SNPRINTF_T_H

// printf-style formatting into an inline buffer of N characters that moves
// to the heap when the text does not fit.

#include <ace/OS_Memory.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <type_traits>

template <size_t N, typename CharT = char>
class snprintf_t
{
  static_assert(std::is_same<CharT, char>::value, "snprintf_t formats narrow text");

public:
  snprintf_t(const CharT *format, ...)
    : len_(0), ptr_(nullptr), size_(0)
  {
    buf_[0] = 0;
    va_list args;
    va_start(args, format);
    vset(format, args);
    va_end(args);
  }

  ~snprintf_t() { ACE_OS::free(ptr_); }

  snprintf_t(const snprintf_t &) = delete;
  snprintf_t &operator=(const snprintf_t &) = delete;

  // Formats again (into the heap buffer when one exists). Returns the
  // length, the formatter's negative result, or -1 when memory runs out
  // (then length() is 0).
  int vset(const CharT *format, va_list args)
  {
    CharT *target = ptr_ != nullptr ? ptr_ : buf_;
    size_t size = ptr_ != nullptr ? size_ : N;
    if (format == nullptr)
    {
      target[0] = 0;
      errno = EINVAL;
      return len_ = -1;
    }
    for (;;)
    {
      va_list copy;
      va_copy(copy, args);
      // The C library's own vsnprintf: ACE_OS::vsnprintf reports a
      // formatting error as "size + 1", which would double the buffer
      // until memory ran out instead of failing.
      len_ = std::vsnprintf(target, size, format, copy);
      va_end(copy);
      if (len_ < 0)
      {
        // The buffer's contents are undefined after an error.
        target[0] = 0;
        return len_;
      }
      if (static_cast<size_t>(len_) < size)
        return len_;
      size_t need = static_cast<size_t>(len_);
      // A formatter that reports one more than the room on truncation does
      // not tell the length it needs: double instead.
      if (need == size + 1)
        need *= 2;
      void *grown = ACE_OS::realloc(ptr_, (need + 1) * sizeof(CharT));
      if (grown == nullptr)
      {
        len_ = 0;
        return -1;
      }
      ptr_ = static_cast<CharT *>(grown);
      size_ = need + 1;
      target = ptr_;
      size = size_;
    }
  }

  const CharT *c_str() const { return ptr_ != nullptr ? ptr_ : buf_; }
  int length() const { return len_; }
  // Characters the current buffer holds, its terminator included.
  size_t capacity() const { return ptr_ != nullptr ? size_ : N; }
  bool on_heap() const { return ptr_ != nullptr; }

private:
  CharT buf_[N];
  int len_;
  CharT *ptr_;
  size_t size_;
};

#endif
