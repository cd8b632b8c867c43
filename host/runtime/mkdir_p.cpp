/*
 * Recurses towards the root until stat finds an existing directory, then makes the missing levels
 * on the way back.
 */
#include "runtime/mkdir_p.h"

#include <sys/stat.h>

#include <cerrno>

bool mkdir_p(const std::string &path, mode_t mode)
{
  if (path.empty())
  {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
  {
    if (S_ISDIR(st.st_mode))
      return true;
    errno = ENOTDIR;
    return false;
  }
  size_t const slash = path.find_last_of('/');
  // For "/a" slash is 0, so recursion stops.
  if (slash != std::string::npos && slash > 0 && !mkdir_p(path.substr(0, slash), mode))
    return false;
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}
