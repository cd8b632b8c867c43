#ifndef ZOLM_IMAGE_FORMAT_H
#define ZOLM_IMAGE_FORMAT_H

// The wire layout of a backup image (see README.image.md beside this file):
// little-endian fields at fixed offsets, each header guarded by a CRC-32.

#include <libdeflate.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zolm
{
  namespace image
  {
    const char SUPER_MAGIC[4] = {'K', 'S', 'I', 'M'};
    const char DESC_MAGIC[4] = {'K', 'S', 'D', 'C'};
    const uint8_t VERSION = 1;
    const size_t SUPER_SIZE = 128;
    const size_t DESC_HEADER_SIZE = 32;
    const size_t RECORD_SIZE = 16;
    const size_t SECTOR_SIZE = 512;
    // The most data one descriptor may carry, and the most superblock extra
    // bytes: a parser never holds more than this of one image at a time.
    const size_t MAX_DESC_DATA = 16 * 1024 * 1024;
    const size_t MAX_SUPER_EXTRA = 1024 * 1024;

    // Superblock field offsets.
    const size_t SB_MAGIC = 0, SB_VERSION = 4, SB_OFF = 8, SB_DESC_BLK = 16, SB_DATA_BLK = 20, SB_TIME = 24,
                 SB_SET_UUID = 32, SB_UUID = 48, SB_KEY = 64, SB_EXTRA_LEN = 68, SB_EXTRA_CRC = 72,
                 SB_DEDUP_CHUNK = 76, SB_DISK_ID = 80, SB_CRC = 124;
    const size_t DISK_ID_SIZE = 16;
    // Descriptor header field offsets; the header CRC covers the header up to
    // it and the records that follow the header.
    const size_t DH_MAGIC = 0, DH_FLAGS = 4, DH_RECORDS = 6, DH_BLOCKS = 8, DH_PAYLOAD_LEN = 12, DH_PAYLOAD_CRC = 16,
                 DH_SEQUENCE = 20, DH_CRC = 28;
    // Flags: the low four bits name the block codec of the payload.
    const uint16_t FLAG_CODEC_MASK = 0x000f;
    const uint16_t FLAG_END = 0x8000;

    inline void put16(unsigned char *p, uint16_t v)
    {
      p[0] = static_cast<unsigned char>(v);
      p[1] = static_cast<unsigned char>(v >> 8);
    }
    inline void put32(unsigned char *p, uint32_t v)
    {
      for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    inline void put64(unsigned char *p, uint64_t v)
    {
      for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    inline uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
    inline uint32_t get32(const unsigned char *p)
    {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
      return v;
    }
    inline uint64_t get64(const unsigned char *p)
    {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
      return v;
    }

    // The gzip CRC-32 (zlib's crc32), from libdeflate: the same values, but
    // with carry-less multiplication where the processor has it, several
    // times faster than the zlib in Debian, and every image byte is summed
    // on each side of a transfer.
    inline uint32_t crc(const void *data, size_t n, uint32_t seed = 0)
    {
      return libdeflate_crc32(seed, data, n);
    }

    // A uuid text ("01234567-89ab-cdef-0123-456789abcdef", hyphens optional)
    // as its 16 bytes; false for any other text.
    inline bool parse_uuid(const std::string &text, unsigned char out[16])
    {
      size_t digits = 0;
      for (char c : text)
      {
        if (c == '-')
          continue;
        int v;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        else
          return false;
        if (digits >= 32)
          return false;
        if (digits % 2 == 0)
          out[digits / 2] = static_cast<unsigned char>(v << 4);
        else
          out[digits / 2] |= static_cast<unsigned char>(v);
        ++digits;
      }
      return digits == 32;
    }

    // The disk identity of an image: the first 16 bytes of the SHA-256 of
    // the disk's identity text, the one the catalogue keeps for its pieces
    // (the virtual disk uuid, or the LUN uuid of a raw device mapping).
    // All zero names no disk: images written before the field, and the
    // images the server makes of a merged disk. Empty text names no disk.
    inline void disk_identity(const std::string &text, unsigned char out[DISK_ID_SIZE])
    {
      std::memset(out, 0, DISK_ID_SIZE);
      if (text.empty())
        return;
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
      std::memcpy(out, digest, DISK_ID_SIZE);
    }

    inline bool names_disk(const unsigned char id[DISK_ID_SIZE])
    {
      for (size_t i = 0; i < DISK_ID_SIZE; ++i)
        if (id[i] != 0)
          return true;
      return false;
    }

    inline std::string uuid_text(const unsigned char in[16])
    {
      static const char hex[] = "0123456789abcdef";
      std::string out;
      for (int i = 0; i < 16; ++i)
      {
        if (i == 4 || i == 6 || i == 8 || i == 10)
          out += '-';
        out += hex[in[i] >> 4];
        out += hex[in[i] & 15];
      }
      return out;
    }
  }
}

#endif
