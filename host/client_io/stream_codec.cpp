/*
 * Compresses and decompresses byte streams as a single LZ4 or Zstandard frame, appending the
 * result to the caller's string. The factories at the end pick a class by codec; the caller then
 * feeds update() as often as needed and calls finish() once. The classes enlarge the string, let
 * the library write into the new space, and trim it to what was produced. A constructor cannot
 * report a failed context, so a null ctx_ is checked on use and reported through error_.
 */
#include "client_io/stream_codec.h"

#include <lz4frame.h>
#include <zstd.h>

namespace
{
  // The input taken per step when compressing LZ4, and the output space offered per round
  // elsewhere; it limits how far out grows at a time.
  const size_t STREAM_CHUNK = 128 * 1024;

  // The context gathers input into blocks, so update() may append little or nothing for a small
  // input; finish() brings out the rest.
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
      // Puts the frame header ahead of the first data; once it is written, later calls pass
      // straight through.
      if (!begin(out))
        return false;
      const char *p = static_cast<const char *>(in);
      while (n > 0)
      {
        size_t const step = n < STREAM_CHUNK ? n : STREAM_CHUNK;
        // The bound allows for data the context already holds as well as for this step, so the
        // library has room for its worst case.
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
      // Needed here too: without any update() before it, an empty input still becomes a complete
      // frame with its header.
      if (!begin(out))
        return false;
      // For 0 bytes of new input, the bound is the room needed to flush what is buffered and close
      // the frame.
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

  // Accepts exactly one frame. done_ records that its end was reached, which update() uses to
  // refuse trailing data and finish() to detect a truncated stream.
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
        // Tested only while input remains, so an update() that stops exactly at the frame's end
        // succeeds, while a second frame appended to the first is refused.
        if (done_)
        {
          error_ = "LZ4: data after the end of the frame";
          return false;
        }
        size_t const at = out.size();
        out.resize(at + STREAM_CHUNK);
        // Both go in as the space and input offered and come back as the bytes written and read,
        // which may be fewer; the loop then offers the remaining input again.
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
        // 0 means the frame is fully decoded; any other value is only a hint of how much input
        // comes next.
        done_ = hint == 0;
      }
      return true;
    }

    bool finish(std::string &) override
    {
      // update() has already delivered the data, so only completeness is left to check. Empty
      // input never sets done_ and counts as cut short.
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
        // Ends the frame with a checksum of the content, which the library verifies on
        // decompression.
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
        // Feeding stops once the input is consumed, though the context may still hold data; ending
        // repeats until the library has nothing left to flush. With 300 KiB to flush, the rounds
        // yield 128, 128 and 44 KiB.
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
      // input.pos advances with each call, so every round resumes where the last one stopped.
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

std::unique_ptr<Stream_Codec> Stream_Codec::compressor(Compression_Method method, int level)
{
  switch (block_codec_of(method))
  {
  case CODEC_LZ4: return std::unique_ptr<Stream_Codec>(new LZ4_Frame_Compressor(level));
  // Zero and negative levels become 3, so Zstandard's negative fast levels cannot be chosen here;
  // LZ4 gets the level unchanged.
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
