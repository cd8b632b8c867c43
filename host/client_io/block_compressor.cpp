#include "client_io/block_compressor.h"

#include <lz4.h>
#include <zstd.h>

Block_Compressor::Block_Compressor(Block_Codec codec, int level) : codec_(codec), level_(level)
{
  if (codec_ == CODEC_ZSTD)
  {
    zstd_ = ZSTD_createCCtx();
    if (zstd_ == nullptr)
      codec_ = CODEC_NONE;
    if (level_ <= 0)
      level_ = 1;  // the fastest level: backups are bound by time
  }
}

Block_Compressor::~Block_Compressor()
{
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(zstd_));
}

size_t Block_Compressor::bound(size_t n) const
{
  switch (codec_)
  {
  case CODEC_LZ4: return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
  case CODEC_ZSTD: return ZSTD_compressBound(n);
  default: return n;
  }
}

size_t Block_Compressor::compress(const void *in, size_t n, void *out, size_t capacity)
{
  size_t made = 0;
  if (codec_ == CODEC_LZ4)
  {
    int const r = LZ4_compress_default(static_cast<const char *>(in), static_cast<char *>(out), static_cast<int>(n),
                                       static_cast<int>(capacity));
    made = r > 0 ? static_cast<size_t>(r) : 0;
  }
  else if (codec_ == CODEC_ZSTD)
  {
    size_t const r = ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(zstd_), out, capacity, in, n, level_);
    made = ZSTD_isError(r) ? 0 : r;
  }
  return made < n ? made : 0;
}
