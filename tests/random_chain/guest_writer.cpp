/*
 * Changes a disk's flat file in place, the way a guest's writes would, with sizes and positions
 * drawn at random. change() opens the file once and passes the descriptor to one to four randomly
 * chosen writers, each adding what it did to the caller's text. clear() and write() are single,
 * directed changes that open the file themselves.
 */
#include "guest_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{
  bool write_all(int fd, const std::string &data, uint64_t offset)
  {
    // A short write counts as a failure and is not continued.
    return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size());
  }
}

std::string Guest_Writer::bytes(size_t length)
{
  std::string data(length, '\0');
  // Random bytes with runs of zeros now and then: a zero run inside data is
  // still data to the backup.
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<char>(random_() & 0xff);
  // One long buffer in three gets a zero run. The length must exceed 4096 so that the bound passed
  // to below() is not zero and the run fits inside the data.
  if (length > 4096 && below(3) == 0)
  {
    size_t const at = below(length - 4096);
    std::fill(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 4096), '\0');
  }
  return data;
}

bool Guest_Writer::large_write(int fd, uint64_t size, std::string &what)
{
  // Neither length nor offset is aligned, so both ends may fall inside a sector. The length is 1
  // to 409600 bytes, cut to the disk; on a disk of 1048576 bytes the longest write starts at
  // 638976 at the latest and then ends exactly at the end.
  uint64_t const length = std::min<uint64_t>(size, 1 + below(400 * 1024));
  uint64_t const offset = below(size - length + 1);
  what += " write " + std::to_string(length) + "@" + std::to_string(offset);
  return write_all(fd, bytes(length), offset);
}

bool Guest_Writer::sector_writes(int fd, uint64_t size, std::string &what)
{
  uint64_t const sectors = size / 512;
  // Makes 100 to 399 writes. The same sector can be drawn twice, so fewer sectors may change than
  // the count noted.
  int const count = 100 + static_cast<int>(below(300));
  for (int i = 0; i < count; ++i)
  {
    // Odd sectors only, anywhere on the disk.
    uint64_t const sector = below(sectors / 2) * 2 + 1;
    if (sector >= sectors || !write_all(fd, bytes(512), sector * 512))
      continue;
  }
  what += " " + std::to_string(count) + "x512";
  return true;
}

bool Guest_Writer::zero_range(int fd, uint64_t size, std::string &what)
{
  // Writes 1 to 600 sectors of real zero bytes, where punch() gives the space back; the content
  // reads the same either way. The offset is always a multiple of 512.
  uint64_t const length = std::min<uint64_t>(size, 512 * (1 + below(600)));
  uint64_t const offset = below((size - length) / 512 + 1) * 512;
  what += " zeros " + std::to_string(length) + "@" + std::to_string(offset);
  return write_all(fd, std::string(length, '\0'), offset);
}

bool Guest_Writer::punch(int fd, uint64_t size, std::string &what)
{
  uint64_t const length = std::min<uint64_t>(size, 512 * (1 + below(1200)));
  uint64_t const offset = below((size - length) / 512 + 1) * 512;
  what += " hole " + std::to_string(length) + "@" + std::to_string(offset);
  // Punching a hole requires KEEP_SIZE, so a hole at the end does not shorten the disk. It fails
  // on a filesystem without hole support.
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) == 0;
}

bool Guest_Writer::last_sector(int fd, uint64_t size, std::string &what)
{
  what += " last-sector";
  // The size check comes first because size - 512 would wrap around on a smaller disk. On a disk
  // of 1000 bytes the write starts at 488, off the sector grid.
  return size >= 512 && write_all(fd, bytes(512), size - 512);
}

bool Guest_Writer::change(const std::string &flat, uint64_t size, std::string &what)
{
  int const fd = ::open(flat.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return what = "cannot open " + flat, false;
  bool ok = true;
  int const changes = 1 + static_cast<int>(below(4));
  for (int i = 0; i < changes && ok; ++i)
  {
    // Large writes hold two of the six cases and so come up twice as often as each other kind. The
    // first failure ends the loop.
    switch (below(6))
    {
      case 0:
      case 1: ok = large_write(fd, size, what); break;
      case 2: ok = sector_writes(fd, size, what); break;
      case 3: ok = zero_range(fd, size, what); break;
      case 4: ok = punch(fd, size, what); break;
      default: ok = last_sector(fd, size, what); break;
    }
  }
  ::close(fd);
  return ok;
}

bool Guest_Writer::clear(const std::string &flat, uint64_t size, std::string &what)
{
  what += " cleared";
  int const fd = ::open(flat.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  // One hole over the whole disk makes it read as zeros at an unchanged size.
  bool const ok =
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

bool Guest_Writer::write(const std::string &flat, uint64_t offset, const std::string &data, std::string &what)
{
  int const fd = ::open(flat.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  // Nothing limits the write to the disk: offset plus data must stay within the file, or it would
  // grow.
  bool const ok = write_all(fd, data, offset);
  ::close(fd);
  return ok;
}
