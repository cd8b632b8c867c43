/*
 * Runs queued compression work on a fixed set of threads that share one queue under mutex_.
 */
#include "client_io/compression_workers.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <system_error>

Compression_Workers::Compression_Workers(Block_Codec codec, int level, size_t threads)
{
  for (size_t i = 0; i < threads; ++i)
  {
    // An exception leaving the constructor would destroy joinable threads, which ends the process,
    // so the pool keeps those already started.
    try
    {
      threads_.emplace_back([this, codec, level] { run(codec, level); });
    }
    catch (const std::system_error &e)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Compressing on %d threads rather than %d: %C.\n"),
                 static_cast<int>(threads_.size()), static_cast<int>(threads), e.what()));
      break;
    }
  }
}

Compression_Workers::~Compression_Workers()
{
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex so that a worker about to wait cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &thread : threads_)
    thread.join();
}

bool Compression_Workers::submit(Work work)
{
  if (threads_.empty())
    return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

size_t Compression_Workers::default_threads()
{
  // The count may be 0 when unknown, which gives 2; 6 cores give 3, 16 give 4.
  size_t const cores = std::thread::hardware_concurrency();
  return std::min<size_t>(4, std::max<size_t>(2, cores / 2));
}

void Compression_Workers::run(Block_Codec codec, int level)
{
  Block_Compressor compressor(codec, level);
  Block_Decompressor decompressor;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end a worker; the queue must be empty too.
    if (queue_.empty())
      return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while working so that others can take work; an exception from work would end the
    // process.
    lock.unlock();
    work(compressor, decompressor);
    lock.lock();
  }
}
