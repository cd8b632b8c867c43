#ifndef CLIENT_IO_BYTE_PIPE_H
#define CLIENT_IO_BYTE_PIPE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Bytes passed from one thread to another through a few chunks of fixed
// size: the producer blocks while all of them are full, so a stream of any
// length passes in bounded memory. Either side may end it: the producer with
// finish(), the consumer with abort().
class Byte_Pipe
{
public:
  Byte_Pipe(size_t chunk_size, size_t chunks);

  // Producer. False once the pipe was aborted or finished.
  bool write(const void *data, size_t n);
  // Ends the stream; ok false passes a failure (error) to the consumer.
  void finish(bool ok, const std::string &error = std::string());

  // Consumer: the next full chunk, swapped into chunk (give it back with
  // recycle()). False at the end of the stream or after a failure (failed()).
  bool pop(std::vector<char> &chunk);
  void recycle(std::vector<char> &&chunk);
  // Up to n bytes, where the pipe's chunk holds them: data points at them,
  // valid until the next read. 0 at a clean end, -1 after a failure.
  ssize_t read_in_place(const void *&data, size_t n);
  // Tells the producer to stop.
  void abort(const std::string &error);

  bool failed() const;
  std::string error() const;

private:
  bool push_current(std::unique_lock<std::mutex> &lock);

  size_t chunk_size_;
  size_t chunks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> spare_;
  std::vector<char> current_;  // being filled by the producer
  std::vector<char> reading_;  // being read by read()
  size_t read_at_ = 0;
  bool holding_ = false;
  size_t in_flight_ = 0;  // chunks taken by pop() and not yet recycled
  bool finished_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  std::string error_;
};

#endif
