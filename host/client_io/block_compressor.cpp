#include "client_io/block_compressor.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>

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
    // The levels of the lz4 tool: up to 2 the fast mode, 3 to 12 the high
    // compression mode; a negative level is the fast mode's acceleration
    // (lz4 --fast=N).
    const char *src = static_cast<const char *>(in);
    char *dst = static_cast<char *>(out);
    int r;
    if (level_ >= LZ4HC_CLEVEL_MIN)
    {
      if (lz4hc_state_.empty())
        lz4hc_state_.resize(static_cast<size_t>(LZ4_sizeofStateHC()));
      r = LZ4_compress_HC_extStateHC(lz4hc_state_.data(), src, dst, static_cast<int>(n), static_cast<int>(capacity),
                                     std::min(level_, static_cast<int>(LZ4HC_CLEVEL_MAX)));
    }
    else
      r = LZ4_compress_fast(src, dst, static_cast<int>(n), static_cast<int>(capacity), level_ < 0 ? -level_ : 1);
    made = r > 0 ? static_cast<size_t>(r) : 0;
  }
  else if (codec_ == CODEC_ZSTD)
  {
    size_t const r = ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(zstd_), out, capacity, in, n, level_);
    made = ZSTD_isError(r) ? 0 : r;
  }
  return made < n ? made : 0;
}
