#ifndef BACKUPD_DIRECT_UPLOAD_H
#define BACKUPD_DIRECT_UPLOAD_H

#include "backupd_write_behind.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Writes an upload to its file past the page cache (O_DIRECT) where the
// filesystem takes it, and through it otherwise, durable either way when
// flush() returns.
//
// An image is written once, flushed to disk before it has its name and
// seldom read soon after; through the page cache every byte of it would
// first take a fresh page, and a cache that has given its free pages back
// to a virtual machine's host pays for each of those a fault on the host,
// which costs more than the write itself. Direct writes need aligned
// buffers, offsets and lengths: the stream is gathered into two aligned
// buffers, one filled while a thread of its own writes the other, and the
// last, unaligned bytes are written through the page cache.
class Direct_Upload_File
{
public:
  explicit Direct_Upload_File(int fd);
  ~Direct_Upload_File();
  Direct_Upload_File(const Direct_Upload_File &) = delete;
  Direct_Upload_File &operator=(const Direct_Upload_File &) = delete;

  // False (errno set) when the file takes no more.
  bool write(const void *data, size_t n);
  // Everything written is on disk; false (errno set) when some of it may not be.
  bool flush();

  // Whether the bytes go past the page cache (false where the filesystem
  // refuses direct writes: the file is then written as before).
  bool direct() const { return direct_; }

private:
  struct Aligned_Free
  {
    void operator()(char *p) const;
  };
  using Buffer = std::unique_ptr<char, Aligned_Free>;

  bool start_direct();
  bool hand_over(size_t bytes);
  bool wait_writer_idle();
  void write_behind();
  int write_handed();
  void stop_writer();

  static const size_t ALIGNMENT = 4096;
  static const size_t BUFFER_BYTES = 4 * 1024 * 1024;

  int fd_;
  bool direct_ = false;
  Write_Behind_File behind_;
  Buffer filling_;
  Buffer handed_;
  size_t filled_ = 0;
  size_t handed_bytes_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool handed_over_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread writer_;
};

#endif
