/*
 * Checks the block-range arithmetic by comparing results as text. One helper prints a list as
 * "[offset+length]" items, so a single string comparison covers the order, number and bounds of
 * the ranges. Another sums lengths, which lets the partition tests check that no byte is lost or
 * counted twice. Those tests also merge the parts again and expect the original list back.
 */
#include "zolm/blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace
{
  std::string show(const Blocks &blocks)
  {
    std::ostringstream out;
    for (const Block &b : blocks)
      out << "[" << b.offset << "+" << b.length << "]";
    return out.str();
  }

  uint64_t bytes(const Blocks &blocks)
  {
    uint64_t n = 0;
    for (const Block &b : blocks)
      n += b.length;
    return n;
  }

  struct Merge_Case
  {
    Blocks in;
    std::string out;
  };
}

TEST(Blocks, sort_and_merge)
{
  uint64_t const max = std::numeric_limits<uint64_t>::max();
  // Empty ranges vanish, so two of them give an empty list. In the last case max - 10 + 100 would
  // pass the 64-bit limit, so the length is cut to 10 and the range ends exactly at max.
  Merge_Case const cases[] = {
    {{}, ""},
    {{{0, 0}, {10, 0}}, ""},
    {{{512, 512}, {0, 512}}, "[0+1024]"},                   // touching ranges become one
    {{{100, 50}, {0, 10}, {120, 100}}, "[0+10][100+120]"},   // overlap, out of order
    {{{0, 1000}, {10, 10}}, "[0+1000]"},                     // contained
    {{{5, 1}, {5, 1}}, "[5+1]"},                             // duplicate
    {{{max - 10, 100}}, "[18446744073709551605+10]"},        // cut at the end of the space
  };
  for (const Merge_Case &c : cases)
  {
    Blocks blocks = c.in;
    sort_and_merge(blocks);
    EXPECT_EQ(show(blocks), c.out) << show(c.in);
  }
}

TEST(Blocks, intersection)
{
  // The second list is out of order on purpose: 50..150 meets 0..100 in [50+50], and 250..350
  // meets 200..300 in [250+50]. The result must be sorted whichever list comes first.
  Blocks const a = {{0, 100}, {200, 100}};
  Blocks const b = {{250, 100}, {50, 100}};
  EXPECT_EQ(show(get_intersection(a, b)), "[50+50][250+50]");
  EXPECT_EQ(show(get_intersection(b, a)), "[50+50][250+50]");
  EXPECT_EQ(show(get_intersection(a, {})), "");
  EXPECT_EQ(show(get_intersection({{0, 10}}, {{10, 10}})), "");
  EXPECT_EQ(show(get_intersection({{0, 1000}}, {{10, 5}, {3, 4}})), "[3+4][10+5]");
}

TEST(Blocks, partitions_are_balanced_on_sector_boundaries)
{
  Blocks const blocks = {{0, 10 * 512}, {100 * 512, 6 * 512}};
  for (uint32_t parts = 1; parts <= 20; ++parts)
  {
    boost::optional<Partitions> const split = partition_blocks(blocks, 512, parts);
    ASSERT_TRUE(split) << parts;
    EXPECT_LE(split->size(), parts);
    // The input holds 10 + 6 = 16 sectors, so asking for 17 to 20 parts can yield no more than 16
    // non-empty ones.
    EXPECT_GE(split->size(), std::min<size_t>(parts, 16));
    uint64_t total = 0;
    Blocks joined;
    for (const Blocks &part : *split)
    {
      EXPECT_FALSE(part.empty());
      for (const Block &b : part)
      {
        EXPECT_EQ(b.offset % 512, 0u);
        EXPECT_EQ(b.length % 512, 0u);
        joined.push_back(b);
      }
      total += bytes(part);
    }
    EXPECT_EQ(total, 16u * 512);
    sort_and_merge(joined);
    EXPECT_EQ(show(joined), show(blocks)) << parts;
  }
  boost::optional<Partitions> const two = partition_blocks(blocks, 512, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(bytes((*two)[0]), 8u * 512);
  EXPECT_EQ(bytes((*two)[1]), 8u * 512);
}

TEST(Blocks, partition_edge_cases)
{
  EXPECT_FALSE(partition_blocks({{0, 512}}, 0, 2));
  EXPECT_FALSE(partition_blocks({{0, 512}}, 512, 0));
  boost::optional<Partitions> const none = partition_blocks({}, 512, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One sector cannot be shared: one part.
  boost::optional<Partitions> const one = partition_blocks({{0, 512}}, 512, 4);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // Ranges not on sector boundaries keep their ends; cuts fall on boundaries.
  boost::optional<Partitions> const odd = partition_blocks({{100, 2000}}, 512, 2);
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 2u);
  // The range ends at 2100 and touches five sectors. The cut at 3 * 512 = 1536 gives three to the
  // first part and two to the second.
  EXPECT_EQ(show((*odd)[0]), "[100+1436]");
  EXPECT_EQ(show((*odd)[1]), "[1536+564]");
}
