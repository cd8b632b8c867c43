#ifndef BACKUPD_NAMES_H
#define BACKUPD_NAMES_H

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

#endif
