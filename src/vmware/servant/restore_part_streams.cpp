/*
 * Restores the images of a disk's backup set with several threads that share one disk handle. The
 * static check compares the images with the catalogue and writes nothing; run does not call it, so
 * a caller who wants that refusal before the first write has to call it first. In run, each stream
 * draws part numbers from the atomic next_, feeds the image through its own parser and callback,
 * and merges its results under mutex_ when it ends. The calling thread meanwhile waits on changed_
 * and polls for cancellation. A failure or cancellation sets stop_, which the streams look at
 * between steps.
 */
#include "vmware/servant/restore_part_streams.h"

#include "vmware/servant/serialized_disk_handle.h"
#include "vmware/servant/vmware_image_parser_callback.h"

#include "client_io/compression_workers.h"
#include "zolm/image_format.h"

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

// The handle is wrapped once and shared, so the writes of all streams meet in the same serialising
// object. A stream given the bare handle would bypass it.
Restore_Part_Streams::Restore_Part_Streams(Settings settings, Disk_Handle_var handle)
  : settings_(std::move(settings)), handle_(std::make_shared<Serialized_Disk_Handle>(std::move(handle)))
{
}

bool Restore_Part_Streams::run(const std::vector<std::string> &parts)
{
  // These counters belong to a single run and are reset here, while written_ is left to grow. Two
  // runs of one object must therefore not overlap.
  next_ = 0;
  stop_ = false;
  finished_ = 0;
  // With max_streams 8 and 3 parts this gives 3 streams. An empty list or a limit of 0 still gives
  // one, which also keeps the division below valid.
  size_t const streams = std::max<size_t>(1, std::min(settings_.max_streams, parts.size()));
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before any thread starts, because each stream decrements it on leaving; set later, it
    // could drop below zero and wrap.
    running_ = streams;
  }
  // Each stream checks and expands its descriptors on threads of its own,
  // so that one stream is bound by its writes rather than by its codec.
  size_t const expanders = std::max<size_t>(1, Compression_Workers::default_threads() / streams);
  for (size_t i = 0; i < streams; ++i)
    threads.emplace_back([this, &parts, expanders] { stream(parts, expanders); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0)
    {
      if (changed_.wait_for(lock, POLL_INTERVAL, [this] { return running_ == 0; }))
        break;
      // The lock is released while the callback runs, since a slow answer would otherwise keep
      // finishing streams from reporting. Cancelling only sets the flag; the loop goes on until
      // the last stream has left.
      lock.unlock();
      if (settings_.canceled && settings_.canceled())
        stop();
      lock.lock();
    }
  }
  // A stream lowers running_ while it still holds the mutex, so zero does not mean that its thread
  // has ended. Joining makes sure of that before parts and the members can go away, and lets
  // finished_ be read without the lock.
  for (std::thread &thread : threads)
    thread.join();
  return finished_ == parts.size();
}

bool Restore_Part_Streams::check(const Settings &settings, const std::vector<std::string> &parts)
{
  if (settings.identity.empty() && settings.sizes.empty())
    return true;
  // Sizes are matched to parts by index, so a differing count would compare the wrong pairs or
  // read past the end.
  if (!settings.sizes.empty() && settings.sizes.size() != parts.size())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The catalogue gives %d sizes for the %d backup images of disk %C\n"),
               static_cast<int>(settings.sizes.size()), static_cast<int>(parts.size()),
               settings.disk_name.c_str()));
    return false;
  }
  Client_IO_Ex io;
  if (!io.connect(settings.url, settings.io_options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to %C, %C\n"), settings.url.c_str(), io.error()));
    return false;
  }
  for (size_t i = 0; i < parts.size(); ++i)
    if (!check_part(settings, io, parts[i], i))
      return false;
  return true;
}

namespace
{
  // Keeps the superblock and stops the parser there.
  class Superblock_Catch : public zolm::Image_Parser::Callback
  {
  public:
    // Returning false ends the parse, so success is told by caught_ and not by the parser's
    // result.
    bool handle_superblock(const zolm::Image_Parser::Superblock &super) override
    {
      super_ = super;
      caught_ = true;
      return false;
    }
    bool handle_superblock_extra(const void *, size_t) override { return false; }
    bool handle_descriptor_header(const zolm::Image_Parser::Descriptor_Header &) override { return false; }
    bool handle_descriptor_record(uint64_t, uint64_t) override { return false; }
    bool handle_data(const void *, size_t) override { return false; }

    bool caught_ = false;
    zolm::Image_Parser::Superblock super_ = {};
  };
}

bool Restore_Part_Streams::check_part(const Settings &settings, Client_IO_Ex &io, const std::string &part,
                                      size_t index)
{
  if (!settings.identity.empty() && !check_superblock(settings, io, part))
    return false;
  if (!settings.sizes.empty())
  {
    uint64_t size = 0, stored = 0;
    if (!io.stat(part, size, stored))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get the size of VM backup image %C, %C\n"), part.c_str(), io.error()));
      return false;
    }
    // The catalogue keeps what the image took on the storage when it was
    // written: its bytes, or fewer where the storage saves room.
    uint64_t const recorded = settings.sizes[index];
    // An image of 1000 bytes that takes 600 on the storage passes with 1000 or 600 recorded; 800
    // is refused.
    if (recorded != size && recorded != stored)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing to restore disk %C from backup image %C: it holds %Q bytes, the "
                                    "catalogue records %Q\n"),
                 settings.disk_name.c_str(), part.c_str(), size, recorded));
      return false;
    }
  }
  return true;
}

