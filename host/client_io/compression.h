#ifndef CLIENT_IO_COMPRESSION_H
#define CLIENT_IO_COMPRESSION_H

#include "client_io/client_io_base.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The storage client's compression methods, by name and by file-name suffix.
// COMPR_AUTO and COMPR_LZOP both compress with LZ4 (the fast LZ method of this
// storage library); COMPR_ZSTD with Zstandard.
//
// Names, case-insensitive: "none", "auto", "lzop" (also "lzo" and "lz4"),
// "zstd". Anything else, and an empty or null text, is COMPR_NONE.
Compression_Method compression_name_to_value(const char *name, size_t length);
const char *compression_value_to_name(Compression_Method method);
// "" for COMPR_NONE, ".lz4" for COMPR_AUTO and COMPR_LZOP, ".zst" for
// COMPR_ZSTD; "" for values out of range.
const char *compression_value_to_suffix(Compression_Method method);
// The method whose suffix ends path (".lz4" gives COMPR_LZOP), else
// COMPR_NONE: the stored name says how a file was written.
Compression_Method compression_of_path(const std::string &path);

// The codec of one block in a backup image, as stored in its descriptor.
enum Block_Codec
{
  CODEC_NONE = 0,
  CODEC_LZ4 = 1,
  CODEC_ZSTD = 2,
  CODEC_MAX = 3
};

Block_Codec block_codec_of(Compression_Method method);

#endif
