/*
 * Builds a repeatable in-memory disk and encodes chosen areas of it into an image string, with one
 * set of parameters per table row. A row from cases() goes to encode() together with the disk from
 * make_disk(), and expected_disk() builds the zero-filled disk holding the same areas to compare
 * with. The thread count is an argument of encode() and not part of a row, so one row can be
 * encoded with different counts.
 */
#include "threaded_image_cases.h"

#include "zolm/image_encoder.h"

#include <algorithm>
#include <random>

namespace threaded_image
{
  const unsigned char SET_UUID[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                      0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  const unsigned char IMAGE_UUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint64_t DISK_BYTES = 24ull << 20;

  std::string make_disk()
  {
    std::string disk(DISK_BYTES, '\0');
    std::mt19937_64 random(42);
    const std::string words = "the quick brown fox jumps over the lazy backup image descriptor ";
    for (uint64_t at = 0; at < DISK_BYTES; at += 8)
    {
      // One draw covers eight bytes. In text blocks value % 7 only shifts where the group starts
      // reading the 64-byte phrase, so the text stays compressible without repeating exactly.
      uint64_t const value = random();
      bool const text = (at / (256 << 10)) % 2 == 0;
      for (int i = 0; i < 8; ++i)
        disk[at + i] = text ? words[(at + i + value % 7) % words.size()] : static_cast<char>(value >> (8 * i));
    }
    return disk;
  }

  namespace
  {
    Areas scattered()
    {
      Areas areas;
      std::mt19937 random(7);
      // Starts advance by 4 KiB to 160 KiB and lengths run from 512 bytes to 8 KiB, so neighbours
      // can overlap; the 64 KiB margin keeps each area inside the disk.
      for (uint64_t at = 4096; at + (64 << 10) < DISK_BYTES; at += 4096 * (1 + random() % 40))
        areas.emplace_back(at, 512 * (1 + random() % 16));
      return areas;
    }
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
      {"no compression, one run", CODEC_NONE, 0, 65536, 1 << 20, 0, whole},
    };
  }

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
    // init() is given dedup_chunk before run_blk, the reverse of their order in Case; both are
    // size_t, so swapping them would still compile.
    if (!encoder.init(c.desc_blk, 512, 1, c.dedup_chunk, c.run_blk) ||
        !encoder.write_superblock(SET_UUID, IMAGE_UUID, 7, nullptr, 0))
      return std::string();
    for (const auto &area : c.areas)
      for (uint64_t at = area.first; at < area.first + area.second; at += 3 << 20)
      {
        // A 5 MiB area at 16 MiB goes in as 3 MiB and then 2 MiB.
        uint64_t const n = std::min<uint64_t>(3 << 20, area.first + area.second - at);
        if (!encoder.add(at, disk.data() + at, n))
          return std::string();
      }
    return encoder.finish() ? image : std::string();
  }

  std::string expected_disk(const Case &c, const std::string &disk)
  {
    std::string expected(DISK_BYTES, '\0');
    for (const auto &area : c.areas)
      expected.replace(area.first, area.second, disk, area.first, area.second);
    return expected;
  }
}
