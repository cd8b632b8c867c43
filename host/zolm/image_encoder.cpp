/*
 * Writes a disk image as a stream: a superblock, descriptors that each carry sector records and
 * their data, and an end header. The calls go init, write_superblock, add as often as needed, then
 * finish. add gathers data into one open descriptor, and flush numbers it and either builds it on
 * the spot or queues it for the compression workers. drain emits the queued ones in the order of
 * their numbers, so the sink is called on the caller's thread and not by the workers.
 */
#include "zolm/image_encoder.h"

#include "zolm/image_format.h"

#include "client_io/compression_workers.h"

#include <algorithm>
#include <ctime>

using namespace zolm::image;

namespace zolm
{
  // One descriptor: its records and data, then, once built, its header and
  // records followed by the payload when it is compressed.
  struct Image_Encoder::Descriptor
  {
    std::vector<std::pair<uint64_t, uint64_t>> records;
    std::vector<unsigned char> data;
    uint32_t sequence = 0;
    std::vector<unsigned char> out;
    size_t head = 0;
    size_t stored = 0;
    bool compressed = false;

    // Header, records and, when that makes it smaller, the compressed data.
    void build(Block_Compressor &compressor)
    {
      head = DESC_HEADER_SIZE + records.size() * RECORD_SIZE;
      // With CODEC_NONE the bound is 0: out then holds just the header and records, and the
      // payload stays in data.
      size_t const bound = compressor.codec() == CODEC_NONE ? 0 : compressor.bound(data.size());
      out.resize(head + bound);
      stored = bound != 0 ? compressor.compress(data.data(), data.size(), out.data() + head, bound) : 0;
      compressed = stored != 0;
      if (!compressed)
        stored = data.size();
      const unsigned char *payload = compressed ? out.data() + head : data.data();
      unsigned char *h = out.data();
      // out may be a reused buffer with an older descriptor in it, so the header is cleared before
      // its fields are set.
      std::memset(h, 0, DESC_HEADER_SIZE);
      std::memcpy(h + DH_MAGIC, DESC_MAGIC, 4);
      put16(h + DH_FLAGS, static_cast<uint16_t>(compressed ? compressor.codec() : CODEC_NONE));
      // Fits 16 bits: a descriptor holds at most 16 MiB in sectors of 512 bytes, so at most 32768
      // records.
      put16(h + DH_RECORDS, static_cast<uint16_t>(records.size()));
      put32(h + DH_BLOCKS, static_cast<uint32_t>(data.size() / SECTOR_SIZE));
      put32(h + DH_PAYLOAD_LEN, static_cast<uint32_t>(stored));
      // Taken over the payload as stored, so it can be checked before decompressing.
      put32(h + DH_PAYLOAD_CRC, crc(payload, stored));
      put32(h + DH_SEQUENCE, sequence);
      unsigned char *r = h + DESC_HEADER_SIZE;
      for (const auto &record : records)
      {
        put64(r, record.first);
        put64(r + 8, record.second);
        r += RECORD_SIZE;
      }
      // Runs over the header up to the checksum field and continues over the records, leaving out
      // the field itself.
      put32(h + DH_CRC, crc(h + DESC_HEADER_SIZE, records.size() * RECORD_SIZE, crc(h, DH_CRC)));
    }
  };

  Image_Encoder::Image_Encoder(Sink sink, Block_Codec codec, int level)
    : sink_(std::move(sink)), compressor_(codec, level), level_(level)
  {
  }

  Image_Encoder::~Image_Encoder()
  {
    // A descriptor being compressed refers to this encoder's queue.
    workers_.reset();
  }

  // Returns false so that callers can set the error text and leave in one statement.
  bool Image_Encoder::fail(const std::string &text)
  {
    error_ = text;
    return false;
  }

