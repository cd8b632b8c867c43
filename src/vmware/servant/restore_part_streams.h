#ifndef VMWARE_SERVANT_RESTORE_PART_STREAMS_H
#define VMWARE_SERVANT_RESTORE_PART_STREAMS_H

#include "vmware/servant/disk_handle.h"
#include "vmware/servant/image_identity.h"

#include "client_io/client_io_ex.h"
#include "zolm/blocks.h"
#include "zolm/image_parser.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Writes the parts of one backup set of a disk, each part's image read from
// the storage server on a connection of its own and parsed and written on a
// thread of its own, its descriptors checked and expanded on a few threads
// of the stream's parser (the writes stay on the stream's thread, in image
// order); the parts of a set cover disjoint areas of the
// disk, so they may be written in any order. Writes to the disk are
// serialised, a handle serving one thread at a time.
//
// Memory: at most max_streams streams, each holding the storage client's
// pipe and its parser's buffers (a few descriptors being expanded); the
// parser reads at most buffer_size bytes at a time from the client's pipe.
//
// The first failure stops the other streams after their current read; so
// does cancellation, asked every poll interval on the calling thread.
class Restore_Part_Streams
{
public:
  struct Settings
  {
    std::string url;  // the directory of the images on the storage server
    Client_IO_Base::Options io_options;
    size_t buffer_size = 0;
    size_t max_streams = 1;
    // Asked on the calling thread; true stops every stream.
    std::function<bool()> canceled;
    // Told the bytes written since its last call, from any stream's thread.
    std::function<void(uint64_t)> progress;
    // What the catalogue says of the parts, checked for every part before
    // any is written: the set and disk each image must name, and each
    // part's stored size (none: sizes not checked).
    std::string disk_name;
    Image_Identity identity;
    std::vector<uint64_t> sizes;
  };

  Restore_Part_Streams(Settings settings, Disk_Handle_var handle);
  Restore_Part_Streams(const Restore_Part_Streams &) = delete;
  Restore_Part_Streams &operator=(const Restore_Part_Streams &) = delete;

  // Whether every part is the catalogue's (settings' identity and sizes):
  // reads each part's superblock and size, and logs the first that is not.
  static bool check(const Settings &settings, const std::vector<std::string> &parts);

  // Writes every part; true once each was parsed and written whole. A part
  // naming another set or disk stops at its superblock.
  bool run(const std::vector<std::string> &parts);
  // Parts written whole by the last run.
  size_t finished() const { return finished_; }
  // Byte ranges of the disk written by every run so far.
  const Blocks &written() const { return written_; }

private:
  static bool check_part(const Settings &settings, Client_IO_Ex &io, const std::string &part, size_t index);
  static bool check_superblock(const Settings &settings, Client_IO_Ex &io, const std::string &part);
  void stream(const std::vector<std::string> &parts, size_t expanders);
  bool stream_part(Client_IO_Ex &io, const std::string &part, zolm::Image_Parser &parser,
                   uint64_t &written, uint64_t &reported);
  void stop();
  bool stopped() const { return stop_.load(); }

  Settings settings_;
  Disk_Handle_var handle_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;
  size_t finished_ = 0;
  Blocks written_;
};

#endif
