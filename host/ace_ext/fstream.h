#ifndef HOST_ACE_EXT_FSTREAM_H
#define HOST_ACE_EXT_FSTREAM_H

// Buffered file streams over a POSIX descriptor, opened with open(2) flags
// (and, for writing, permissions and creation of missing parent
// directories). Every failing call keeps its errno, readable through
// last_error(), because iostreams alone only say that something failed.

#include <fcntl.h>

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

typedef int open_flags_t;

class ACE_fd_streambuf : public std::streambuf
{
public:
  explicit ACE_fd_streambuf(size_t buffer_size);
  ~ACE_fd_streambuf() override;

  // 0 on success, -1 with last_error() set.
  int open(const char *path, open_flags_t flags, int perms, bool makedirs);
  // Writes what is pending and closes; 0 on success, -1 with last_error().
  int close();
  bool is_open() const { return fd_ >= 0; }
  int last_error() const { return error_; }

protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

private:
  bool flush_pending();

  int fd_;
  int error_;
  bool writing_;
  std::vector<char> buffer_;
};

class ACE_ifstream : public std::istream
{
public:
  explicit ACE_ifstream(size_t buffer_size = 8192);

  // Opens for reading (O_RDONLY is added to the flags). 0 on success.
  int open(const char *path, open_flags_t flags = 0);
  int close();
  bool is_open() const { return buf_.is_open(); }
  int last_error() const { return buf_.last_error(); }

private:
  ACE_fd_streambuf buf_;
};

class ACE_ofstream : public std::ostream
{
public:
  explicit ACE_ofstream(size_t buffer_size = 8192);
  // Closes; a failure here can no longer be reported, so writers that care
  // call close() themselves.
  ~ACE_ofstream() override;

  // Opens for writing with the given flags (O_WRONLY is added unless O_RDWR
  // is given) and permissions; makedirs creates missing parent directories
  // (mode 0755). 0 on success.
  int open(const char *path, open_flags_t flags = O_WRONLY | O_CREAT | O_TRUNC,
           int perms = 0644, bool makedirs = false);
  // Flushes and closes; 0 on success, -1 (and badbit) when a write failed.
  int close();
  bool is_open() const { return buf_.is_open(); }
  int last_error() const { return buf_.last_error(); }

private:
  ACE_fd_streambuf buf_;
};

#endif
