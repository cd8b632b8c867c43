#ifndef CLIENT_IO_COMPRESSION_WORKERS_H
#define CLIENT_IO_COMPRESSION_WORKERS_H

#include "client_io/block_compressor.h"
#include "client_io/block_decompressor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that compress or expand blocks for one image writer or
// reader, each with a codec of its own: the descriptors of one disk part are
// handled side by side, so that a part is not held to one core's codec rate
// (LZ4 on one core is slower than the rest of a backup's or restore's data
// path).
class Compression_Workers
{
public:
  // Work done on a worker's thread with that worker's codec.
  typedef std::function<void(Block_Compressor &, Block_Decompressor &)> Work;

  // Starts up to threads threads; fewer when the system refuses more. codec
  // and level are the compressor's; a reader's workers only expand and pass
  // CODEC_NONE.
  Compression_Workers(Block_Codec codec, int level, size_t threads);
  // Does the work queued so far, then ends the threads.
  ~Compression_Workers();
  Compression_Workers(const Compression_Workers &) = delete;
  Compression_Workers &operator=(const Compression_Workers &) = delete;

  // The threads running; 0 when none could start (work is then refused).
  size_t threads() const { return threads_.size(); }
  // Queues work for the next free thread; false when there is no thread.
  bool submit(Work work);

  // Threads for one writer or reader on this machine: half its cores, 2 to 4.
  static size_t default_threads();

private:
  void run(Block_Codec codec, int level);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#endif
