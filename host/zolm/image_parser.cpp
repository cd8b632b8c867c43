/*
 * Reads a backup image handed over in pieces of any size and passes its parts to a callback, each
 * after its checksum holds. parse() runs a state machine: every state gathers a known number of
 * bytes, then a take_ method checks them, calls the callback and picks the next state. Without
 * workers a payload is checked, expanded and delivered at once on the caller's thread. With
 * workers the descriptor is held back, expanded on another thread and queued; deliver() hands the
 * queue over in image order, again on the caller's thread. The first error sticks until reset().
 */
#include "zolm/image_parser.h"

#include "zolm/image_format.h"

#include "client_io/compression_workers.h"

#include <ace/Log_Msg.h>

#include <algorithm>

using namespace zolm::image;

namespace zolm
{
  namespace
  {
    // Checks a descriptor's payload against its checksum and, when it is
    // compressed, expands it into plain (plain_size bytes). data: the
    // descriptor's data, the payload itself or plain.
    Image_Parser::Error check_payload(Block_Codec codec, const unsigned char *payload, size_t n, uint32_t payload_crc,
                                      size_t plain_size, std::vector<unsigned char> &plain,
                                      Block_Decompressor &decompressor, const unsigned char *&data)
    {
      // Uncompressed data is never copied: data stays on the payload, so it is valid only as long
      // as the memory the payload lies in.
      data = payload;
      // The checksum covers the payload as stored, so damaged bytes are rejected before the codec
      // sees them.
      if (crc(payload, n) != payload_crc)
        return Image_Parser::E_VERIFY_DATA;
      if (codec == CODEC_NONE)
        return Image_Parser::E_OK;
      plain.resize(plain_size);
      if (!decompressor.decompress(codec, payload, n, plain.data(), plain_size))
        return Image_Parser::E_DECOMPRESS;
      data = plain.data();
      return Image_Parser::E_OK;
    }
  }

  // A descriptor checked and expanded on a worker's thread: its header and
  // records are checked already; its payload is checked and expanded there.
  struct Image_Parser::Pending
  {
    // A copy, since the parser's own header_ is overwritten by the next descriptor while this one
    // is still queued.
    Descriptor_Header header = {};
    // Still in wire form, 16 bytes a record, so announce() reads them the same way as from
    // buffer_.
    std::vector<unsigned char> records;
    std::vector<unsigned char> payload;
    // Filled for compressed payloads only; otherwise data points into payload, which must then
    // stay unchanged until the callback has had it.
    std::vector<unsigned char> plain;
    uint32_t payload_crc = 0;
    // Where the payload ends in the image: the place a failure names.
    uint64_t end_offset = 0;
    // Written by expand() on the worker's thread and read in hand_over(), after the queue has
    // given the descriptor out as finished.
    Error error = E_OK;
    const unsigned char *data = nullptr;

    size_t plain_size() const { return static_cast<size_t>(header.blocks) * SECTOR_SIZE; }

    // Touches nothing but this descriptor and the decompressor passed in, so several can run at
    // once. A failure is only stored here; it is reported when the descriptor's turn comes.
    void expand(Block_Decompressor &decompressor)
    {
      error = check_payload(static_cast<Block_Codec>(header.flags & FLAG_CODEC_MASK), payload.data(), payload.size(),
                            payload_crc, plain_size(), plain, decompressor, data);
    }
  };

  // A limit of 0, or one above MAX_DESC_DATA, becomes MAX_DESC_DATA (16 MiB). It bounds the block
  // size a superblock may state and the number of records a descriptor may have.
  Image_Parser::Image_Parser(Callback &callback, bool concatenated, size_t max_desc_blk_size)
    : callback_(callback),
      concatenated_(concatenated),
      max_desc_blk_size_(max_desc_blk_size == 0 || max_desc_blk_size > MAX_DESC_DATA ? MAX_DESC_DATA
                                                                                      : max_desc_blk_size)
  {
  }

  Image_Parser::~Image_Parser()
  {
    // The workers' last work reaches for the queue and its condition.
    workers_.reset();
  }

