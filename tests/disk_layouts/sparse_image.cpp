/*
 * Loads a flat file as a map of its non-zero pages and compares such a map with another file.
 * read_sparse_image walks the data areas the file system reports, reads the pages they touch and
 * keeps those that hold a non-zero byte. sparse_difference loads the second file the same way and
 * merges the two sorted maps. Since pages of zeros are dropped on both sides, stored zeros and a
 * hole compare as equal.
 */
#include "sparse_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace
{
  // More data than this in a restored file of a sparse source means the
  // restore wrote the holes: reported, not read.
  const uint64_t MOST_DATA_READ = 1ULL << 30;

  bool all_zero(const std::string &bytes)
  {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
  }

  bool read_page(int fd, uint64_t page, uint64_t size, std::string &bytes)
  {
    // The page must start before size, or the unsigned subtraction wraps. With a size of 100000,
    // page 1 starts at 65536 and gets 34464 bytes.
    uint64_t const offset = page * Sparse_Image::PAGE;
    bytes.assign(static_cast<size_t>(std::min(Sparse_Image::PAGE, size - offset)), '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
      // pread may return less than asked, so reading resumes at done; 0 means the file ended early
      // and counts as a failure.
      ssize_t const n = ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
}

bool read_sparse_image(const std::string &path, Sparse_Image &image, std::string &error)
{
  image = Sparse_Image();
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return error = "cannot open " + path, false;
  struct stat st;
  if (::fstat(fd, &st) != 0)
  {
    ::close(fd);
    return error = "cannot stat " + path, false;
  }
  image.size = static_cast<uint64_t>(st.st_size);
  uint64_t read_bytes = 0;
  off_t at = 0;
  bool ok = true;
  while (ok && static_cast<uint64_t>(at) < image.size)
  {
    off_t const data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0)
      break; // no data after at
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
      hole = static_cast<off_t>(image.size);
    // The area's length is added before any of it is read, so the limit stops the work up front;
    // exactly MOST_DATA_READ bytes still pass.
    read_bytes += static_cast<uint64_t>(hole - data);
    if (read_bytes > MOST_DATA_READ)
    {
      error = path + " holds more than " + std::to_string(MOST_DATA_READ) + " bytes of data";
      ok = false;
      break;
    }
    // Areas need not start or end on a PAGE boundary: data from 4096 to 70000 touches pages 0 and
    // 1, and both are read whole.
    for (uint64_t page = static_cast<uint64_t>(data) / Sparse_Image::PAGE;
         ok && page * Sparse_Image::PAGE < static_cast<uint64_t>(hole); ++page)
    {
      // Two areas can share a page, and the first visit stored its full bytes.
      if (image.pages.count(page) != 0)
        continue;
      std::string bytes;
      if (!read_page(fd, page, image.size, bytes))
      {
        error = "cannot read " + path;
        ok = false;
      }
      else if (!all_zero(bytes))
        image.pages[page] = bytes;
    }
    at = hole;
  }
  ::close(fd);
  return ok;
}

std::string sparse_difference(const Sparse_Image &expected, const std::string &actual_path)
{
  Sparse_Image actual;
  std::string error;
  if (!read_sparse_image(actual_path, actual, error))
    return error;
  std::ostringstream text;
  if (actual.size != expected.size)
    text << "size " << actual.size << " where the source had " << expected.size << "; ";
  std::map<uint64_t, std::string>::const_iterator e = expected.pages.begin(), a = actual.pages.begin();
  int differing = 0;
  static const std::string none;
  while (e != expected.pages.end() || a != actual.pages.end())
  {
    uint64_t page = 0;
    // Stands for a page left out as zeros. Stored pages hold at least one byte, so empty() tells
    // the two apart below.
    const std::string *want = &none, *got = &none;
    // Takes the lower page number, from both maps when they agree. Expected {0, 2} and actual {2,
    // 3} give 0 against none, 2 against 2, then none against 3.
    if (a == actual.pages.end() || (e != expected.pages.end() && e->first <= a->first))
    {
      page = e->first;
      want = &e->second;
      if (a != actual.pages.end() && a->first == page)
        got = &(a++)->second;
      ++e;
    }
    else
    {
      page = a->first;
      got = &(a++)->second;
    }
    if (*want == *got)
      continue;
    if (++differing <= 4)
      text << "page at " << page * Sparse_Image::PAGE << " "
           << (want->empty() ? "holds data where the source had zeros"
                             : got->empty() ? "reads zeros where the source had data" : "holds other data")
           << "; ";
  }
  if (differing > 0)
    text << differing << " pages of " << Sparse_Image::PAGE << " bytes differ";
  return text.str();
}
