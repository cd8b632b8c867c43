// The image encoder compressing on threads of its own writes the very image
// it writes on the caller's thread, byte for byte, whatever the codec, the
// descriptor sizes and the order of the areas; the image reads back as the
// disk's data; and a sink that stops the encoder stops it cleanly.

#include "threaded_image_cases.h"

#include "zolm/image_data_callback.h"
#include "zolm/image_encoder.h"
#include "zolm/image_format.h"
#include "zolm/image_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace threaded_image;

namespace
{
  // The disk as the image holds it: zeros where it holds nothing; error
  // set when the image does not parse whole.
  std::string decode(const std::string &image, std::string &error)
  {
    std::string disk(DISK_BYTES, '\0');
    zolm::Image_Data_Callback callback(
      [&disk](uint64_t offset, const unsigned char *data, size_t n) {
        if (offset + n > disk.size())
          return false;
        disk.replace(offset, n, reinterpret_cast<const char *>(data), n);
        return true;
      },
      [](const zolm::Image_Parser::Superblock &) { return true; });
    zolm::Image_Parser parser(callback);
    for (size_t at = 0; at < image.size(); at += 1 << 20)
    {
      size_t consumed = 0;
      if (!parser.parse(image.data() + at, std::min<size_t>(image.size() - at, 1 << 20), consumed))
      {
        error = parser.error_text();
        return disk;
      }
    }
    if (parser.state() != zolm::Image_Parser::STATE_DESC_HDR)
      error = "cut short";
    return disk;
  }
}

TEST(Image_Encoder_Threads, the_image_is_the_same_byte_for_byte_and_reads_back_as_the_disk)
{
  std::string const disk = make_disk();
  for (const Case &c : cases())
  {
    SCOPED_TRACE(c.name);
    std::string const alone = encode(c, disk, 0);
    std::string const threaded = encode(c, disk, 3);
    ASSERT_FALSE(alone.empty());
    // The superblock's time (and so its checksum) is the second it was
    // written in.
    std::string same_time = threaded;
    same_time.replace(zolm::image::SB_TIME, 8, alone, zolm::image::SB_TIME, 8);
    same_time.replace(zolm::image::SB_CRC, 4, alone, zolm::image::SB_CRC, 4);
    size_t first = 0;
    while (first < std::min(same_time.size(), alone.size()) && same_time[first] == alone[first])
      ++first;
    EXPECT_TRUE(same_time == alone) << "the image differs from byte " << first << ": " << threaded.size()
                                    << " bytes beside " << alone.size();
    std::string error;
    std::string const read_back = decode(threaded, error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(read_back == expected_disk(c, disk)) << "the image does not read back as the disk's areas";
  }
}

TEST(Image_Encoder_Threads, a_sink_that_refuses_stops_the_encoder_and_nothing_more_is_written)
{
  std::string const disk = make_disk();
  Case const c = cases().front();
  for (size_t limit : {size_t(0), size_t(100), size_t(3) << 20, size_t(5) << 20})
  {
    SCOPED_TRACE(limit);
    size_t taken = 0;
    int refusals = 0;
    bool ok = true;
    {
      zolm::Image_Encoder encoder(
        [&](const void *, size_t n) {
          if (taken + n > limit)
            return ++refusals, false;
          taken += n;
          return true;
        },
        c.codec, c.level);
      encoder.set_threads(3);
      ok = encoder.init(c.desc_blk, 512, 1, c.dedup_chunk, c.run_blk) &&
           encoder.write_superblock(SET_UUID, IMAGE_UUID, 7, nullptr, 0);
      for (uint64_t at = 0; ok && at < DISK_BYTES; at += 1 << 20)
        ok = encoder.add(at, disk.data() + at, 1 << 20);
      ok = ok && encoder.finish();
      if (!ok)
      {
        EXPECT_EQ(encoder.error(), "the image could not be written");
      }
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(refusals, 1) << "nothing is offered after the first refusal";
    EXPECT_LE(taken, limit);
  }
}
