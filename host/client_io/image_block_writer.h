#ifndef CLIENT_IO_IMAGE_BLOCK_WRITER_H
#define CLIENT_IO_IMAGE_BLOCK_WRITER_H

#include "zolm/blocks.h"

#include <cstdint>

// The disk ranges an image writer copies into a backup image, in the order
// they are to be read. The list is filled before the writer starts: ranges
// are kept as given, neither sorted nor merged.
class Image_Block_Writer
{
public:
  void add_block(uint64_t offset, uint64_t length) { blocks_.push_back(Block(offset, length)); }
  void add_blocks(const Blocks &blocks)
  {
    blocks_.reserve(blocks_.size() + blocks.size());
    for (const Block &block : blocks)
      add_block(block.offset, block.length);
  }

  const Blocks &blocks() const { return blocks_; }

private:
  Blocks blocks_;
};

#endif
