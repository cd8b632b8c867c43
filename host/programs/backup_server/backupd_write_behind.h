#ifndef BACKUPD_WRITE_BEHIND_H
#define BACKUPD_WRITE_BEHIND_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// Writes a stream to a file and makes it durable while it is written: each
// time a step of bytes has been written since the last flush began, a thread
// of its own flushes the file (fdatasync) while the writer goes on. The
// flush that ends the file then waits only for what came after the last of
// them, not for the whole file: where a disk cache flush costs most of a
// durable write (a virtual disk whose host then writes what it holds), the
// file is on disk moments after its last byte instead of a whole flush later.
// The step is large: in a virtual machine each flush makes the host flush
// its own file, whose cost is mostly per flush, so a gigabyte flushed in
// steps of 16 MiB took longer to be durable than in steps of 128 MiB, while
// the last flush waits for at most one step.
//
// A failed flush behind the writer is kept and reported by flush(): the
// kernel reports a write-back error to one flush of the file only.
class Write_Behind_File
{
public:
  explicit Write_Behind_File(int fd);
  ~Write_Behind_File();
  Write_Behind_File(const Write_Behind_File &) = delete;
  Write_Behind_File &operator=(const Write_Behind_File &) = delete;

  // False (errno set) when the file takes no more.
  bool write(const void *data, size_t n);
  // Everything written is on disk; false (errno set) when some of it may not be.
  bool flush();

private:
  void ask_flush();
  void flush_behind();
  void stop_flusher();

  static const uint64_t STEP = 128 * 1024 * 1024;
  int fd_;
  uint64_t written_ = 0;
  uint64_t asked_at_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread flusher_;
};

#endif
