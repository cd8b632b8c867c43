#ifndef ZOLM_URI_UTIL_H
#define ZOLM_URI_UTIL_H

#include "http/uri.h"

#include <cstring>
#include <string>

// Whether the URI names a deduplicating storage endpoint (its schemes are
// lower case; "DEDUP://" is not one).
inline bool is_dedup_uri(const URI &uri)
{
  static const char *const PREFIXES[] = {"dedup://", "dedups://", "ws://", "wss://"};
  std::string const text = uri.str();
  for (const char *prefix : PREFIXES)
  {
    if (text.compare(0, std::strlen(prefix), prefix) == 0)
      return true;
  }
  return false;
}

#endif
