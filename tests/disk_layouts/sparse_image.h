#ifndef TESTS_DISK_LAYOUTS_SPARSE_IMAGE_H
#define TESTS_DISK_LAYOUTS_SPARSE_IMAGE_H

// A disk's bytes read straight from its flat file, the data areas only
// (SEEK_DATA / SEEK_HOLE), so that a disk of terabytes with a few MiB of data
// is read and compared in those MiB. Holes read as zeros, as they do in the
// file.

#include <cstdint>
#include <map>
#include <string>

struct Sparse_Image
{
  static constexpr uint64_t PAGE = 64 * 1024;

  uint64_t size = 0;
  // Page number -> PAGE bytes (fewer for the last page); pages that read as
  // zeros only are left out.
  std::map<uint64_t, std::string> pages;
};

// The file's bytes; false with error when it cannot be read.
bool read_sparse_image(const std::string &path, Sparse_Image &image, std::string &error);

// Empty when the file holds the image's bytes; otherwise what differs: the
// size, how many pages differ and the first of them.
std::string sparse_difference(const Sparse_Image &expected, const std::string &actual_path);

#endif
