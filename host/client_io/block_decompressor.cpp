/*
 * Decompresses one stored block at a time with LZ4 or Zstandard, where expected is both the room
 * in out and the size that must come out. The Zstandard context is made at the first block that
 * needs it and reused until destruction.
 */
#include "client_io/block_decompressor.h"

#include <lz4.h>
#include <zstd.h>

Block_Decompressor::Block_Decompressor() = default;

Block_Decompressor::~Block_Decompressor()
{
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(zstd_));
}

bool Block_Decompressor::decompress(Block_Codec codec, const void *in, size_t n, void *out, size_t expected)
{
  if (codec == CODEC_LZ4)
  {
    int const r = LZ4_decompress_safe(static_cast<const char *>(in), static_cast<char *>(out), static_cast<int>(n),
                                      static_cast<int>(expected));
    return r >= 0 && static_cast<size_t>(r) == expected;
  }
  if (codec == CODEC_ZSTD)
  {
    if (zstd_ == nullptr)
      zstd_ = ZSTD_createDCtx();
    if (zstd_ == nullptr)
      return false;
    size_t const r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(zstd_), out, expected, in, n);
    return !ZSTD_isError(r) && r == expected;
  }
  // Other codecs, CODEC_NONE among them, are refused, so a block stored as it is must not be sent
  // here.
  return false;
}
