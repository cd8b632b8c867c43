/*
 * A background thread polls the file, cuts the added bytes into lines stamped with the time of the
 * read, and keeps them for searching. offset_ and partial_ need no lock, since stop() joins that
 * thread before its own last read; the mutex guards lines_.
 */
#include "log_watch.h"

#include <fstream>

Log_Watch::Log_Watch(std::string path) : path_(std::move(path))
{
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  // A file that does not exist yet counts from 0, so its first lines are kept.
  offset_ = in ? static_cast<long long>(in.tellg()) : 0;
  thread_ = std::thread([this] { watch(); });
}

Log_Watch::~Log_Watch()
{
  stop();
}

void Log_Watch::stop()
{
  if (stopping_.exchange(true))
    return;
  thread_.join();
  // Catches lines written during the thread's last sleep.
  read_new();
}

void Log_Watch::watch()
{
  while (!stopping_)
  {
    read_new();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Log_Watch::read_new()
{
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (!in)
    return;
  // A file made anew starts again from its beginning.
  if (static_cast<long long>(in.tellg()) < offset_)
    offset_ = 0;
  in.seekg(offset_);
  std::string const added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (added.empty())
    return;
  Clock::time_point const now = Clock::now();
  // Counts the bytes really read, as the file may have grown since tellg().
  offset_ += static_cast<long long>(added.size());
  partial_ += added;
  std::lock_guard<std::mutex> lock(mutex_);
  // With "ab\ncd", "ab" is stored and "cd" waits for its newline.
  for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n'))
  {
    lines_.push_back(Line{now, partial_.substr(0, end)});
    partial_.erase(0, end + 1);
  }
}

bool Log_Watch::first(const std::string &text, Clock::time_point from, Clock::time_point &when) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line &line : lines_)
    if (line.when >= from && line.text.find(text) != std::string::npos)
    {
      when = line.when;
      return true;
    }
  return false;
}
