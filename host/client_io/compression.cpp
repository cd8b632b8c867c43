#include "client_io/compression.h"

#include <lz4.h>
#include <lz4frame.h>
#include <zstd.h>

#include <strings.h>

#include <cstring>

#include <vector>

namespace
{
  bool name_is(const char *name, size_t length, const char *candidate)
  {
    return strlen(candidate) == length && strncasecmp(name, candidate, length) == 0;
  }

  bool ends_with(const std::string &text, const char *suffix)
  {
    size_t const n = strlen(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
  }

  const size_t STREAM_CHUNK = 128 * 1024;

  class LZ4_Frame_Compressor : public Stream_Codec
  {
  public:
    explicit LZ4_Frame_Compressor(int level)
    {
      LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION);
      prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      prefs_.frameInfo.blockSizeID = LZ4F_max256KB;
      prefs_.compressionLevel = level;
    }
    ~LZ4_Frame_Compressor() override { LZ4F_freeCompressionContext(ctx_); }

    bool update(const void *in, size_t n, std::string &out) override
    {
      if (!begin(out))
        return false;
      const char *p = static_cast<const char *>(in);
      while (n > 0)
      {
        size_t const step = n < STREAM_CHUNK ? n : STREAM_CHUNK;
        size_t const cap = LZ4F_compressBound(step, &prefs_);
        size_t const at = out.size();
        out.resize(at + cap);
        size_t const made = LZ4F_compressUpdate(ctx_, &out[at], cap, p, step, nullptr);
        if (LZ4F_isError(made))
          return fail(made);
        out.resize(at + made);
        p += step;
        n -= step;
      }
      return true;
    }

    bool finish(std::string &out) override
    {
      if (!begin(out))
        return false;
      size_t const cap = LZ4F_compressBound(0, &prefs_);
      size_t const at = out.size();
      out.resize(at + cap);
      size_t const made = LZ4F_compressEnd(ctx_, &out[at], cap, nullptr);
      if (LZ4F_isError(made))
        return fail(made);
      out.resize(at + made);
      return true;
    }

  private:
    bool begin(std::string &out)
    {
      if (ctx_ == nullptr)
      {
        error_ = "cannot create an LZ4 context";
        return false;
      }
      if (begun_)
        return true;
      size_t const at = out.size();
      out.resize(at + LZ4F_HEADER_SIZE_MAX);
      size_t const made = LZ4F_compressBegin(ctx_, &out[at], LZ4F_HEADER_SIZE_MAX, &prefs_);
      if (LZ4F_isError(made))
        return fail(made);
      out.resize(at + made);
      begun_ = true;
      return true;
    }

    bool fail(size_t code)
    {
      error_ = std::string("LZ4: ") + LZ4F_getErrorName(code);
      return false;
    }

    LZ4F_cctx *ctx_ = nullptr;
    LZ4F_preferences_t prefs_ = LZ4F_INIT_PREFERENCES;
    bool begun_ = false;
  };

  class LZ4_Frame_Decompressor : public Stream_Codec
  {
  public:
    LZ4_Frame_Decompressor() { LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION); }
    ~LZ4_Frame_Decompressor() override { LZ4F_freeDecompressionContext(ctx_); }

    bool update(const void *in, size_t n, std::string &out) override
    {
      if (ctx_ == nullptr)
      {
        error_ = "cannot create an LZ4 context";
        return false;
      }
      const char *p = static_cast<const char *>(in);
      while (n > 0)
      {
        if (done_)
        {
          error_ = "LZ4: data after the end of the frame";
          return false;
        }
        size_t const at = out.size();
        out.resize(at + STREAM_CHUNK);
        size_t produced = STREAM_CHUNK, consumed = n;
        size_t const hint = LZ4F_decompress(ctx_, &out[at], &produced, p, &consumed, nullptr);
        if (LZ4F_isError(hint))
        {
          error_ = std::string("LZ4: ") + LZ4F_getErrorName(hint);
          return false;
        }
        out.resize(at + produced);
        p += consumed;
        n -= consumed;
        done_ = hint == 0;
      }
      return true;
    }