  // Read when a superblock is taken and no workers exist yet; once they do, a new count changes
  // nothing, even after reset().
  void Image_Parser::set_threads(size_t threads)
  {
    threads_ = threads;
  }

  // Makes ready for a new image, whose sequence numbers and offsets start at 0 again. The workers,
  // their number and the spare descriptors are kept for it.
  void Image_Parser::reset()
  {
    held_.reset();
    pending_.clear();
    state_ = STATE_SUPER;
    error_ = E_OK;
    ended_ = false;
    offset_ = 0;
    error_offset_ = 0;
    sequence_ = 0;
    buffer_.clear();
    head_.clear();
  }

  Image_Parser::State Image_Parser::state() const
  {
    // Only the end descriptor makes the end of the input a clean end.
    if (state_ == STATE_DESC_HDR && !ended_)
      return STATE_DESC_NEXT;
    return state_;
  }

  bool Image_Parser::fail(Error error)
  {
    // Only the first error is kept, with the count of image bytes taken in by then; later calls
    // just return false.
    if (error_ == E_OK)
    {
      error_ = error;
      error_offset_ = offset_;
    }
    return false;
  }

  // Gathers want bytes into buffer_ from the input; true once they are all
  // there.
  bool Image_Parser::need(const unsigned char *&p, size_t &n, size_t want)
  {
    // buffer_ must not hold more than want here, or the subtraction would wrap around. Each state
    // therefore starts with an empty buffer, or, for the records, with the 32 header bytes that
    // want includes.
    size_t const take = std::min(n, want - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    n -= take;
    offset_ += take;
    return buffer_.size() == want;
  }

  bool Image_Parser::parse(const void *buf, size_t n, size_t &consumed)
  {
    consumed = 0;
    // After an error no more input is taken, and consumed stays 0.
    if (error_ != E_OK)
      return false;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    size_t const total = n;
    // A state runs only while input is left, so none may wait for zero bytes: an empty superblock
    // extra and a descriptor without records are dealt with by the take_ method before them.
    // Otherwise an image's end descriptor would go unnoticed until more input came.
    while (n > 0)
    {
      switch (state_)
      {
      case STATE_SUPER:
        if (need(p, n, SUPER_SIZE) && !take_superblock())
          return consumed = total - n, false;
        break;
      case STATE_SUPER_EXTRA:
        if (need(p, n, super_.extra_len))
        {
          if (crc(buffer_.data(), buffer_.size()) != extra_crc_)
            return consumed = total - n, fail(E_VERIFY_SUPER_EXTRA);
          if (!callback_.handle_superblock_extra(buffer_.data(), buffer_.size()))
            return consumed = total - n, fail(E_CANCELLED);
          buffer_.clear();
          state_ = STATE_DESC_HDR;
        }
        break;
      case STATE_DESC_HDR:
        if (ended_)
        {
          // Nothing has been consumed yet: for concatenated images the same byte is read again as
          // the start of the next superblock.
          if (!concatenated_)
            return consumed = total - n, fail(E_TRAILING_DATA);
          reset();
          break;
        }
        if (need(p, n, DESC_HEADER_SIZE) && !take_descriptor_header())
          return consumed = total - n, false;
        break;
      case STATE_DESC_REC:
        // buffer_ still holds the header, as its CRC runs on over the records. With 3 records the
        // wait is for 32 + 3 * 16 = 80 bytes, 48 of them new.
        if (need(p, n, DESC_HEADER_SIZE + header_.records * RECORD_SIZE) && !take_records())
          return consumed = total - n, false;
        break;
      case STATE_DATA:
        if (held_)
        {
          if (fill(p, n) && !submit_held())
            return consumed = total - n, false;
        }
        // A whole payload in the input is checked where it lies.
        else if (buffer_.empty() && n >= payload_len_)
        {
          const unsigned char *payload = p;
          p += payload_len_;
          n -= payload_len_;
          offset_ += payload_len_;
          if (!take_payload(payload))
            return consumed = total - n, false;
        }
        else if (need(p, n, payload_len_))
        {
          if (!take_payload(buffer_.data()))
            return consumed = total - n, false;
          // Cleared only after the callback is done, since uncompressed data is handed over
          // straight from this buffer.
          buffer_.clear();
        }
        break;
      default:
        return consumed = total - n, fail(E_CANCELLED);
      }
    }
    consumed = total;
    return true;
  }

  bool Image_Parser::take_superblock()
  {
    const unsigned char *sb = buffer_.data();
    // The magic comes before the checksum, so input of another kind is reported as no backup image
    // rather than as a damaged one.
    if (std::memcmp(sb + SB_MAGIC, SUPER_MAGIC, 4) != 0)
      return fail(E_INVALID_SUPER_MAGIC);
    if (crc(sb, SB_CRC) != get32(sb + SB_CRC))
      return fail(E_VERIFY_SUPER);
    if (sb[SB_VERSION] != VERSION)
      return fail(E_INVALID_VERSION);
    std::memcpy(super_.magic, sb + SB_MAGIC, 4);
    super_.ver = sb[SB_VERSION];
    super_.off = static_cast<int64_t>(get64(sb + SB_OFF));
    super_.desc_blk_size = get32(sb + SB_DESC_BLK);
    super_.data_blk_size = get32(sb + SB_DATA_BLK);
    super_.timestamp = get64(sb + SB_TIME);
    std::memcpy(super_.set_uuid, sb + SB_SET_UUID, 16);
    std::memcpy(super_.uuid, sb + SB_UUID, 16);
    super_.key = get32(sb + SB_KEY);
    super_.checksum = get32(sb + SB_CRC);
    super_.extra_len = get32(sb + SB_EXTRA_LEN);
    super_.dedup_chunk = get32(sb + SB_DEDUP_CHUNK);
    std::memcpy(super_.disk_id, sb + SB_DISK_ID, DISK_ID_SIZE);
    extra_crc_ = get32(sb + SB_EXTRA_CRC);
    if (super_.data_blk_size != SECTOR_SIZE)
      return fail(E_INVALID_DATA_BLK_SIZE);
    // Zero is refused here also because the queue length below divides by this size.
    if (super_.desc_blk_size == 0 || super_.desc_blk_size % SECTOR_SIZE != 0 ||
        super_.desc_blk_size > max_desc_blk_size_)
      return fail(E_INVALID_DESC_BLK_SIZE);
    // The stated offset has to be where the descriptors really begin: with 100 extra bytes, 228.
    if (super_.extra_len > MAX_SUPER_EXTRA || super_.off != static_cast<int64_t>(SUPER_SIZE + super_.extra_len))
      return fail(E_INVALID_SUPER_OFF);
    // Made once and kept for the images that follow. They get no codec to compress with, as the
    // work submitted here only decompresses.
    if (threads_ != 0 && !workers_)
      workers_.reset(new Compression_Workers(CODEC_NONE, 0, threads_));
    // One descriptor for each thread and one expanded, waiting for its turn:
    // about 2 MiB each (payload and data) with the usual 1 MiB descriptors,
    // 32 MiB of data at most.
    size_t const running = workers_ ? workers_->threads() : 0;
    // With 4 threads and 1 MiB descriptors this is min(5, 32) = 5; with 8 threads and 16 MiB ones,
    // min(9, 2) = 2. It is never below 2, so submit_held() can leave at least one descriptor
    // running.
    most_pending_ = std::max<size_t>(2, std::min<size_t>(running + 1, (32u << 20) / super_.desc_blk_size));
    buffer_.clear();
    if (!callback_.handle_superblock(super_))
      return fail(E_CANCELLED);
    if (super_.extra_len != 0)
    {
      state_ = STATE_SUPER_EXTRA;
      return true;
    }
    // The callback is called for the extra data even when there is none, so it can rely on one
    // call per image before the first descriptor.
    if (!callback_.handle_superblock_extra(nullptr, 0))
      return fail(E_CANCELLED);
    state_ = STATE_DESC_HDR;
    return true;
  }

  bool Image_Parser::take_descriptor_header()
  {
    const unsigned char *h = buffer_.data();
    if (std::memcmp(h + DH_MAGIC, DESC_MAGIC, 4) != 0)
      return fail(E_INVALID_DESC_MAGIC);
    std::memcpy(header_.magic, h + DH_MAGIC, 4);
    header_.flags = get16(h + DH_FLAGS);
    header_.records = get16(h + DH_RECORDS);
    header_.blocks = get32(h + DH_BLOCKS);
    header_.checksum = get32(h + DH_CRC);
    payload_len_ = get32(h + DH_PAYLOAD_LEN);
    payload_crc_ = get32(h + DH_PAYLOAD_CRC);
    // The records are checked with the header, under one CRC: nothing of a
    // descriptor is believed before all of it is checked.
    if (header_.records > max_desc_blk_size_ / SECTOR_SIZE)
      return crc(h, DH_CRC) == header_.checksum ? fail(E_DESC_RECS_TOO_MANY) : fail(E_VERIFY_DESC);
    state_ = STATE_DESC_REC;
    return header_.records != 0 || take_records();
  }

  bool Image_Parser::take_records()
  {
    const unsigned char *h = buffer_.data();
    const unsigned char *records = h + DESC_HEADER_SIZE;
    // One CRC in two steps: the first 28 header bytes, whose result seeds the sum over the
    // records. The stored checksum at byte 28 is left out.
    if (crc(records, header_.records * RECORD_SIZE, crc(h, DH_CRC)) != header_.checksum)
      return fail(E_VERIFY_DESC);
    if (get32(h + DH_SEQUENCE) != sequence_)
      return fail(E_DESC_SEQUENCE);
    // The end descriptor has a number too, so a descriptor lost just before the end is noticed.
    ++sequence_;
    if (header_.flags & FLAG_END)
    {
      if (header_.flags != FLAG_END)
        return fail(E_INVALID_FLAGS);
      if (header_.records != 0 || header_.blocks != 0 || payload_len_ != 0)
        return fail(E_DESC_BLKS_MISMATCHED);
      // Everything of the image reaches the callback before its end does.
      if (!deliver(0))
        return false;
      buffer_.clear();
      ended_ = true;
      state_ = STATE_DESC_HDR;
      return true;
    }
    // The codec bits are checked as a number: only a known value may become
    // a Block_Codec (any other would be an invalid enumeration value).
    unsigned const codec_bits = header_.flags & FLAG_CODEC_MASK;
    if ((header_.flags & ~FLAG_CODEC_MASK) != 0)
      return fail(E_INVALID_FLAGS);
    if (codec_bits >= static_cast<unsigned>(CODEC_MAX))
      return fail(E_INVALID_CODEC);
    Block_Codec const codec = static_cast<Block_Codec>(codec_bits);
    if (header_.records == 0)
      return fail(E_DESC_REC_0);
    if (header_.blocks == 0)
      return fail(E_DESC_BLK_0);
    if (header_.records > header_.blocks)
      return fail(E_DESC_RECS_TOO_MANY);
    // Multiplied in 64 bits: 8388608 blocks of 512 bytes are 2^32, which would become 0 in 32 bits
    // and pass.
    if (static_cast<uint64_t>(header_.blocks) * SECTOR_SIZE > super_.desc_blk_size)
      return fail(E_INVALID_DESC_BLK_SIZE);
    uint64_t sum = 0, next = 0;
    for (uint16_t i = 0; i < header_.records; ++i)
    {
      uint64_t const start = get64(records + i * RECORD_SIZE);
      uint64_t const count = get64(records + i * RECORD_SIZE + 8);
      // Records must ascend without overlap but may touch: after start 100, count 8, a start of
      // 108 is accepted and 107 is not. The last test keeps the record's end, in bytes, within 64
      // bits; it cannot wrap, because count was compared with blocks before it.
      if (count == 0 || count > header_.blocks || (i > 0 && start < next) || start > UINT64_MAX / SECTOR_SIZE - count)
        return fail(count == 0 || count > header_.blocks ? E_DESC_BLKS_MISMATCHED : E_DESC_RECS_ORDER);
      next = start + count;
      sum += count;
    }
    if (sum != header_.blocks)
      return fail(E_DESC_BLKS_MISMATCHED);
    uint64_t const plain = static_cast<uint64_t>(header_.blocks) * SECTOR_SIZE;
    // For 12 blocks an uncompressed payload is exactly 6144 bytes and a compressed one 1 to 6143.
    // So a payload is never empty and never larger than the descriptor block size.
    if (codec == CODEC_NONE ? payload_len_ != plain : (payload_len_ == 0 || payload_len_ >= plain))
      return fail(E_DESC_BLKS_MISMATCHED);
    if (workers_ && workers_->threads() != 0)
    {
      // records points into buffer_, so it is copied before the buffer is cleared. The callback
      // hears of this descriptor only once its payload has been checked, whereas announce() below
      // runs before the payload arrives.
      hold_descriptor(records);
      buffer_.clear();
      state_ = STATE_DATA;
      return true;
    }
    if (!announce(header_, records))
      return fail(E_CANCELLED);
    buffer_.clear();
    state_ = STATE_DATA;
    return true;
  }

  // A checked descriptor's header and records, to the callback.
  bool Image_Parser::announce(const Descriptor_Header &header, const unsigned char *records)
  {
    if (!callback_.handle_descriptor_header(header))
      return false;
    for (uint16_t i = 0; i < header.records; ++i)
      if (!callback_.handle_descriptor_record(get64(records + i * RECORD_SIZE), get64(records + i * RECORD_SIZE + 8)))
        return false;
    return true;
  }

  bool Image_Parser::take_payload(const unsigned char *payload)
  {
    size_t const plain = static_cast<size_t>(header_.blocks) * SECTOR_SIZE;
    const unsigned char *data = nullptr;
    Error const checked = check_payload(static_cast<Block_Codec>(header_.flags & FLAG_CODEC_MASK), payload,
                                        payload_len_, payload_crc_, plain, plain_, decompressor_, data);
    if (checked != E_OK)
      return fail(checked);
    // Set before the callback runs, so a callback that asks for state() sees the parser between
    // descriptors.
    state_ = STATE_DESC_HDR;
    if (!callback_.handle_data(data, plain))
      return fail(E_CANCELLED);
    return true;
  }

  // The checked header and records wait with the payload to come.
  void Image_Parser::hold_descriptor(const unsigned char *records)
  {
    // A used descriptor brings its vectors along with their capacity, which saves allocating them
    // for each one.
    if (!spare_.empty())
    {
      held_ = std::move(spare_.back());
      spare_.pop_back();
    }
    else
      held_ = std::make_shared<Pending>();
    held_->header = header_;
    held_->records.assign(records, records + header_.records * RECORD_SIZE);
    held_->payload.clear();
    held_->payload.reserve(payload_len_);
    held_->payload_crc = payload_crc_;
    // A reused descriptor still carries the result of its last use.
    held_->error = E_OK;
  }

  // Gathers the held descriptor's payload; true once it is all there.
  bool Image_Parser::fill(const unsigned char *&p, size_t &n)
  {
    size_t const take = std::min<size_t>(n, payload_len_ - held_->payload.size());
    held_->payload.insert(held_->payload.end(), p, p + take);
    p += take;
    n -= take;
    offset_ += take;
    return held_->payload.size() == payload_len_;
  }

  bool Image_Parser::submit_held()
  {
    std::shared_ptr<Pending> descriptor = std::move(held_);
    // Kept now because offset_ moves on with later descriptors before this one is handed over.
    descriptor->end_offset = offset_;
    // Queued before it is submitted: the queue's order is the image's order, whichever worker
    // finishes first, and finish() needs the entry there.
    pending_.push(descriptor);
    // The work shares ownership of the descriptor, so it stays alive while being expanded even if
    // reset() empties the queue.
    workers_->submit([this, descriptor](Block_Compressor &, Block_Decompressor &decompressor) {
      descriptor->expand(decompressor);
      pending_.finish(descriptor.get());
    });
    state_ = STATE_DESC_HDR;
    // Leaves room for one more, so the next push brings the queue to most_pending_ at most. This
    // wait is what holds the caller back when the workers are slower than the input.
    return deliver(most_pending_ - 1);
  }

  // Hands the expanded descriptors at the front to the callback, waiting
  // while more than keep are queued.
  bool Image_Parser::deliver(size_t keep)
  {
    while (std::shared_ptr<Pending> first = pending_.take(keep))
    {
      bool const ok = hand_over(*first);
      // Delivered descriptors are kept for hold_descriptor(), no more of them than can be queued
      // at once.
      if (spare_.size() < most_pending_)
        spare_.push_back(std::move(first));
      if (!ok)
        return false;
    }
    return true;
  }

  bool Image_Parser::hand_over(Pending &descriptor)
  {
    Error error = descriptor.error;
    if (error == E_OK)
    {
      if (announce(descriptor.header, descriptor.records.data()) &&
          callback_.handle_data(descriptor.data, descriptor.plain_size()))
        return true;
      error = E_CANCELLED;
    }
    // fail() is not used, as it would record offset_, which may already lie several descriptors
    // further on.
    if (error_ == E_OK)
    {
      error_ = error;
      error_offset_ = descriptor.end_offset;
    }
    return false;
  }

  const char *Image_Parser::error_name(Error error)
  {
    switch (error)
    {
    case E_OK: return "no error";
    case E_CALC_CSUM: return "checksum could not be computed";
    case E_VERIFY_SUPER: return "superblock checksum mismatch";
    case E_INVALID_SUPER_MAGIC: return "not a backup image (bad superblock magic)";
    case E_INVALID_SUPER_OFF: return "invalid superblock extra size";
    case E_INVALID_DESC_BLK_SIZE: return "invalid descriptor block size";
    case E_INVALID_DATA_BLK_SIZE: return "invalid data block size";
    case E_VERIFY_DESC: return "descriptor checksum mismatch";
    case E_INVALID_DESC_MAGIC: return "bad descriptor magic";
    case E_DESC_REC_0: return "descriptor without records";
    case E_DESC_RECS_TOO_MANY: return "descriptor with too many records";
    case E_DESC_BLK_0: return "descriptor without data";
    case E_DESC_BLKS_MISMATCHED: return "descriptor sizes do not match its records";
    case E_CANCELLED: return "stopped by the callback";
    case E_VERIFY_DATA: return "data checksum mismatch";
    case E_DECOMPRESS: return "data could not be decompressed";
    case E_DESC_SEQUENCE: return "descriptor out of sequence (missing or repeated)";
    case E_DESC_RECS_ORDER: return "descriptor records out of order";
    case E_INVALID_CODEC: return "unknown compression codec";
    case E_INVALID_VERSION: return "unknown image version";
    case E_TRAILING_DATA: return "data after the end of the image";
    case E_VERIFY_SUPER_EXTRA: return "superblock extra data checksum mismatch";
    case E_INVALID_FLAGS: return "unknown descriptor flags";
    }
    // Reached only for a value that is none of the enumerators above.
    return "unknown error";
  }

  std::string Image_Parser::error_text() const
  {
    if (error_ == E_OK)
      return "no error";
    // The offset counts from the start of the current image, not of the whole input when images
    // are concatenated.
    return std::string(error_name(error_)) + " at image offset " + std::to_string(error_offset_);
  }

  void Image_Parser::dump(int priority, const char *text) const
  {
    ACE_DEBUG((static_cast<ACE_Log_Priority>(priority),
               ACE_TEXT("%C: image parser state %d, offset %Q, descriptors %u, error %d (%C)\n"),
               text != nullptr ? text : "", static_cast<int>(state()), offset_, sequence_, static_cast<int>(error_),
               error_text().c_str()));
  }
}
