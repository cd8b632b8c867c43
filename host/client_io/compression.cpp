/*
 * Maps compression methods to and from their option names, file-name suffixes and block codecs.
 * The functions keep no state, and values they do not know fall back to no compression instead of
 * failing.
 */
#include "client_io/compression.h"

#include <strings.h>

#include <cstring>

namespace
{
  // name need not end in a null, so the lengths are compared first; this also keeps "lz" from
  // matching "lzop".
  bool name_is(const char *name, size_t length, const char *candidate)
  {
    return strlen(candidate) == length && strncasecmp(name, candidate, length) == 0;
  }

  // The text must be longer than the suffix: "a.lz4" matches, but a bare ".lz4" does not.
  bool ends_with(const std::string &text, const char *suffix)
  {
    size_t const n = strlen(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
  }
}

Compression_Method compression_name_to_value(const char *name, size_t length)
{
  if (name == nullptr || length == 0)
    return COMPR_NONE;
  if (name_is(name, length, "auto"))
    return COMPR_AUTO;
  if (name_is(name, length, "lzop") || name_is(name, length, "lzo") || name_is(name, length, "lz4"))
    return COMPR_LZOP;
  if (name_is(name, length, "zstd"))
    return COMPR_ZSTD;
  return COMPR_NONE;
}

const char *compression_value_to_name(Compression_Method method)
{
  switch (method)
  {
  case COMPR_NONE: return "none";
  case COMPR_AUTO: return "auto";
  case COMPR_LZOP: return "lzop";
  case COMPR_ZSTD: return "zstd";
  default: return "none";
  }
}

const char *compression_value_to_suffix(Compression_Method method)
{
  switch (method)
  {
  case COMPR_AUTO:
  case COMPR_LZOP: return ".lz4";
  case COMPR_ZSTD: return ".zst";
  default: return "";
  }
}

// The suffix cannot tell COMPR_AUTO from COMPR_LZOP, so a file written with either comes back as
// COMPR_LZOP.
Compression_Method compression_of_path(const std::string &path)
{
  if (ends_with(path, ".lz4"))
    return COMPR_LZOP;
  if (ends_with(path, ".zst"))
    return COMPR_ZSTD;
  return COMPR_NONE;
}

Block_Codec block_codec_of(Compression_Method method)
{
  switch (method)
  {
  case COMPR_AUTO:
  case COMPR_LZOP: return CODEC_LZ4;
  case COMPR_ZSTD: return CODEC_ZSTD;
  default: return CODEC_NONE;
  }
}
