#ifndef CLIENT_IO_COMPRESSION_H
#define CLIENT_IO_COMPRESSION_H

#include "client_io/client_io_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Compresses blocks of one image; keeps its compression context between
// blocks. Not shared between threads.
class Block_Compressor
{
public:
  Block_Compressor(Block_Codec codec, int level);
  ~Block_Compressor();
  Block_Compressor(const Block_Compressor &) = delete;
  Block_Compressor &operator=(const Block_Compressor &) = delete;

  Block_Codec codec() const { return codec_; }
  // Room out needs for n bytes of input.
  size_t bound(size_t n) const;
  // Compresses n bytes into out (of capacity bytes); the stored size, or 0 on
  // failure or when compressing does not make the block smaller (the caller
  // then stores it as it is).
  size_t compress(const void *in, size_t n, void *out, size_t capacity);

private:
  Block_Codec codec_;
  int level_;
  void *zstd_ = nullptr;
};

// Restores blocks; false when the stored bytes do not give exactly expected
// bytes.
class Block_Decompressor
{
public:
  Block_Decompressor();
  ~Block_Decompressor();
  Block_Decompressor(const Block_Decompressor &) = delete;
  Block_Decompressor &operator=(const Block_Decompressor &) = delete;

  bool decompress(Block_Codec codec, const void *in, size_t n, void *out, size_t expected);

private:
  void *zstd_ = nullptr;
};

// Whole-file compression of uploaded files (put_file / get_file): standard
// frames of the method (an LZ4 frame or a Zstandard frame, each with its
// content checksum), so a stored ".lz4" or ".zst" file is what its suffix
// says. Output is appended to out.
class Stream_Codec
{
public:
  virtual ~Stream_Codec() {}
  // Feeds n bytes; false on failure (error() says why).
  virtual bool update(const void *in, size_t n, std::string &out) = 0;
  // Ends the stream; for a decompressor, false when it was cut short.
  virtual bool finish(std::string &out) = 0;
  const std::string &error() const { return error_; }

  // Null for COMPR_NONE.
  static std::unique_ptr<Stream_Codec> compressor(Compression_Method method, int level);
  static std::unique_ptr<Stream_Codec> decompressor(Compression_Method method);

protected:
  std::string error_;
};

#endif
