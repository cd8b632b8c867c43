/*
 * Opens the file first and then checks the open descriptor, so the file examined is the one read.
 * read_secret_file refuses at the first check that fails, with fail composing the reason, and
 * passes the contents on only after read_all has reached the end.
 */
#include "runtime/secret_file.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
  // Settings files are a few lines; a larger one is not what it claims.
  const off_t MAX_SECRET_FILE_SIZE = 16 * 1024 * 1024;

  // Closes the descriptor on every return path; copying is barred because two owners would close
  // it twice.
  class File_Closer
  {
  public:
    explicit File_Closer(int fd) : fd_(fd) {}
    ~File_Closer() { ::close(fd_); }
    File_Closer(const File_Closer &) = delete;
    File_Closer &operator=(const File_Closer &) = delete;

  private:
    int fd_;
  };

  bool fail(std::string &error, const std::string &path, const char *reason)
  {
    error = path + ": " + reason;
    return false;
  }

  bool read_all(int fd, std::string &text)
  {
    char buffer[4096];
    for (;;)
    {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n == 0)
        break;
      if (n < 0 && errno == EINTR)
        continue;
      // Checked again while reading, since the file may grow after fstat gave its size.
      if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(MAX_SECRET_FILE_SIZE))
      {
        OPENSSL_cleanse(buffer, sizeof buffer);
        return false;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
  }
}

bool read_secret_file(const std::string &path, std::string &text, std::string &error)
{
  text.clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes a final
  // symbolic link fail with ELOOP.
  int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return fail(error, path, errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
  File_Closer closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return fail(error, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return fail(error, path, "is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(error, path, "belongs to another user");
  // Mode 0640 & 077 leaves 040, so group read alone is enough to refuse.
  if ((st.st_mode & 077) != 0)
    return fail(error, path, "may be read or written by others than its owner (make it mode 0600)");
  if (st.st_size > MAX_SECRET_FILE_SIZE)
    return fail(error, path, "is too large");
  // Read into a local string, so text stays empty when reading fails half-way.
  std::string read;
  if (!read_all(fd, read))
  {
    OPENSSL_cleanse(&read[0], read.size());
    return fail(error, path, "cannot be read");
  }
  text.swap(read);
  return true;
}
