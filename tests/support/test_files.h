#ifndef TESTS_SUPPORT_TEST_FILES_H
#define TESTS_SUPPORT_TEST_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Plain file access for tests that look at what the code under test left on
// disk. A file that cannot be read reads as empty.
inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes (or appends to) a settings file that holds a secret, owner-only as
// the programs that read it demand.
inline bool write_secret_file(const std::string &path, const std::string &bytes, bool append = false)
{
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0)
    return false;
  bool const written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// The entries of dir without "." and "..", in the order readdir gives them;
// none when dir cannot be opened.
inline std::vector<std::string> directory_names(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str()))
  {
    while (dirent *entry = ::readdir(d))
    {
      std::string const name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

#endif
