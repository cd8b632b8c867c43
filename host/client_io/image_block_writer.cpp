/*
 * Turns a list of disk ranges into a backup image in the file open on the client. write_blocks()
 * pulls data from the reader in pieces and hands it to the encoder, whose output goes to the
 * client through a callback. init() must come first, because write_superblock() and write_blocks()
 * refuse to run without the encoder it creates. Failures go through fail(), which leaves the text
 * in this object and, when there is one, in the client.
 */
#include "client_io/image_block_writer.h"

#include "client_io/client_io_ex.h"
#include "client_io/compression.h"
#include "client_io/compression_workers.h"
#include "zolm/image_encoder.h"
#include "zolm/image_format.h"

#include <algorithm>

namespace
{
  const uint64_t SECTOR = zolm::image::SECTOR_SIZE;

  // The ranges widened to whole sectors, in the given order; a range that
  // touches or overlaps the one before (from its start on) is joined to it.
  Blocks sector_ranges(const Blocks &blocks)
  {
    Blocks out;
    for (const Block &block : blocks)
    {
      // Without this, an empty range at offset 100 would widen to the sector from 0 to 512.
      if (block.length == 0)
        continue;
      uint64_t const start = block.offset / SECTOR * SECTOR;
      uint64_t end = block.offset + block.length;
      if (end < block.offset)
        end = UINT64_MAX / SECTOR * SECTOR;  // past the 64-bit space: cut
      else
        end = (end + SECTOR - 1) / SECTOR * SECTOR;
      // Offset 100 length 200 and offset 600 length 100 widen to 0-512 and 512-1024; the second
      // starts where the first ends, so one range of 1024 bytes remains. A range that starts
      // before the last one stays separate.
      if (!out.empty() && start >= out.back().offset && start <= out.back().offset + out.back().length)
      {
        uint64_t const last_end = out.back().offset + out.back().length;
        // A range lying wholly inside the last one must not shorten it.
        if (end > last_end)
          out.back().length = end - out.back().offset;
        continue;
      }
      out.emplace_back(start, end - start);
    }
    return out;
  }
}

Image_Block_Writer::Image_Block_Writer() = default;

Image_Block_Writer::Image_Block_Writer(Client_IO_Ex &client) : client_(&client) {}

// Defined here because the header only declares Image_Encoder, and unique_ptr needs the complete
// type to delete it.
Image_Block_Writer::~Image_Block_Writer() = default;

bool Image_Block_Writer::fail(const std::string &text)
{
  error_ = text;
  if (client_ != nullptr)
    client_->set_error(text);
  return false;
}

bool Image_Block_Writer::init(size_t desc_blk_size, size_t data_blk_size, int version, size_t dedup_chunk)
{
  if (client_ == nullptr || !client_->is_open())
    return fail("The image writer has no file open for writing");
  const Client_IO_Base::Options &options = client_->options();
  Client_IO_Ex *client = client_;
  Block_Codec const codec = block_codec_of(options.compression_method);
  // The callback keeps the plain client pointer, so the client must outlive the encoder.
  encoder_.reset(new zolm::Image_Encoder(
    [client](const void *data, size_t n) { return client->write(data, n) >= 0; }, codec,
    options.compression_level));
  // A part's data is compressed on a few threads: one core's codec rate is
  // below the rest of a backup's data path.
  encoder_->set_threads(Compression_Workers::default_threads());
  // Plain data gains nothing from larger descriptors.
  size_t const run = codec != CODEC_NONE ? std::max(desc_blk_size, run_unit_) : 0;
  if (!encoder_->init(desc_blk_size, data_blk_size, version, dedup_chunk, run))
  {
    // Copied first, because reset() destroys the encoder the text comes from. With encoder_ null
    // again, the later steps refuse to run.
    std::string const why = encoder_->error();
    encoder_.reset();
    return fail(why);
  }
  return true;
}

bool Image_Block_Writer::write_superblock(const std::string &set_uuid, const std::string &uuid, uint32_t key,
                                          const void *extra, size_t extra_len)
{
  if (!encoder_)
    return fail("The image writer is not initialised");
  unsigned char set_bytes[16], uuid_bytes[16];
  if (!zolm::image::parse_uuid(set_uuid, set_bytes))
    return fail("Invalid backup set uuid '" + set_uuid + "'");
  if (!zolm::image::parse_uuid(uuid, uuid_bytes))
    return fail("Invalid image uuid '" + uuid + "'");
  unsigned char disk_id[zolm::image::DISK_ID_SIZE];
  zolm::image::disk_identity(disk_, disk_id);
  // A failed client write surfaces as an encoder failure, so the client's own text is preferred
  // when it has one.
  if (!encoder_->write_superblock(set_bytes, uuid_bytes, key, extra, extra_len, disk_id))
    return fail(std::string(client_->error()).empty() ? encoder_->error() : std::string(client_->error()));
  return true;
}

bool Image_Block_Writer::write_blocks(const Progress &progress, const Reader &reader)
{
  if (!encoder_)
    return fail("The image writer is not initialised");
  for (const Block &range : sector_ranges(blocks_))
  {
    uint64_t offset = range.offset;
    uint64_t const end = range.offset + range.length;
    while (offset < end)
    {
      size_t const maxlen = static_cast<size_t>(std::min<uint64_t>(end - offset, MAX_READ));
      const void *data = nullptr;
      ssize_t const n = reader(data, maxlen, static_cast<off64_t>(offset));
      // A short read is accepted and the loop asks for the rest, but it must be whole sectors so
      // that the next offset stays aligned. n <= 0 is tested first, so the cast and the remainder
      // see positive values only.
      if (n <= 0 || static_cast<size_t>(n) > maxlen || n % SECTOR != 0 || data == nullptr)
        return fail("Failed to read " + std::to_string(maxlen) + " bytes of the disk at offset " +
                    std::to_string(offset) + " (reader returned " + std::to_string(n) + ")");
      if (!encoder_->add(offset, data, static_cast<size_t>(n)))
        return fail(std::string(client_->error()).empty() ? encoder_->error() : std::string(client_->error()));
      offset += static_cast<uint64_t>(n);
      if (progress && !progress(static_cast<uint64_t>(n)))
        return fail("The image writer was stopped");
    }
  }
  // Reached only when every range was added; an early return above leaves the image without its
  // end.
  if (!encoder_->finish())
    return fail(std::string(client_->error()).empty() ? encoder_->error() : std::string(client_->error()));
  return true;
}
