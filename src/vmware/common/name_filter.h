#ifndef VMWARE_COMMON_NAME_FILTER_H
#define VMWARE_COMMON_NAME_FILTER_H

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

// The name filter of the inventory listings: a null or empty needle lets every
// name through; otherwise the name must contain the needle, compared without
// regard to case (byte by byte, in the C locale).
inline bool name_matches_needle(const char *needle, const std::string &name)
{
  if (needle == nullptr || *needle == '\0')
    return true;
  const char *needle_end = needle + std::strlen(needle);
  return std::search(name.begin(), name.end(), needle, needle_end, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != name.end();
}

#endif
