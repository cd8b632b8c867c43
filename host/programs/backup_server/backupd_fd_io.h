#ifndef BACKUPD_FD_IO_H
#define BACKUPD_FD_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Owns a file descriptor: closes it when it goes or is replaced.
class Fd
{
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release()
  {
    int const fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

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

// Writes all n bytes at offset, again after a signal; false (errno set)
// when the file takes no more.
inline bool pwrite_all(int fd, const void *data, size_t n, uint64_t offset)
{
  const char *p = static_cast<const char *>(data);
  while (n > 0)
  {
    ssize_t const w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

template <class Text>
inline bool write_text(int fd, const Text &text)
{
  return write_all(fd, text.data(), text.size());
}

#endif
