#ifndef ZOLM_BLOCKS_H
#define ZOLM_BLOCKS_H

#include <boost/optional.hpp>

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

// Sorts the list by offset and merges ranges that overlap or touch; empty
// ranges are dropped. A range reaching past the end of the 64-bit space is
// cut there.
void sort_and_merge(Blocks &blocks);

// The bytes present in both lists, sorted and merged; the lists need not be.
Blocks get_intersection(const Blocks &a, const Blocks &b);

// Splits the ranges, sorted and merged first, into at most parts lists of
// about equal byte counts, for parallel copying. Cuts fall on multiples of
// unit from the start of the disk, so no sector is shared by two parts.
// None when unit or parts is 0. No ranges give no parts.
boost::optional<Partitions> partition_blocks(const Blocks &blocks, uint64_t unit, uint32_t parts);

#endif
