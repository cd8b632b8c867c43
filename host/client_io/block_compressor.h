#ifndef CLIENT_IO_BLOCK_COMPRESSOR_H
#define CLIENT_IO_BLOCK_COMPRESSOR_H

#include "client_io/compression.h"

#include <cstddef>
#include <vector>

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
  // LZ4's high compression state, made at the first block that needs it.
  std::vector<char> lz4hc_state_;
};

#endif
