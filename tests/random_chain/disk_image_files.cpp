/*
 * Copies and compares disk files by reading them whole into memory, so each call needs room for
 * the full size of its files. The copy is sparse but reads the same as its source, which lets
 * disk_difference() compare a restored disk with it byte by byte.
 */
#include "disk_image_files.h"

#include "support/test_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

bool copy_disk_file(const std::string &from, const std::string &to)
{
  std::string const bytes = read_file(from);
  int const fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // The full length is set before any data is written, so skipped blocks read as zeros and a blank
  // tail still counts in the size. O_TRUNC has already dropped old contents that would otherwise
  // show through the holes.
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  size_t const block = 4096;
  static const std::string zeros(block, '\0');
  for (size_t at = 0; ok && at < bytes.size(); at += block)
  {
    // The last block may be short: a file of 10000 bytes ends with 1808 bytes at 8192, compared
    // with as many zeros.
    size_t const n = std::min(block, bytes.size() - at);
    if (bytes.compare(at, n, zeros, 0, n) != 0)
      ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  // close() stands first so that it runs even after a failed write, and its own error makes the
  // copy fail too.
  return ::close(fd) == 0 && ok;
}

bool disk_file_blank(const std::string &path)
{
  std::string const bytes = read_file(path);
  // An empty file counts as blank.
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

std::string disk_difference(const std::string &expected_path, const std::string &actual_path)
{
  std::string const expected = read_file(expected_path);
  std::string const actual = read_file(actual_path);
  if (expected == actual)
    return std::string();
  std::ostringstream text;
  if (expected.size() != actual.size())
  {
    text << "size " << actual.size() << " where the source had " << expected.size();
    if (actual.size() < expected.size())
      text << " (the missing tail held "
           << expected.size() - actual.size() -
                static_cast<size_t>(std::count(expected.begin() + static_cast<long>(actual.size()), expected.end(), '\0'))
           << " bytes of data)";
    text << "; ";
  }
  size_t const common = std::min(expected.size(), actual.size());
  uint64_t differing = 0, zero_where_data = 0, data_where_zero = 0;
  int ranges = 0;
  size_t range_start = 0;
  bool in_range = false;
  // The extra pass at i == common never differs; it closes a range that reaches the end of the
  // shorter file.
  for (size_t i = 0; i <= common; ++i)
  {
    bool const differs = i < common && expected[i] != actual[i];
    if (differs)
    {
      ++differing;
      zero_where_data += actual[i] == '\0' ? 1 : 0;
      data_where_zero += expected[i] == '\0' ? 1 : 0;
    }
    if (differs && !in_range)
    {
      in_range = true;
      range_start = i;
    }
    // A range ends after 512 equal bytes.
    if (in_range && !differs && (i == common || expected.compare(i, 512, actual, i, 512) == 0))
    {
      in_range = false;
      // Only the first six ranges are printed, but all are counted for the summary.
      if (++ranges <= 6)
        text << "[" << range_start << ", " << i << ") ";
    }
  }
 // Only the sizes differ here; the common part is equal.
 if (differing == 0)
    return text.str();
  text << differing << " bytes differ in " << ranges << " ranges (" << zero_where_data
       << " read zero where the source had data, " << data_where_zero << " hold data where the source had zeros)";
  return text.str();
}
