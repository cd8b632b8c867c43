#ifndef CLIENT_IO_IMAGE_BLOCK_WRITER_H
#define CLIENT_IO_IMAGE_BLOCK_WRITER_H

#include "zolm/blocks.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Client_IO_Ex;
namespace zolm
{
  class Image_Encoder;
}

// Writes disk ranges as a backup image (zolm/README.image.md) into the file
// open for writing on a storage client. The list of ranges is filled before
// the writer starts: ranges are kept as given, neither sorted nor merged;
// write_blocks() widens each to whole sectors and joins ranges that then
// touch or overlap the one before.
class Image_Block_Writer
{
public:
  // Points buf at the data of the disk at offset, at most maxlen bytes (both
  // multiples of 512); returns the bytes there (a multiple of 512, at least
  // 512), negative on failure. buf must stay valid until the next call.
  typedef std::function<ssize_t(const void *&buf, size_t maxlen, off64_t offset)> Reader;
  // Told the disk bytes written since its last call; false stops the writer.
  typedef std::function<bool(uint64_t nwritten)> Progress;

  // The most bytes asked of the reader at a time.
  static constexpr size_t MAX_READ = 8 * 1024 * 1024;
  // The most data of a compressed descriptor that holds one run of the
  // disk: with units of about 1 MiB the codecs come within a few per cent
  // of their own tools, where 64 KiB descriptors cost 13 to 20 % more.
  static constexpr size_t RUN_UNIT = 1024 * 1024;

  Image_Block_Writer();
  explicit Image_Block_Writer(Client_IO_Ex &client);
  ~Image_Block_Writer();
  Image_Block_Writer(const Image_Block_Writer &) = delete;
  Image_Block_Writer &operator=(const Image_Block_Writer &) = delete;

  void add_block(uint64_t offset, uint64_t length) { blocks_.push_back(Block(offset, length)); }
  void add_blocks(const Blocks &blocks)
  {
    blocks_.reserve(blocks_.size() + blocks.size());
    for (const Block &block : blocks)
      add_block(block.offset, block.length);
  }
  const Blocks &blocks() const { return blocks_; }

  // desc_blk_size: the most data bytes of a descriptor holding scattered
  // ranges (65536); data_blk_size: the sector size (512); version: the
  // image version (1); dedup_chunk: the dedup target's chunk size, or 0.
  // Compression follows the client's options; compressed, a descriptor
  // holding one run of the disk grows to the run unit (RUN_UNIT unless set).
  bool init(size_t desc_blk_size, size_t data_blk_size, int version, size_t dedup_chunk);
  // Before init: the most data of a compressed descriptor holding one run
  // (desc_blk_size or less: descriptors of desc_blk_size only).
  void set_run_unit(size_t bytes) { run_unit_ = bytes; }
  // The disk the image belongs to, by the identity text the catalogue keeps
  // for it (its virtual disk uuid, or the LUN uuid of a raw device
  // mapping): a restore checks it before it writes. Set before
  // write_superblock; without it the image names no disk.
  void set_disk(const std::string &identity) { disk_ = identity; }
  // set_uuid and uuid: uuid texts; key and the extra bytes are kept in the
  // superblock as given.
  bool write_superblock(const std::string &set_uuid, const std::string &uuid, uint32_t key, const void *extra,
                        size_t extra_len);
  // Pulls every range's data from the reader and writes it; true when all
  // was written, including the image's end.
  bool write_blocks(const Progress &progress, const Reader &reader);

  const std::string &error() const { return error_; }

private:
  bool fail(const std::string &text);

  Client_IO_Ex *client_ = nullptr;
  std::unique_ptr<zolm::Image_Encoder> encoder_;
  Blocks blocks_;
  std::string disk_;
  size_t run_unit_ = RUN_UNIT;
  std::string error_;
};

#endif
