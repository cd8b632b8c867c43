/*
 * Writes pass straight to the file while a second thread, started at the first full step, flushes
 * behind them. The two share the flags and the first error under one mutex; flush() joins the
 * thread before its own last fdatasync.
 */
#include "backupd_write_behind.h"
#include "backupd_fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

Write_Behind_File::Write_Behind_File(int fd) : fd_(fd) {}

Write_Behind_File::~Write_Behind_File()
{
  stop_flusher();
}

bool Write_Behind_File::write(const void *data, size_t n)
{
  if (!write_all(fd_, data, n))
    return false;
  written_ += n;
  if (written_ - asked_at_ >= STEP)
  {
    asked_at_ = written_;
    ask_flush();
  }
  return true;
}

bool Write_Behind_File::flush()
{
  stop_flusher();
  // Read without the lock, as the thread has been joined by now.
  if (error_ != 0)
    return errno = error_, false;
  return ::fdatasync(fd_) == 0;
}

void Write_Behind_File::ask_flush()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = true;
  }
  if (flusher_.joinable())
  {
    wake_.notify_one();
    return;
  }
  try
  {
    flusher_ = std::thread([this] { flush_behind(); });
  }
  catch (const std::system_error &)
  {
    // No thread to flush behind: the last flush does it all.
  }
}

void Write_Behind_File::flush_behind()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    wake_.wait(lock, [this] { return asked_ || stopping_; });
    if (stopping_)
      return;
    // Cleared before flushing, so a request that arrives during the fdatasync brings another
    // round.
    asked_ = false;
    // Held across the fdatasync, the lock would stall the writer in ask_flush().
    lock.unlock();
    int const failed = ::fdatasync(fd_) == 0 ? 0 : errno;
    lock.lock();
    if (failed != 0 && error_ == 0)
      error_ = failed;
  }
}

void Write_Behind_File::stop_flusher()
{
  if (!flusher_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  flusher_.join();
}
