/*
 * Finds a program by testing one candidate path per PATH entry, in order, and stopping at the
 * first hit. A name with a slash skips the search, and *path is written only on success.
 */
#include "runtime/which.h"

#include "runtime/get_env_r.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace
{
  bool is_executable_file(const std::string &path)
  {
    struct stat st;
    // Directories often carry the execute bit too, so access alone would accept them.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }
}

bool which(const char *program, std::string *path)
{
  if (program == nullptr || *program == '\0')
    return false;
  if (std::strchr(program, '/') != nullptr)
  {
    if (!is_executable_file(program))
      return false;
    if (path != nullptr)
      *path = program;
    return true;
  }
  std::string const search = get_env_r("PATH");
  size_t begin = 0;
  while (begin <= search.size())
  {
    size_t end = search.find(':', begin);
    if (end == std::string::npos)
      end = search.size();
    if (end > begin)
    {
      std::string const candidate = search.substr(begin, end - begin) + "/" + program;
      if (is_executable_file(candidate))
      {
        if (path != nullptr)
          *path = candidate;
        return true;
      }
    }
    // After the last entry begin is size + 1, which ends the loop.
    begin = end + 1;
  }
  return false;
}
