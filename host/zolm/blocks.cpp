#include "zolm/blocks.h"

#include <algorithm>
#include <limits>

namespace
{
  // The end of a range, kept inside the 64-bit space.
  uint64_t end_of(const Block &block)
  {
    uint64_t const max = std::numeric_limits<uint64_t>::max();
    return block.length > max - block.offset ? max : block.offset + block.length;
  }
}

void sort_and_merge(Blocks &blocks)
{
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const Block &b) { return b.length == 0; }),
               blocks.end());
  std::sort(blocks.begin(), blocks.end(), [](const Block &x, const Block &y) { return x.offset < y.offset; });
  size_t out = 0;
  for (size_t i = 0; i < blocks.size(); ++i)
  {
    uint64_t const end = end_of(blocks[i]);
    if (out > 0 && blocks[i].offset <= end_of(blocks[out - 1]))
    {
      Block &last = blocks[out - 1];
      last.length = std::max(end_of(last), end) - last.offset;
    }
    else
    {
      blocks[out++] = Block(blocks[i].offset, end - blocks[i].offset);
    }
  }
  blocks.resize(out);
}

Blocks get_intersection(const Blocks &a, const Blocks &b)
{
  Blocks x(a), y(b);
  sort_and_merge(x);
  sort_and_merge(y);
  Blocks result;
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size())
  {
    uint64_t const begin = std::max(x[i].offset, y[j].offset);
    uint64_t const end = std::min(end_of(x[i]), end_of(y[j]));
    if (begin < end)
      result.push_back(Block(begin, end - begin));
    if (end_of(x[i]) < end_of(y[j]))
      ++i;
    else
      ++j;
  }
  return result;
}

boost::optional<Partitions> partition_blocks(const Blocks &blocks, uint64_t unit, uint32_t parts)
{
  if (unit == 0 || parts == 0)
    return boost::none;
  Blocks sorted(blocks);
  sort_and_merge(sorted);

  uint64_t total = 0;
  for (const Block &b : sorted)
    total += b.length;  // merged ranges never overlap, so the sum fits
  Partitions result;
  if (total == 0)
    return result;

  // Each new part takes an equal share of what is left, in whole units, so
  // the rounding of the first parts does not starve the last ones.
  uint64_t remaining = total;
  uint32_t left = parts;
  uint64_t share = 0;
  uint64_t taken = 0;
  for (const Block &b : sorted)
  {
    uint64_t offset = b.offset;
    uint64_t const end = end_of(b);
    while (offset < end)
    {
      if (result.empty() || (taken >= share && left > 0))
      {
        result.emplace_back();
        uint64_t const even = remaining / left + (remaining % left != 0 ? 1 : 0);
        share = (even / unit + (even % unit != 0 ? 1 : 0)) * unit;
        --left;
        taken = 0;
      }
      uint64_t cut = end;
      if (left > 0 && end - offset > share - std::min(taken, share))
      {
        // Cut where the part is full, moved up to the next unit boundary.
        uint64_t const want = offset + (share - taken);
        uint64_t const rounded = want % unit == 0 ? want : want + (unit - want % unit);
        cut = rounded < want || rounded > end ? end : rounded;
      }
      result.back().push_back(Block(offset, cut - offset));
      taken += cut - offset;
      remaining -= cut - offset;
      offset = cut;
    }
  }
  return result;
}
