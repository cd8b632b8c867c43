#ifndef CLIENT_IO_BLOCK_DECOMPRESSOR_H
#define CLIENT_IO_BLOCK_DECOMPRESSOR_H

#include "client_io/compression.h"

#include <cstddef>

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

#endif