  bool Image_Encoder::init(size_t desc_blk_size, size_t data_blk_size, int version, size_t dedup_chunk,
                           size_t run_blk_size)
  {
    if (data_blk_size != SECTOR_SIZE)
      return fail("the data block size must be 512 bytes");
    if (version != VERSION)
      return fail("unknown image version " + std::to_string(version));
    if (desc_blk_size == 0 || desc_blk_size % SECTOR_SIZE != 0 || desc_blk_size > MAX_DESC_DATA)
      return fail("the descriptor block size must be a multiple of 512 bytes, at most 16 MiB");
    if (dedup_chunk % SECTOR_SIZE != 0 || dedup_chunk > MAX_DESC_DATA)
      return fail("the dedup chunk size must be a multiple of 512 bytes, at most 16 MiB");
    if (run_blk_size % SECTOR_SIZE != 0 || run_blk_size > MAX_DESC_DATA)
      return fail("the run descriptor size must be a multiple of 512 bytes, at most 16 MiB");
    // Set only after all checks, so a zero size tells write_superblock that init has not
    // succeeded.
    desc_blk_size_ = dedup_chunk != 0 ? dedup_chunk : desc_blk_size;
    // Descriptors of a dedup target are its chunks, whatever runs they hold.
    run_blk_size_ = dedup_chunk != 0 ? desc_blk_size_ : std::max(desc_blk_size_, run_blk_size);
    dedup_chunk_ = dedup_chunk;
    data_.reserve(run_blk_size_);
    out_.reserve(DESC_HEADER_SIZE + compressor_.bound(run_blk_size_) + RECORD_SIZE * (desc_blk_size_ / SECTOR_SIZE));
    if (threads_ != 0 && compressor_.codec() != CODEC_NONE && !workers_)
    {
      workers_.reset(new Compression_Workers(compressor_.codec(), level_, threads_));
      // One descriptor for each thread and one compressed, waiting for its
      // turn: about 2 MiB each (data and output) with the usual 1 MiB runs,
      // 32 MiB of data at most.
      most_queued_ = std::max<size_t>(2, std::min<size_t>(workers_->threads() + 1, (32u << 20) / run_blk_size_));
    }
    return true;
  }

  bool Image_Encoder::emit(const void *data, size_t n)
  {
    if (!sink_(data, n))
      return fail("the image could not be written");
    bytes_out_ += n;
    return true;
  }

  bool Image_Encoder::write_superblock(const unsigned char set_uuid[16], const unsigned char uuid[16], uint32_t key,
                                       const void *extra, size_t extra_len, const unsigned char *disk_id)
  {
    if (desc_blk_size_ == 0)
      return fail("the image writer is not initialised");
    if (started_)
      return fail("the superblock is written already");
    if (extra_len > MAX_SUPER_EXTRA || (extra_len != 0 && extra == nullptr))
      return fail("the superblock extra data must be at most 1 MiB");
    unsigned char sb[SUPER_SIZE] = {};
    std::memcpy(sb + SB_MAGIC, SUPER_MAGIC, 4);
    sb[SB_VERSION] = VERSION;
    put64(sb + SB_OFF, SUPER_SIZE + extra_len);
    // The larger of the two sizes is recorded, since a descriptor of one run may grow to it.
    put32(sb + SB_DESC_BLK, static_cast<uint32_t>(run_blk_size_));
    put32(sb + SB_DATA_BLK, static_cast<uint32_t>(SECTOR_SIZE));
    put64(sb + SB_TIME, static_cast<uint64_t>(time(nullptr)));
    std::memcpy(sb + SB_SET_UUID, set_uuid, 16);
    std::memcpy(sb + SB_UUID, uuid, 16);
    put32(sb + SB_KEY, key);
    put32(sb + SB_EXTRA_LEN, static_cast<uint32_t>(extra_len));
    put32(sb + SB_EXTRA_CRC, extra_len != 0 ? crc(extra, extra_len) : 0);
    put32(sb + SB_DEDUP_CHUNK, static_cast<uint32_t>(dedup_chunk_));
    if (disk_id != nullptr)
      std::memcpy(sb + SB_DISK_ID, disk_id, DISK_ID_SIZE);
    put32(sb + SB_CRC, crc(sb, SB_CRC));
    // Set before writing, so a superblock that failed halfway is not followed by a second one.
    started_ = true;
    return emit(sb, sizeof sb) && (extra_len == 0 || emit(extra, extra_len));
  }

