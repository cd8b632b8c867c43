#ifndef BACKUPD_NAMES_H
#define BACKUPD_NAMES_H

#include <openssl/rand.h>

#include <cctype>
#include <string>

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
