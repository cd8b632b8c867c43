#ifndef ZOLM_PATH_APPEND_SEP_H
#define ZOLM_PATH_APPEND_SEP_H

#include <string>

// Ends a directory path with the separator, so a name can follow; an empty
// path stays empty (it names no directory).
inline std::string &path_append_sep(std::string &res, char sep = '/')
{
  if (!res.empty() && res.back() != sep)
    res += sep;
  return res;
}

inline std::string path_append_sep_copy(std::string res, char sep = '/')
{
  path_append_sep(res, sep);
  return res;
}

#endif
