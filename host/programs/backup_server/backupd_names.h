#ifndef BACKUPD_NAMES_H
#define BACKUPD_NAMES_H

#include <openssl/rand.h>

#include <cctype>
#include <string>
#include <vector>

// Names that become directory or file names of the pools (pools,
// filesystems, snapshots, descriptors): letters, digits, '_', '-', '.', not
// starting with '.', at most 128 characters.
inline bool is_safe_name(const std::string &name)
{
  if (name.empty() || name.size() > 128 || name[0] == '.')
    return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// The '/'-separated components of a path inside a pool, empty ones
// included: what each means is the caller's to judge.
inline std::vector<std::string> path_components(const std::string &path)
{
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin <= path.size())
  {
    size_t end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    components.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return components;
}

// Sixteen random hex digits: the name of a file written aside before it takes
// its own name, so that two writers never meet.
inline std::string random_suffix()
{
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes)
  {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

#endif