  bool Image_Encoder::add(uint64_t offset, const void *data, size_t n)
  {
    if (!started_ || finished_)
      return fail("data may only follow the superblock and precede the end of the image");
    if (offset % SECTOR_SIZE != 0 || n % SECTOR_SIZE != 0)
      return fail("data must start and end on 512-byte boundaries");
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (n > 0)
    {
      // A whole descriptor of plain data goes out from the caller's buffer,
      // without being gathered first.
      if (records_.empty() && compressor_.codec() == CODEC_NONE && n >= desc_blk_size_ &&
          (dedup_chunk_ == 0 || offset % dedup_chunk_ == 0))
      {
        // Nothing queued can be overtaken here: workers exist only with a compressing codec, and
        // no descriptor is open.
        if (!emit_descriptor(offset, p, desc_blk_size_))
          return false;
        p += desc_blk_size_;
        offset += desc_blk_size_;
        n -= desc_blk_size_;
        continue;
      }
      uint64_t const end = records_.empty() ? 0 : (records_.back().first + records_.back().second) * SECTOR_SIZE;
      bool const new_window = dedup_chunk_ != 0 && !records_.empty() && offset / dedup_chunk_ != window_;
      bool const joins = !records_.empty() && offset == end;
      // One run may fill a large descriptor; a descriptor with gaps in it
      // stays small, and a large run ends where a gap comes.
      size_t limit = records_.empty() || (records_.size() == 1 && joins) ? run_blk_size_ : desc_blk_size_;
      // With 64 KiB descriptors, 1 MiB runs and a compressing codec, a run of 300 KiB stays open
      // while data joins it. A gap then drops the limit to 64 KiB and flushes it. After only 20
      // KiB, the data behind the gap would still join as a second record, up to 44 KiB of it. Data
      // that lies before the end of the last record, or in another dedup chunk, always starts a
      // new descriptor.
      if (data_.size() >= limit || (!records_.empty() && offset < end) || new_window)
      {
        if (!flush())
          return false;
        limit = run_blk_size_;
      }
      size_t take = limit - data_.size();
      // Stops at the chunk's end: with 64 KiB chunks, data at 72 KiB gives at most 56 KiB to this
      // descriptor.
      if (dedup_chunk_ != 0)
        take = std::min<uint64_t>(take, dedup_chunk_ - offset % dedup_chunk_);
      if (take > n)
        take = n;
      // Records count in sectors: 1024 bytes at offset 4096 become (8, 2), and 512 more at 5120
      // extend that to (8, 3).
      if (!records_.empty() && offset == (records_.back().first + records_.back().second) * SECTOR_SIZE)
        records_.back().second += take / SECTOR_SIZE;
      else
        records_.emplace_back(offset / SECTOR_SIZE, take / SECTOR_SIZE);
      if (dedup_chunk_ != 0)
        window_ = offset / dedup_chunk_;
      data_.insert(data_.end(), p, p + take);
      p += take;
      offset += take;
      n -= take;
    }
    return true;
  }

