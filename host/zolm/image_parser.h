#ifndef ZOLM_IMAGE_PARSER_H
#define ZOLM_IMAGE_PARSER_H

#include <cstddef>
#include <cstdint>

namespace zolm
{
  // The reader of backup images: it hands each part of an image it parses to
  // a Callback, in the order the parts appear. A handler returns true to let
  // the parser go on; false stops it (E_CANCELLED).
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
      STATE_DATA = 32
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
      E_CANCELLED = 13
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
  };
}

#endif
