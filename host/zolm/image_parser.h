#ifndef ZOLM_IMAGE_PARSER_H
#define ZOLM_IMAGE_PARSER_H

#include "client_io/block_decompressor.h"
#include "client_io/in_order_results.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Compression_Workers;

namespace zolm
{
  // The reader of backup images (layout: README.image.md): a push parser
  // that hands each part of an image to a Callback, in the order the parts
  // appear. A handler returns true to let the parser go on; false stops it
  // (E_CANCELLED). Every header and every descriptor's data is checked
  // against its CRC-32 before any of it reaches the callback, so corrupted
  // input fails the parse and never arrives as data.
  //
  // With threads (set_threads), descriptors are checked and expanded on
  // threads of the parser's own while the caller goes on feeding input; the
  // callback is still called on the caller's thread, in image order, from
  // parse(), a few descriptors behind the input, and all of an image's
  // descriptors have reached it when the call that takes its end descriptor
  // returns. A descriptor that fails its check fails the parse() that finds
  // it (error() and error_text() name the descriptor's place in the image).
  class Image_Parser
  {
  public:
    struct Superblock
    {
      char magic[4];
      uint8_t ver;
      int64_t off;
      size_t desc_blk_size;
      size_t data_blk_size;
      uint64_t timestamp;
      unsigned char set_uuid[16];
      unsigned char uuid[16];
      uint32_t key;
      uint32_t checksum;
      uint32_t extra_len;
      uint32_t dedup_chunk;
      // The disk the image belongs to (image::disk_identity); all zero in
      // images that name none.
      unsigned char disk_id[16];
    };

    struct Descriptor_Header
    {
      char magic[4];
      uint16_t flags;
      uint16_t records;
      uint32_t blocks;
      uint32_t checksum;
    };

    enum State
    {
      STATE_SUPER = 1,
      STATE_SUPER_EXTRA = 2,
      STATE_DESC_HDR = 4,
      STATE_DESC_REC = 8,
      STATE_DESC_PADDING = 16,
      STATE_DATA = 32,
      // Between two descriptors of an image whose end descriptor has not come
      // yet: input ending here is a truncated image. STATE_DESC_HDR is the
      // state after the end descriptor, the one clean place to stop.
      STATE_DESC_NEXT = 64
    };

    enum Error
    {
      E_OK = 0,
      E_CALC_CSUM = 1,
      E_VERIFY_SUPER = 2,
      E_INVALID_SUPER_MAGIC = 3,
      E_INVALID_SUPER_OFF = 4,
      E_INVALID_DESC_BLK_SIZE = 5,
      E_INVALID_DATA_BLK_SIZE = 6,
      E_VERIFY_DESC = 7,
      E_INVALID_DESC_MAGIC = 8,
      E_DESC_REC_0 = 9,
      E_DESC_RECS_TOO_MANY = 10,
      E_DESC_BLK_0 = 11,
      E_DESC_BLKS_MISMATCHED = 12,
      E_CANCELLED = 13,
      E_VERIFY_DATA = 14,
      E_DECOMPRESS = 15,
      E_DESC_SEQUENCE = 16,
      E_DESC_RECS_ORDER = 17,
      E_INVALID_CODEC = 18,
      E_INVALID_VERSION = 19,
      E_TRAILING_DATA = 20,
      E_VERIFY_SUPER_EXTRA = 21,
      E_INVALID_FLAGS = 22
    };

    class Callback
    {
    public:
      virtual ~Callback() {}
      virtual bool handle_superblock(const Superblock &super) = 0;
      virtual bool handle_superblock_extra(const void *buf, size_t n) = 0;
      virtual bool handle_descriptor_header(const Descriptor_Header &hdr) = 0;
      virtual bool handle_descriptor_record(uint64_t num, uint64_t count) = 0;
      virtual bool handle_data(const void *buf, size_t n) = 0;
    };

    // concatenated: a superblock may follow an image's end descriptor (images
    // back to back), else bytes after it are an error. max_desc_blk_size: the
    // largest descriptor data size accepted, 0 for the format's limit.
    explicit Image_Parser(Callback &callback, bool concatenated = false, size_t max_desc_blk_size = 0);
    ~Image_Parser();
    Image_Parser(const Image_Parser &) = delete;
    Image_Parser &operator=(const Image_Parser &) = delete;

    // Back to the start of an image, before each image file; descriptors not
    // yet handed to the callback are dropped.
    void reset();
    // Checks and expands descriptors on up to threads threads of the
    // parser's own; 0 (the default) does it all on the caller's thread.
    // Before the first parse().
    void set_threads(size_t threads);
    // Parses n more bytes; consumed says how many were taken. True when all
    // of them were well-formed and the callback accepted everything; false
    // on the first error (error(), error_text()), after which only reset()
    // helps.
    bool parse(const void *buf, size_t n, size_t &consumed);

    State state() const;
    Error error() const { return error_; }
    // What went wrong and where, in words.
    std::string error_text() const;
    // Bytes of the current image taken so far.
    uint64_t offset() const { return offset_; }
    // Logs the parser's state with text at the given ACE priority.
    void dump(int priority, const char *text) const;

    static const char *error_name(Error error);

  private:
    struct Pending;

    bool fail(Error error);
    bool need(const unsigned char *&p, size_t &n, size_t want);
    bool take_superblock();
    bool take_descriptor_header();
    bool take_records();
    bool take_payload(const unsigned char *payload);
    bool announce(const Descriptor_Header &header, const unsigned char *records);
    void hold_descriptor(const unsigned char *records);
    bool fill(const unsigned char *&p, size_t &n);
    bool submit_held();
    bool deliver(size_t keep);
    bool hand_over(Pending &descriptor);

    Callback &callback_;
    bool concatenated_;
    size_t max_desc_blk_size_;
    State state_ = STATE_SUPER;
    Error error_ = E_OK;
    bool ended_ = false;
    uint64_t offset_ = 0;
    uint64_t error_offset_ = 0;
    Superblock super_ = {};
    Descriptor_Header header_ = {};
    uint32_t extra_crc_ = 0;
    uint32_t payload_len_ = 0;
    uint32_t payload_crc_ = 0;
    uint32_t sequence_ = 0;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> head_;
    std::vector<unsigned char> plain_;
    Block_Decompressor decompressor_;

    // With threads: the descriptor whose payload is being gathered, those
    // handed to the threads in image order, and buffers kept for reuse.
    size_t threads_ = 0;
    size_t most_pending_ = 0;
    std::shared_ptr<Pending> held_;
    In_Order_Results<Pending> pending_;
    std::vector<std::shared_ptr<Pending>> spare_;
    // Last: its threads end before what their work touches goes.
    std::unique_ptr<Compression_Workers> workers_;
  };
}

#endif
