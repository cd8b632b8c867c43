/*
 * Passes a byte stream from a producer thread to a consumer thread in chunks, with bounded memory.
 * write fills current_ and push_current queues it in full_; pop hands a chunk out and recycle
 * returns its buffer, while read_in_place does both for its caller. One mutex guards the shared
 * state and one condition variable wakes both sides. finish ends the stream from the producer's
 * side; abort stops both.
 */
#include "client_io/byte_pipe.h"

#include <algorithm>

// At least 2: a chunk being read still takes a place, so with 1 the producer could queue nothing
// until it came back.
Byte_Pipe::Byte_Pipe(size_t chunk_size, size_t chunks) : chunk_size_(chunk_size), chunks_(chunks < 2 ? 2 : chunks)
{
}

// Queues the producer's chunk, waiting for room; false when the consumer
// gave up meanwhile.
bool Byte_Pipe::push_current(std::unique_lock<std::mutex> &lock)
{
  // Chunks popped but not yet recycled count too: with chunks_ 4, 2 queued and 2 in flight make
  // the producer wait.
  changed_.wait(lock, [this] { return aborted_ || full_.size() + in_flight_ < chunks_; });
  if (aborted_)
    return false;
  full_.push_back(std::move(current_));
  current_.clear();
  if (!spare_.empty())
  {
    current_ = std::move(spare_.back());
    spare_.pop_back();
    current_.clear();
  }
  changed_.notify_all();
  return true;
}

bool Byte_Pipe::write(const void *data, size_t n)
{
  const char *p = static_cast<const char *>(data);
  std::unique_lock<std::mutex> lock(mutex_);
  if (aborted_ || finished_)
    return false;
  while (n > 0)
  {
    if (current_.capacity() < chunk_size_)
      current_.reserve(chunk_size_);
    size_t const take = std::min(n, chunk_size_ - current_.size());
    // The copy is made outside the lock; only this thread touches current_.
    lock.unlock();
    current_.insert(current_.end(), p, p + take);
    lock.lock();
    p += take;
    n -= take;
    if (current_.size() == chunk_size_ && !push_current(lock))
      return false;
  }
  return !aborted_;
}

void Byte_Pipe::finish(bool ok, const std::string &error)
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_)
    return;
  // A partly filled last chunk is queued here, perhaps after a wait for room; on failure it is
  // not, and pop refuses what is still queued.
  if (ok && !current_.empty() && !aborted_)
    push_current(lock);
  finished_ = true;
  if (!ok)
  {
    failed_ = true;
    if (error_.empty())
      error_ = error;
  }
  changed_.notify_all();
}

bool Byte_Pipe::pop(std::vector<char> &chunk)
{
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !full_.empty() || finished_ || aborted_; });
  // finished_ alone does not end the stream: chunks queued before it are still handed out.
  if (full_.empty() || aborted_ || failed_)
    return false;
  chunk.swap(full_.front());
  full_.pop_front();
  ++in_flight_;
  changed_.notify_all();
  return true;
}

void Byte_Pipe::recycle(std::vector<char> &&chunk)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_ > 0)
    --in_flight_;
  if (chunk.capacity() >= chunk_size_ && spare_.size() < chunks_)
    spare_.push_back(std::move(chunk));
  changed_.notify_all();
}

ssize_t Byte_Pipe::read_in_place(const void *&data, size_t n)
{
  if (read_at_ == reading_.size())
  {
    if (holding_)
      recycle(std::move(reading_));
    holding_ = false;
    reading_ = std::vector<char>();
    read_at_ = 0;
    if (!pop(reading_))
      return failed() ? -1 : 0;
    holding_ = true;
  }
  // A call never crosses a chunk's end: with 10 bytes left, n = 64 yields 10. The bytes stay in
  // place until a later call finds the chunk used up and recycles it.
  size_t const take = std::min(n, reading_.size() - read_at_);
  data = reading_.data() + read_at_;
  read_at_ += take;
  return static_cast<ssize_t>(take);
}

void Byte_Pipe::abort(const std::string &error)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!aborted_)
  {
    aborted_ = true;
    if (error_.empty())
      error_ = error;
  }
  changed_.notify_all();
}

bool Byte_Pipe::failed() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_ || aborted_;
}

std::string Byte_Pipe::error() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}
