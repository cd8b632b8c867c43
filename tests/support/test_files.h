#ifndef TESTS_SUPPORT_TEST_FILES_H
#define TESTS_SUPPORT_TEST_FILES_H

#include <dirent.h>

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
