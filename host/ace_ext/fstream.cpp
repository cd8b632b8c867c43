/*
 * Puts iostreams on top of a POSIX descriptor. ACE_fd_streambuf owns the descriptor and one
 * buffer, used for reading or for writing depending on the open flags; the two stream classes
 * adjust those flags and turn its return codes into stream state. Output collects in the buffer
 * until overflow, sync or close sends it through flush_pending, so a write error can surface long
 * after the insertion that caused it.
 */
#include "ace_ext/fstream.h"

#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_sys_stat.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <string>

namespace
{
  // mkdir -p of the directory part of path; 0 or -1 with errno.
  int make_parent_directories(const char *path)
  {
    std::string dir(path);
    size_t const slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return 0;
    dir.resize(slash);
    // For /a/b/f this makes /a and then /a/b; starting at 1 skips the leading slash.
    for (size_t pos = 1; pos <= dir.size(); ++pos)
    {
      if (pos != dir.size() && dir[pos] != '/')
        continue;
      std::string const part = dir.substr(0, pos);
      if (ACE_OS::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    }
    // EEXIST is also what a plain file of that name gives, so the result is checked to be a
    // directory.
    ACE_stat st;
    if (ACE_OS::stat(dir.c_str(), &st) != 0)
      return -1;
    if (!S_ISDIR(st.st_mode))
    {
      errno = ENOTDIR;
      return -1;
    }
    return 0;
  }
}

// The buffer has at least one byte, because overflow stores a character right after flushing and a
// zero-length read would look like the end of the file.
ACE_fd_streambuf::ACE_fd_streambuf(size_t buffer_size)
  : fd_(-1), error_(0), writing_(false), buffer_(buffer_size > 0 ? buffer_size : 1)
{
}

ACE_fd_streambuf::~ACE_fd_streambuf()
{
  close();
}

int ACE_fd_streambuf::open(const char *path, open_flags_t flags, int perms, bool makedirs)
{
  if (fd_ >= 0)
  {
    error_ = EBUSY;
    return -1;
  }
  if (path == nullptr || *path == '\0')
  {
    error_ = ENOENT;
    errno = error_;
    return -1;
  }
  // O_RDWR counts as writing, so underflow reports end of file on such a stream.
  writing_ = (flags & O_ACCMODE) != O_RDONLY;
  if (writing_ && makedirs && make_parent_directories(path) != 0)
  {
    error_ = errno;
    return -1;
  }
  int const fd = ::open(path, flags, perms);
  if (fd < 0)
  {
    error_ = errno;
    return -1;
  }
  fd_ = fd;
  error_ = 0;
  if (writing_)
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  else
    setg(buffer_.data(), buffer_.data(), buffer_.data());
  return 0;
}

int ACE_fd_streambuf::close()
{
  if (fd_ < 0)
    return 0;
  bool ok = !writing_ || flush_pending();
  // close runs even after a failed flush, but the flush error is the one kept.
  if (::close(fd_) != 0 && ok)
  {
    // A write that fails late (a full or remote file system) shows here.
    error_ = errno;
    ok = false;
  }
  fd_ = -1;
  setp(nullptr, nullptr);
  setg(nullptr, nullptr, nullptr);
  return ok ? 0 : -1;
}

ACE_fd_streambuf::int_type ACE_fd_streambuf::underflow()
{
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  if (fd_ < 0 || writing_)
    return traits_type::eof();
  for (;;)
  {
    ssize_t const n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0)
    {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && errno == EINTR)
      continue;
    // The caller gets eof either way; last_error tells an error from the real end.
    if (n < 0)
      error_ = errno;
    return traits_type::eof();
  }
}

bool ACE_fd_streambuf::flush_pending()
{
  const char *data = pbase();
  size_t left = pptr() - pbase();
  while (left > 0)
  {
    ssize_t const n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      // A write that returns 0 sets no errno, so it becomes EIO instead of being retried forever.
      error_ = n < 0 ? errno : EIO;
      // What could not be written is dropped: retrying it later would only
      // fail again, and the error is already recorded.
      setp(buffer_.data(), buffer_.data() + buffer_.size());
      return false;
    }
    data += n;
    left -= n;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

// Runs when the buffer is full: with 4 bytes, the fifth character flushes four and becomes the
// first of the next batch. An eof argument only flushes.
ACE_fd_streambuf::int_type ACE_fd_streambuf::overflow(int_type c)
{
  if (fd_ < 0 || !writing_)
    return traits_type::eof();
  if (!flush_pending())
    return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof()))
  {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int ACE_fd_streambuf::sync()
{
  if (fd_ < 0 || !writing_)
    return 0;
  return flush_pending() ? 0 : -1;
}

ACE_ifstream::ACE_ifstream(size_t buffer_size)
  : std::istream(nullptr), buf_(buffer_size)
{
  // buf_ is not yet constructed while the base is, so it is attached here, which also clears the
  // badbit set by the null buffer.
  rdbuf(&buf_);
}

int ACE_ifstream::open(const char *path, open_flags_t flags)
{
  flags &= ~O_ACCMODE;
  if (buf_.open(path, flags | O_RDONLY, 0, false) != 0)
  {
    setstate(std::ios_base::failbit);
    return -1;
  }
  // Drops end-of-file and fail bits left from an earlier file.
  clear();
  return 0;
}

int ACE_ifstream::close()
{
  return buf_.close();
}

ACE_ofstream::ACE_ofstream(size_t buffer_size)
  : std::ostream(nullptr), buf_(buffer_size)
{
  rdbuf(&buf_);
}

ACE_ofstream::~ACE_ofstream()
{
  buf_.close();
}

int ACE_ofstream::open(const char *path, open_flags_t flags, int perms, bool makedirs)
{
  if ((flags & O_ACCMODE) == O_RDONLY)
    flags |= O_WRONLY;
  if (buf_.open(path, flags, perms, makedirs) != 0)
  {
    setstate(std::ios_base::failbit);
    return -1;
  }
  clear();
  return 0;
}

int ACE_ofstream::close()
{
  if (buf_.close() != 0)
  {
    setstate(std::ios_base::badbit);
    return -1;
  }
  return 0;
}
