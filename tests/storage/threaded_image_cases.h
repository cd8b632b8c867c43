#ifndef TESTS_STORAGE_THREADED_IMAGE_CASES_H
#define TESTS_STORAGE_THREADED_IMAGE_CASES_H

// Disks and images for the tests of the image encoder and parser working on
// threads of their own: a disk of text and random bytes, a table of codecs,
// descriptor sizes and area orders, and the images they make.

#include "client_io/compression.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace threaded_image
{
  extern const unsigned char SET_UUID[16];
  extern const unsigned char IMAGE_UUID[16];
  extern const uint64_t DISK_BYTES;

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

  // A disk of text and random bytes by turns, 256 KiB each.
  std::string make_disk();
  std::vector<Case> cases();
  // Encodes the areas of the disk, handing them over in pieces of at most
  // 3 MiB as a reader does; the image, empty when the encoder failed.
  std::string encode(const Case &c, const std::string &disk, size_t threads);
  // The disk with only the case's areas of it, zeros elsewhere.
  std::string expected_disk(const Case &c, const std::string &disk);
}

#endif