    bool finish(std::string &) override
    {
      if (!done_)
        error_ = "LZ4: the frame is cut short";
      return done_;
    }

  private:
    LZ4F_dctx *ctx_ = nullptr;
    bool done_ = false;
  };

  class Zstd_Stream_Compressor : public Stream_Codec
  {
  public:
    explicit Zstd_Stream_Compressor(int level) : ctx_(ZSTD_createCCtx())
    {
      if (ctx_ != nullptr)
      {
        ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
      }
    }
    ~Zstd_Stream_Compressor() override { ZSTD_freeCCtx(ctx_); }

    bool update(const void *in, size_t n, std::string &out) override { return run(in, n, ZSTD_e_continue, out); }
    bool finish(std::string &out) override { return run(nullptr, 0, ZSTD_e_end, out); }

  private:
    bool run(const void *in, size_t n, ZSTD_EndDirective mode, std::string &out)
    {
      if (ctx_ == nullptr)
      {
        error_ = "cannot create a Zstandard context";
        return false;
      }
      ZSTD_inBuffer input = {in, n, 0};
      for (;;)
      {
        size_t const at = out.size();
        out.resize(at + STREAM_CHUNK);
        ZSTD_outBuffer output = {&out[at], STREAM_CHUNK, 0};
        size_t const left = ZSTD_compressStream2(ctx_, &output, &input, mode);
        out.resize(at + output.pos);
        if (ZSTD_isError(left))
        {
          error_ = std::string("Zstandard: ") + ZSTD_getErrorName(left);
          return false;
        }
        if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size)
          return true;
      }
    }

    ZSTD_CCtx *ctx_;
  };

  class Zstd_Stream_Decompressor : public Stream_Codec
  {
  public:
    Zstd_Stream_Decompressor() : ctx_(ZSTD_createDCtx()) {}
    ~Zstd_Stream_Decompressor() override { ZSTD_freeDCtx(ctx_); }

    bool update(const void *in, size_t n, std::string &out) override
    {
      if (ctx_ == nullptr)
      {
        error_ = "cannot create a Zstandard context";
        return false;
      }
      ZSTD_inBuffer input = {in, n, 0};
      while (input.pos < input.size)
      {
        if (done_)
        {
          error_ = "Zstandard: data after the end of the frame";
          return false;
        }
        size_t const at = out.size();
        out.resize(at + STREAM_CHUNK);
        ZSTD_outBuffer output = {&out[at], STREAM_CHUNK, 0};
        size_t const hint = ZSTD_decompressStream(ctx_, &output, &input);
        out.resize(at + output.pos);
        if (ZSTD_isError(hint))
        {
          error_ = std::string("Zstandard: ") + ZSTD_getErrorName(hint);
          return false;
        }
        done_ = hint == 0;
      }
      return true;
    }

    bool finish(std::string &) override
    {
      if (!done_)
        error_ = "Zstandard: the frame is cut short";
      return done_;
    }

  private:
    ZSTD_DCtx *ctx_;
    bool done_ = false;
  };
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
  return false;
}

std::unique_ptr<Stream_Codec> Stream_Codec::compressor(Compression_Method method, int level)
{
  switch (block_codec_of(method))
  {
  case CODEC_LZ4: return std::unique_ptr<Stream_Codec>(new LZ4_Frame_Compressor(level));
  case CODEC_ZSTD: return std::unique_ptr<Stream_Codec>(new Zstd_Stream_Compressor(level <= 0 ? 3 : level));
  default: return nullptr;
  }
}

std::unique_ptr<Stream_Codec> Stream_Codec::decompressor(Compression_Method method)
{
  switch (block_codec_of(method))
  {
  case CODEC_LZ4: return std::unique_ptr<Stream_Codec>(new LZ4_Frame_Decompressor);
  case CODEC_ZSTD: return std::unique_ptr<Stream_Codec>(new Zstd_Stream_Decompressor);
  default: return nullptr;
  }
}
