#ifndef CLIENT_IO_COMPRESSION_WORKERS_H
#define CLIENT_IO_COMPRESSION_WORKERS_H

#include "client_io/block_compressor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that compress blocks for one image writer, each with a
// compressor of its own: the descriptors of one disk part are compressed
// side by side, so that a part is not held to one core's codec rate (LZ4 on
// one core is slower than the rest of a backup's data path).
class Compression_Workers
{
public:
  // Work done on a worker's thread with that worker's compressor.
  typedef std::function<void(Block_Compressor &)> Work;

  // Starts up to threads threads; fewer when the system refuses more.
  Compression_Workers(Block_Codec codec, int level, size_t threads);
  // Does the work queued so far, then ends the threads.
  ~Compression_Workers();
  Compression_Workers(const Compression_Workers &) = delete;
  Compression_Workers &operator=(const Compression_Workers &) = delete;

  // The threads running; 0 when none could start (work is then refused).
  size_t threads() const { return threads_.size(); }
  // Queues work for the next free thread; false when there is no thread.
  bool submit(Work work);

  // Threads for one writer on this machine: half its cores, 2 to 4.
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
