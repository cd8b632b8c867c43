// The image encoder compressing on threads of its own writes the very image
// it writes on the caller's thread, byte for byte, whatever the codec, the
// descriptor sizes and the order of the areas; the image reads back as the
// disk's data; and a sink that stops the encoder stops it cleanly.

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

namespace
{
  const unsigned char SET_UUID[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                      0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  const unsigned char IMAGE_UUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint64_t DISK_BYTES = 24ull << 20;

  // A disk of text and random bytes by turns, 256 KiB each.
  std::string make_disk()
  {
    std::string disk(DISK_BYTES, '\0');
    std::mt19937_64 random(42);
    const std::string words = "the quick brown fox jumps over the lazy backup image descriptor ";
    for (uint64_t at = 0; at < DISK_BYTES; at += 8)
    {
      uint64_t const value = random();
      bool const text = (at / (256 << 10)) % 2 == 0;
      for (int i = 0; i < 8; ++i)
        disk[at + i] = text ? words[(at + i + value % 7) % words.size()] : static_cast<char>(value >> (8 * i));
    }
    return disk;
  }

  typedef std::vector<std::pair<uint64_t, uint64_t>> Areas;  // offset, length

  struct Case
  {
    const char *name;
    Block_Codec codec;
    int level;
    size_t desc_blk;
    size_t run_blk;
    size_t dedup_chunk;
    Areas areas;
  };

  Areas scattered()
  {
    Areas areas;
    std::mt19937 random(7);
    for (uint64_t at = 4096; at + (64 << 10) < DISK_BYTES; at += 4096 * (1 + random() % 40))
      areas.emplace_back(at, 512 * (1 + random() % 16));
    return areas;
  }

  std::vector<Case> cases()
  {
    Areas const whole = {{0, DISK_BYTES}};
    Areas const back_and_forth = {{8 << 20, 6 << 20}, {1 << 20, 3 << 20}, {16 << 20, 5 << 20}, {512, 1024}};
    return {
      {"LZ4, one run", CODEC_LZ4, 1, 65536, 1 << 20, 0, whole},
      {"Zstandard, one run", CODEC_ZSTD, 1, 65536, 1 << 20, 0, whole},
      {"LZ4 high compression, one run", CODEC_LZ4, 9, 65536, 1 << 20, 0, whole},
      {"LZ4, scattered areas", CODEC_LZ4, 1, 65536, 1 << 20, 0, scattered()},
      {"Zstandard, areas before earlier ones", CODEC_ZSTD, 1, 65536, 4 << 20, 0, back_and_forth},
      {"LZ4, dedup chunks", CODEC_LZ4, 1, 65536, 0, 1 << 20, back_and_forth},
    };
  }

  // Encodes the areas of the disk, handing them over in pieces of at most
  // 3 MiB as a reader does; the image, empty when the encoder failed.
  std::string encode(const Case &c, const std::string &disk, size_t threads)
  {
    std::string image;
    zolm::Image_Encoder encoder(
      [&image](const void *data, size_t n) {
        image.append(static_cast<const char *>(data), n);
        return true;
      },
      c.codec, c.level);
    encoder.set_threads(threads);
    if (!encoder.init(c.desc_blk, 512, 1, c.dedup_chunk, c.run_blk) ||
        !encoder.write_superblock(SET_UUID, IMAGE_UUID, 7, nullptr, 0))
      return std::string();
    for (const auto &area : c.areas)
      for (uint64_t at = area.first; at < area.first + area.second; at += 3 << 20)
      {
        uint64_t const n = std::min<uint64_t>(3 << 20, area.first + area.second - at);
        if (!encoder.add(at, disk.data() + at, n))
          return std::string();
      }
    return encoder.finish() ? image : std::string();
  }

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
    std::string expected(DISK_BYTES, '\0');
    for (const auto &area : c.areas)
      expected.replace(area.first, area.second, disk, area.first, area.second);
    EXPECT_TRUE(read_back == expected) << "the image does not read back as the disk's areas";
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
