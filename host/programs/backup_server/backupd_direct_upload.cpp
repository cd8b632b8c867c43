#include "backupd_direct_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace
{
  bool set_direct(int fd, bool on)
  {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
      return false;
    int const wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
  }
}

void Direct_Upload_File::Aligned_Free::operator()(char *p) const
{
  std::free(p);
}

Direct_Upload_File::Direct_Upload_File(int fd) : fd_(fd), behind_(fd)
{
  direct_ = start_direct();
}

Direct_Upload_File::~Direct_Upload_File()
{
  stop_writer();
}

bool Direct_Upload_File::start_direct()
{
  void *one = nullptr;
  void *other = nullptr;
  if (::posix_memalign(&one, ALIGNMENT, BUFFER_BYTES) != 0)
    return false;
  filling_.reset(static_cast<char *>(one));
  if (::posix_memalign(&other, ALIGNMENT, BUFFER_BYTES) != 0)
    return false;
  handed_.reset(static_cast<char *>(other));
  // A filesystem without direct I/O refuses the flag here.
  return set_direct(fd_, true);
}

bool Direct_Upload_File::write(const void *data, size_t n)
{
  if (!direct_)
    return behind_.write(data, n);
  const char *from = static_cast<const char *>(data);
  while (n > 0)
  {
    size_t const take = std::min(n, BUFFER_BYTES - filled_);
    std::memcpy(filling_.get() + filled_, from, take);
    filled_ += take;
    from += take;
    n -= take;
    if (filled_ == BUFFER_BYTES && !hand_over(BUFFER_BYTES))
      return false;
  }
  return true;
}

bool Direct_Upload_File::flush()
{
  if (!direct_)
    return behind_.flush();
  size_t const tail = filled_ % ALIGNMENT;
  size_t const whole = filled_ - tail;
  if (whole > 0 && !hand_over(whole))
    return false;
  bool const written = wait_writer_idle();
  stop_writer();
  if (!written)
    return false;
  // The last bytes are no whole block: they go through the page cache.
  if (tail > 0 && !(set_direct(fd_, false) && behind_.write(filling_.get(), tail)))
    return false;
  filled_ = 0;
  return behind_.flush();
}

// Gives the filled buffer's first bytes to the writer and takes the other
// buffer to fill, once the writer is done with it.
bool Direct_Upload_File::hand_over(size_t bytes)
{
  if (!wait_writer_idle())
    return false;
  std::size_t const rest = filled_ - bytes;
  std::swap(filling_, handed_);
  // What lies past the handed bytes (the tail at the end) stays to fill.
  if (rest > 0)
    std::memcpy(filling_.get(), handed_.get() + bytes, rest);
  filled_ = rest;
  handed_bytes_ = bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed_over_ = true;
  }
  if (writer_.joinable())
  {
    wake_.notify_all();
    return true;
  }
  // A file of one buffer or less is written here, with no thread for it.
  if (bytes == BUFFER_BYTES)
  {
    try
    {
      writer_ = std::thread([this] { write_behind(); });
      return true;
    }
    catch (const std::system_error &)
    {
      // No thread to write behind: the buffer is written here.
    }
  }
  int const failed = write_handed();
  std::lock_guard<std::mutex> lock(mutex_);
  handed_over_ = false;
  if (failed != 0 && error_ == 0)
    error_ = failed;
  return error_ == 0 || (errno = error_, false);
}

bool Direct_Upload_File::wait_writer_idle()
{
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !handed_over_; });
  if (error_ != 0)
    return errno = error_, false;
  return true;
}

void Direct_Upload_File::write_behind()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    wake_.wait(lock, [this] { return handed_over_ || stopping_; });
    if (!handed_over_)
      return;
    lock.unlock();
    int const failed = write_handed();
    lock.lock();
    if (failed != 0 && error_ == 0)
      error_ = failed;
    handed_over_ = false;
    wake_.notify_all();
  }
}

// Writes the handed buffer; 0, or the errno of the failure. A filesystem
// that took the flag but refuses the first direct write gets this and every
// later write through the page cache.
int Direct_Upload_File::write_handed()
{
  off_t const at = ::lseek(fd_, 0, SEEK_CUR);
  if (behind_.write(handed_.get(), handed_bytes_))
    return 0;
  int const error = errno;
  if (error != EINVAL || at < 0 || ::lseek(fd_, at, SEEK_SET) != at || !set_direct(fd_, false))
    return error;
  return behind_.write(handed_.get(), handed_bytes_) ? 0 : errno;
}

void Direct_Upload_File::stop_writer()
{
  if (!writer_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}
