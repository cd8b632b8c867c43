#ifndef BACKUPD_FD_IO_H
#define BACKUPD_FD_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all n bytes at the descriptor's position, again after a signal;
// false (errno set) when the descriptor takes no more.
inline bool write_all(int fd, const void *data, size_t n)
{
  const char *p = static_cast<const char *>(data);
  while (n > 0)
  {
    ssize_t const w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

template <class Text>
inline bool write_text(int fd, const Text &text)
{
  return write_all(fd, text.data(), text.size());
}

#endif
