#include "vmware/servant/restore_part_streams.h"

#include "vmware/servant/serialized_disk_handle.h"
#include "vmware/servant/vmware_image_parser_callback.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace
{
  // How often the calling thread asks whether the restore was cancelled.
  const std::chrono::milliseconds POLL_INTERVAL(100);
}

Restore_Part_Streams::Restore_Part_Streams(Settings settings, Disk_Handle_var handle)
  : settings_(std::move(settings)), handle_(std::make_shared<Serialized_Disk_Handle>(std::move(handle)))
{
}

bool Restore_Part_Streams::run(const std::vector<std::string> &parts)
{
  next_ = 0;
  stop_ = false;
  finished_ = 0;
  size_t const streams = std::max<size_t>(1, std::min(settings_.max_streams, parts.size()));
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = streams;
  }
  for (size_t i = 0; i < streams; ++i)
    threads.emplace_back([this, &parts] { stream(parts); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0)
    {
      if (changed_.wait_for(lock, POLL_INTERVAL, [this] { return running_ == 0; }))
        break;
      lock.unlock();
      if (settings_.canceled && settings_.canceled())
        stop();
      lock.lock();
    }
  }
  for (std::thread &thread : threads)
    thread.join();
  return finished_ == parts.size();
}

void Restore_Part_Streams::stop()
{
  stop_ = true;
}

// One stream: takes the next part not yet taken until none is left or the
// streams are stopped.
void Restore_Part_Streams::stream(const std::vector<std::string> &parts)
{
  uint64_t written = 0, reported = 0;
  VMware_Image_Parser_Callback callback(written, handle_);
  zolm::Image_Parser parser(callback, false, 0);
  std::vector<char> buffer(settings_.buffer_size);
  Client_IO_Ex io;
  size_t done = 0;
  bool ok = io.connect(settings_.url, settings_.io_options);
  if (!ok)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to %C, %C\n"), settings_.url.c_str(), io.error()));
  while (ok && !stopped())
  {
    size_t const index = next_++;
    if (index >= parts.size())
      break;
    parser.reset();
    ok = stream_part(io, parts[index], parser, written, reported, buffer);
    if (ok)
      ++done;
  }
  io.close();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok)
    stop();
  finished_ += done;
  written_.insert(written_.end(), callback.written().begin(), callback.written().end());
  --running_;
  changed_.notify_all();
}

bool Restore_Part_Streams::stream_part(Client_IO_Ex &io, const std::string &part, zolm::Image_Parser &parser,
                                       uint64_t &written, uint64_t &reported, std::vector<char> &buffer)
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restoring from VM backup image %C\n"), part.c_str()));
  if (!io.open(part, Client_IO_Ex::MODE_READ))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VM backup image %C, %C\n"), part.c_str(), io.error()));
    return false;
  }
  for (;;)
  {
    ssize_t const n = io.read(buffer.data(), buffer.size());
    if (n == 0)
    {
      if (parser.state() == zolm::Image_Parser::STATE_DESC_HDR)
        return true;
      parser.dump(LM_ERROR, "Failed to parse VM backup image, unexpected EOF");
      return false;
    }
    if (stopped())
      return false;
    if (n < 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read VM backup image from Client_IO, %C\n"), io.error()));
      return false;
    }
    size_t consumed = 0;
    bool const parsed = parser.parse(buffer.data(), static_cast<size_t>(n), consumed);
    if (settings_.progress && written > reported)
      settings_.progress(written - reported);
    reported = written;
    if (!parsed || consumed < static_cast<size_t>(n))
    {
      char text[128];
      snprintf(text, sizeof text, "Failed to parse VM backup image (n=%lu, consume=%lu)",
               static_cast<unsigned long>(n), static_cast<unsigned long>(consumed));
      parser.dump(LM_ERROR, text);
      return false;
    }
  }
}
