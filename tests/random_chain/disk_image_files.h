#ifndef TESTS_RANDOM_CHAIN_DISK_IMAGE_FILES_H
#define TESTS_RANDOM_CHAIN_DISK_IMAGE_FILES_H

// Disk contents read straight from files: the copy of a source disk kept for
// each committed point, and the comparison of a restored disk with it.

#include <cstdint>
#include <string>

// Copies the file, leaving holes where the source reads as whole zero
// blocks; false when either file fails.
bool copy_disk_file(const std::string &from, const std::string &to);

// True when the file reads as zeros only.
bool disk_file_blank(const std::string &path);

// Empty when both files hold the same bytes; otherwise what differs: the
// sizes, the number of differing bytes and the first differing ranges.
std::string disk_difference(const std::string &expected_path, const std::string &actual_path);

#endif