// The image's own word on its set and disk, read before any of its data.
bool Restore_Part_Streams::check_superblock(const Settings &settings, Client_IO_Ex &io, const std::string &part)
{
  if (!io.open(part, Client_IO_Ex::MODE_READ))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VM backup image %C, %C\n"), part.c_str(), io.error()));
    return false;
  }
  Superblock_Catch superblock;
  zolm::Image_Parser parser(superblock, false, 0);
  // No larger than a superblock, so no read asks for more than that. A short read goes round again
  // and the parser carries on from there.
  char buffer[zolm::image::SUPER_SIZE];
  while (!superblock.caught_ && parser.error() == zolm::Image_Parser::E_OK)
  {
    ssize_t const n = io.read(buffer, sizeof buffer);
    if (n <= 0)
      break;
    size_t consumed = 0;
    parser.parse(buffer, static_cast<size_t>(n), consumed);
  }
  // Closed before the verdict, as the same connection opens the next part.
  io.close();
  if (!superblock.caught_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing to restore disk %C from backup image %C: it does not begin with an "
                                  "image superblock (%C)\n"),
               settings.disk_name.c_str(), part.c_str(),
               parser.error() != zolm::Image_Parser::E_OK ? parser.error_text().c_str() : io.error()));
    return false;
  }
  std::string const why = settings.identity.mismatch(superblock.super_);
  if (!why.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing to restore disk %C from backup image %C: %C\n"),
               settings.disk_name.c_str(), part.c_str(), why.c_str()));
    return false;
  }
  return true;
}

// Must not take mutex_: stream calls this while holding it. Streams notice the flag at their next
// test, so a read in progress is not interrupted.
void Restore_Part_Streams::stop()
{
  stop_ = true;
}

// One stream: takes the next part not yet taken until none is left or the
// streams are stopped.
void Restore_Part_Streams::stream(const std::vector<std::string> &parts, size_t expanders)
{
  uint64_t written = 0, reported = 0;
  VMware_Image_Parser_Callback callback(written, handle_);
  callback.expect(settings_.identity);
  zolm::Image_Parser parser(callback, false, 0);
  parser.set_threads(expanders);
  Client_IO_Ex io;
  size_t done = 0;
  bool ok = io.connect(settings_.url, settings_.io_options);
  if (!ok)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to %C, %C\n"), settings_.url.c_str(), io.error()));
  while (ok && !stopped())
  {
    // The atomic increment gives each index to one stream only. With 3 parts and 2 streams, 0, 1
    // and 2 are parts, and the later 3 and 4 just end the streams.
    size_t const index = next_++;
    if (index >= parts.size())
      break;
    parser.reset();
    ok = stream_part(io, parts[index], parser, written, reported);
    if (ok)
      ++done;
  }
  io.close();
  // Each stream collects its ranges privately and merges them once, here. Ranges written before a
  // failure are included, so written_ also covers parts that did not finish.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok)
    stop();
  finished_ += done;
  written_.insert(written_.end(), callback.written().begin(), callback.written().end());
  --running_;
  changed_.notify_all();
}

bool Restore_Part_Streams::stream_part(Client_IO_Ex &io, const std::string &part, zolm::Image_Parser &parser,
                                       uint64_t &written, uint64_t &reported)
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restoring from VM backup image %C\n"), part.c_str()));
  if (!io.open(part, Client_IO_Ex::MODE_READ))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VM backup image %C, %C\n"), part.c_str(), io.error()));
    return false;
  }
  for (;;)
  {
    // The parser takes the bytes where the client holds them: it keeps
    // nothing of them past the call.
    const void *data = nullptr;
    ssize_t const n = io.read_in_place(data, settings_.buffer_size);
    if (n == 0)
    {
      // The end of the file is good only where a new descriptor could begin; in any other state
      // the image was cut short.
      if (parser.state() == zolm::Image_Parser::STATE_DESC_HDR)
        return true;
      parser.dump(LM_ERROR, "Failed to parse VM backup image, unexpected EOF");
      return false;
    }
    // Tested after the read, which may have lasted long, so that data arriving after a stop is not
    // written. Standing before the error test, it also keeps a stopped stream from logging a read
    // error.
    if (stopped())
      return false;
    if (n < 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read VM backup image from Client_IO, %C\n"), io.error()));
      return false;
    }
    size_t consumed = 0;
    bool const parsed = parser.parse(data, static_cast<size_t>(n), consumed);
    // Reported before the parse result is judged, so bytes written by a failing call still count.
    // With 4096 reported and 12288 written, 8192 is passed on. No lock is held, so calls from
    // different streams may overlap.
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
