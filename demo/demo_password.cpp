/*
 * Takes the password from the environment or, failing that, from a file private to this user. The
 * variable holding the password wins over the file, which is then not looked at. Every failure
 * goes through refuse, so a false result comes with a reason in error.
 */
#include "demo_password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  const char PASSWORD_VARIABLE[] = "KESTRUM_DEMO_PASSWORD";
  const char PASSWORD_FILE_VARIABLE[] = "KESTRUM_DEMO_PASSWORD_FILE";

  bool refuse(std::string &error, const std::string &reason)
  {
    error = reason;
    return false;
  }

  bool read_password_file(const char *path, std::string &password, std::string &error)
  {
    // O_NOFOLLOW: the checks below are about the file itself, not a link that
    // someone else may point anywhere.
    int const fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return refuse(error, std::string("cannot open password file ") + path + ": " + std::strerror(errno));
    // Checks the descriptor already open, so the file examined is the one read even if the path
    // changes meanwhile.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
      ::close(fd);
      return refuse(error, std::string("password file ") + path + " is not a regular file");
    }
    // Any group or other permission bit refuses the file: 0600 and 0400 pass, 0640 does not.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
      ::close(fd);
      return refuse(error, std::string("password file ") + path +
                               " must belong to this user and be readable by nobody else (chmod 600)");
    }
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    bool const failed = n < 0;
    ::close(fd);
    explicit_bzero(buffer, sizeof buffer);
    if (failed)
    {
      explicit_bzero(&text[0], text.size());
      return refuse(error, std::string("cannot read password file ") + path);
    }
    // Without a line end find_first_of gives npos and the whole text is taken; abc followed by a
    // newline gives abc.
    size_t const end = text.find_first_of("\r\n");
    password.assign(text, 0, end);
    explicit_bzero(&text[0], text.size());
    return true;
  }
}

bool read_demo_password(std::string &password, std::string &error)
{
  if (char *value = std::getenv(PASSWORD_VARIABLE))
  {
    // Copied before the wipe because value points into the environment block itself.
    password = value;
    // The text stays in the process's environment block (readable through
    // /proc by this user) unless it is overwritten there.
    explicit_bzero(value, std::strlen(value));
    ::unsetenv(PASSWORD_VARIABLE);
    return true;
  }
  if (const char *path = std::getenv(PASSWORD_FILE_VARIABLE))
    return read_password_file(path, password, error);
  return refuse(error, std::string("no password: set ") + PASSWORD_VARIABLE + " or " + PASSWORD_FILE_VARIABLE);
}
