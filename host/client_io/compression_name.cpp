/*
 * Looks up a compression method by its name in a small table, ignoring case, and returns
 * COMPR_NONE when nothing matches.
 */
#include "client_io/compression_name.h"

#include <strings.h>

#include <string>

Compression_Method compression_name_to_value(const char *name, size_t length)
{
  if (name == nullptr || length == 0)
    return COMPR_NONE;
  // strcasecmp() needs a terminated string, which name with its length may not be.
  std::string const text(name, length);
  struct Entry
  {
    const char *name;
    Compression_Method method;
  };
  static const Entry entries[] = {
    {"none", COMPR_NONE}, {"auto", COMPR_AUTO}, {"lzop", COMPR_LZOP}, {"lzo", COMPR_LZOP}, {"zstd", COMPR_ZSTD},
  };
  for (const Entry &entry : entries)
    if (strcasecmp(text.c_str(), entry.name) == 0)
      return entry.method;
  return COMPR_NONE;
}
