#ifndef ZOLM_BLOCKS_H
#define ZOLM_BLOCKS_H

#include <cstdint>
#include <vector>

// A byte range of a disk. VDDK counts in 512-byte sectors; these are bytes.
struct Block
{
  Block() = default;
  Block(uint64_t block_offset, uint64_t block_length) : offset(block_offset), length(block_length) {}

  uint64_t offset = 0;  // from the start of the disk
  uint64_t length = 0;
};

typedef std::vector<Block> Blocks;
// A disk's ranges split into parts, one element per part.
typedef std::vector<Blocks> Partitions;

#endif
