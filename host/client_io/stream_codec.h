#ifndef CLIENT_IO_STREAM_CODEC_H
#define CLIENT_IO_STREAM_CODEC_H

#include "client_io/compression.h"

#include <cstddef>
#include <memory>
#include <string>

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
