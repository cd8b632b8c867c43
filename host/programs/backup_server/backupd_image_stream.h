#ifndef BACKUP_SERVER_BACKUPD_IMAGE_STREAM_H
#define BACKUP_SERVER_BACKUPD_IMAGE_STREAM_H

#include "zolm/blocks.h"
#include "zolm/image_data_callback.h"
#include "zolm/image_encoder.h"
#include "zolm/image_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace httplib
{
  class DataSink;
}

// The image answered to one read: either a stored image passed through the
// parser (re-checked, and cut to the ranges when filtered), or a raw disk
// file (a merged disk) read by its data extents (and the ranges). Each step
// makes at most about one read's worth of output.
class Backupd_Image_Stream
{
public:
  static const size_t IO_CHUNK = 1024 * 1024;

  // Takes fd over. ranges: sorted, merged, whole sectors; used when filtered.
  Backupd_Image_Stream(int fd, bool stored_image, bool filtered, Blocks ranges);
  ~Backupd_Image_Stream();
  Backupd_Image_Stream(const Backupd_Image_Stream &) = delete;
  Backupd_Image_Stream &operator=(const Backupd_Image_Stream &) = delete;

  // Maps a raw file's data extents and starts its image; false (error set)
  // when the file cannot be read.
  bool open_raw(std::string &error);
  // Writes the next piece to the sink, and ends the answer after the last;
  // false ends it early (a broken stored image: the client sees a cut
  // stream, never wrong data).
  bool step(httplib::DataSink &sink);

  // Whether a file of the pool's data directory is a stored image: one that
  // a merge write made is raw disk data, whatever its first sector holds (a
  // guest may write an image superblock there), and so is one that does not
  // begin with a well-formed superblock. Files in the pool's filesystems are
  // merged disks by where they live and are not asked about.
  static bool holds_image(int fd);
  // Records that a file of the data directory is a merged disk: false
  // (errno set) when the file system keeps no such record.
  static bool mark_raw(int fd);

private:
  bool collect(const void *data, size_t n);
  bool start(const zolm::Image_Parser::Superblock &super);
  bool pass(uint64_t offset, const unsigned char *data, size_t n);
  // One range into the encoder; a failure keeps its reason.
  bool add(uint64_t offset, const unsigned char *data, size_t n);
  bool step_image();
  bool step_raw();
  bool fail(const std::string &text);

  int fd_;
  bool stored_image_;
  bool filtered_;
  Blocks ranges_;
  zolm::Image_Encoder encoder_;
  zolm::Image_Data_Callback callback_;
  zolm::Image_Parser parser_;
  std::vector<unsigned char> buffer_;
  std::string out_;
  httplib::DataSink *sink_ = nullptr;
  size_t next_ = 0;
  uint64_t file_size_ = 0;
  bool failed_ = false;
  std::string error_;
};

#endif
