#include "backupd_image_stream.h"

#include "zolm/image_format.h"

#include <httplib.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
  const uint64_t SECTOR = zolm::image::SECTOR_SIZE;
  const size_t DESC_BLK_SIZE = 65536;
  // The record a merge write leaves on the file it makes in the data
  // directory: what the file is never depends on the guest's bytes in it.
  const char RAW_DISK_ATTRIBUTE[] = "user.backupd.raw_disk";
}

Backupd_Image_Stream::Backupd_Image_Stream(int fd, bool stored_image, bool filtered, Blocks ranges)
  : fd_(fd),
    stored_image_(stored_image),
    filtered_(filtered),
    ranges_(std::move(ranges)),
    encoder_([this](const void *data, size_t n) { return collect(data, n); }, CODEC_NONE, 0),
    callback_([this](uint64_t offset, const unsigned char *data, size_t n) { return pass(offset, data, n); },
              [this](const zolm::Image_Parser::Superblock &super) { return start(super); }),
    parser_(callback_),
    buffer_(IO_CHUNK)
{
}

Backupd_Image_Stream::~Backupd_Image_Stream()
{
  if (fd_ >= 0)
    ::close(fd_);
}

bool Backupd_Image_Stream::mark_raw(int fd)
{
  return ::fsetxattr(fd, RAW_DISK_ATTRIBUTE, "1", 1, 0) == 0;
}

bool Backupd_Image_Stream::holds_image(int fd)
{
  using namespace zolm::image;
  char mark = 0;
  if (::fgetxattr(fd, RAW_DISK_ATTRIBUTE, &mark, sizeof mark) >= 0)
    return false;
  unsigned char sb[SUPER_SIZE];
  ssize_t const n = ::pread(fd, sb, sizeof sb, 0);
  return n == static_cast<ssize_t>(sizeof sb) && std::memcmp(sb, SUPER_MAGIC, 4) == 0 &&
         crc(sb, SB_CRC) == get32(sb + SB_CRC);
}

bool Backupd_Image_Stream::open_raw(std::string &error)
{
  struct stat st;
  if (fstat(fd_, &st) != 0)
    return error = strerror(errno), false;
  Blocks extents;
  off_t at = 0;
  while (at < st.st_size)
  {
    off_t const data = lseek(fd_, at, SEEK_DATA);
    if (data < 0)
      break;
    off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0)
      hole = st.st_size;
    extents.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
    at = hole;
  }
  for (Block &extent : extents)
  {
    uint64_t const end = (extent.offset + extent.length + SECTOR - 1) / SECTOR * SECTOR;
    extent.offset = extent.offset / SECTOR * SECTOR;
    extent.length = end - extent.offset;
  }
  sort_and_merge(extents);
  ranges_ = filtered_ ? get_intersection(extents, ranges_) : extents;
  file_size_ = static_cast<uint64_t>(st.st_size);
  // A merged disk has no set of its own: its image names none.
  unsigned char const none[16] = {};
  if (!encoder_.init(DESC_BLK_SIZE, SECTOR, 1, 0) || !encoder_.write_superblock(none, none, 0, nullptr, 0))
    return error = encoder_.error(), false;
  return true;
}

bool Backupd_Image_Stream::step(httplib::DataSink &sink)
{
  sink_ = &sink;
  bool const more = stored_image_ ? step_image() : step_raw();
  sink_ = nullptr;
  if (!failed_ && !more && !encoder_.finish())
    fail(encoder_.error());
  if (failed_)
  {
    std::fprintf(stderr, "image read failed: %s\n", error_.c_str());
    return false;
  }
  if (!out_.empty() && !sink.write(out_.data(), out_.size()))
    return false;
  out_.clear();
  if (!more)
    sink.done();
  return true;
}

// Output waits for the end of the step, unless it grows past one read's
// worth (stored data that was highly compressed): then it goes out at once,
// so one step never holds more than that.
bool Backupd_Image_Stream::collect(const void *data, size_t n)
{
  out_.append(static_cast<const char *>(data), n);
  if (out_.size() < IO_CHUNK || sink_ == nullptr)
    return true;
  if (!sink_->write(out_.data(), out_.size()))
    return fail("the client went away");
  out_.clear();
  return true;
}

bool Backupd_Image_Stream::start(const zolm::Image_Parser::Superblock &super)
{
  return encoder_.init(DESC_BLK_SIZE, SECTOR, 1, 0) &&
         encoder_.write_superblock(super.set_uuid, super.uuid, super.key, nullptr, 0, super.disk_id);
}

bool Backupd_Image_Stream::pass(uint64_t offset, const unsigned char *data, size_t n)
{
  if (!filtered_)
    return add(offset, data, n);
  uint64_t const end = offset + n;
  for (const Block &range : ranges_)
  {
    uint64_t const from = std::max(offset, range.offset);
    uint64_t const to = std::min(end, range.offset + range.length);
    if (from < to && !add(from, data + (from - offset), static_cast<size_t>(to - from)))
      return false;
  }
  return true;
}

bool Backupd_Image_Stream::add(uint64_t offset, const unsigned char *data, size_t n)
{
  if (encoder_.add(offset, data, n))
    return true;
  // The output's own failure (the client went away) is already told.
  return failed_ ? false : fail(encoder_.error());
}

bool Backupd_Image_Stream::step_image()
{
  ssize_t const n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0)
    return fail(std::string("read: ") + strerror(errno));
  if (n == 0)
  {
    if (parser_.state() != zolm::Image_Parser::STATE_DESC_HDR)
      return fail("the stored image is cut short");
    return false;
  }
  size_t consumed = 0;
  // A parse stopped by a callback that failed (the client went away) keeps
  // that reason: the image itself is sound.
  if (!parser_.parse(buffer_.data(), static_cast<size_t>(n), consumed))
    return failed_ ? false : fail("the stored image is damaged: " + parser_.error_text());
  return true;
}

bool Backupd_Image_Stream::step_raw()
{
  if (next_ >= ranges_.size())
    return false;
  Block &range = ranges_[next_];
  size_t const want = static_cast<size_t>(std::min<uint64_t>(range.length, buffer_.size()));
  ssize_t const got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(range.offset));
  if (got < 0)
    return fail(std::string("read: ") + strerror(errno));
  // The last sector of a file whose size is not a multiple of 512.
  if (static_cast<size_t>(got) < want)
  {
    if (range.offset + static_cast<uint64_t>(got) < file_size_)
      return fail("the file shrank while it was read");
    std::memset(buffer_.data() + got, 0, want - static_cast<size_t>(got));
  }
  if (!add(range.offset, buffer_.data(), want))
    return false;
  range.offset += want;
  range.length -= want;
  if (range.length == 0)
    ++next_;
  return next_ < ranges_.size();
}

bool Backupd_Image_Stream::fail(const std::string &text)
{
  failed_ = true;
  error_ = text;
  return false;
}