  // Builds the header and its single record on the stack, so the caller's data goes to the sink
  // uncopied.
  bool Image_Encoder::emit_descriptor(uint64_t offset, const unsigned char *data, size_t n)
  {
    unsigned char h[DESC_HEADER_SIZE + RECORD_SIZE] = {};
    std::memcpy(h + DH_MAGIC, DESC_MAGIC, 4);
    put16(h + DH_FLAGS, CODEC_NONE);
    put16(h + DH_RECORDS, 1);
    put32(h + DH_BLOCKS, static_cast<uint32_t>(n / SECTOR_SIZE));
    put32(h + DH_PAYLOAD_LEN, static_cast<uint32_t>(n));
    put32(h + DH_PAYLOAD_CRC, crc(data, n));
    put32(h + DH_SEQUENCE, sequence_++);
    put64(h + DESC_HEADER_SIZE, offset / SECTOR_SIZE);
    put64(h + DESC_HEADER_SIZE + 8, n / SECTOR_SIZE);
    put32(h + DH_CRC, crc(h + DESC_HEADER_SIZE, RECORD_SIZE, crc(h, DH_CRC)));
    return emit(h, sizeof h) && emit(data, n);
  }

  // The open descriptor goes out: built here, or handed to the workers and
  // emitted in its turn.
  bool Image_Encoder::flush()
  {
    if (records_.empty())
      return true;
    auto descriptor = std::make_shared<Descriptor>();
    descriptor->records.swap(records_);
    descriptor->data.swap(data_);
    // Numbered here on the caller's thread, so the sequence follows the order of the data
    // whichever worker finishes first.
    descriptor->sequence = sequence_++;
    if (workers_ && workers_->threads() != 0)
    {
      if (!spare_data_.empty())
      {
        data_.swap(spare_data_.back());
        spare_data_.pop_back();
      }
      data_.reserve(run_blk_size_);
      if (!spare_out_.empty())
      {
        descriptor->out.swap(spare_out_.back());
        spare_out_.pop_back();
      }
      // Queued before it is submitted, so its place is fixed and the worker's finish call finds it
      // there.
      queued_.push(descriptor);
      // The job shares ownership of the descriptor and uses the compressor it is handed, leaving
      // compressor_ to the caller's thread.
      workers_->submit([this, descriptor](Block_Compressor &compressor, Block_Decompressor &) {
        descriptor->build(compressor);
        queued_.finish(descriptor.get());
      });
      return drain(most_queued_ - 1);
    }
    descriptor->out.swap(out_);
    descriptor->build(compressor_);
    bool const ok = emit(*descriptor);
    // The buffers stay with the encoder for the next descriptor.
    data_.swap(descriptor->data);
    data_.clear();
    out_.swap(descriptor->out);
    return ok;
  }

  bool Image_Encoder::drain(size_t keep)
  {
    while (std::shared_ptr<Descriptor> first = queued_.take(keep))
    {
      bool const ok = emit(*first);
      // add measures the open descriptor by data_.size(), so a spare buffer must come back empty;
      // out needs no clearing, as build resizes it.
      first->data.clear();
      spare_data_.push_back(std::move(first->data));
      spare_out_.push_back(std::move(first->out));
      if (!ok)
        return false;
    }
    return true;
  }

  bool Image_Encoder::emit(const Descriptor &descriptor)
  {
    if (descriptor.compressed)
      return emit(descriptor.out.data(), descriptor.head + descriptor.stored);
    // Uncompressed data was never copied behind the records, so it follows as a second write.
    return emit(descriptor.out.data(), descriptor.head) && emit(descriptor.data.data(), descriptor.stored);
  }

  bool Image_Encoder::finish()
  {
    if (!started_)
      return fail("the superblock was not written");
    if (finished_)
      return true;
    // The end header must come last, so the open descriptor and everything still queued go out
    // first.
    if (!flush() || !drain(0))
      return false;
    unsigned char h[DESC_HEADER_SIZE] = {};
    std::memcpy(h + DH_MAGIC, DESC_MAGIC, 4);
    put16(h + DH_FLAGS, FLAG_END);
    // Takes the next number after the last descriptor; with no records, its checksum covers the
    // header alone.
    put32(h + DH_SEQUENCE, sequence_);
    put32(h + DH_CRC, crc(h, DH_CRC));
    finished_ = true;
    return emit(h, sizeof h);
  }
}
