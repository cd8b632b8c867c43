// The image format as README.image.md gives it, built here byte by byte with
// zlib's CRC-32 and OpenSSL's SHA-256 (not the code under test): crafted
// descriptors the parser and the server's merge upload must refuse, the
// disk identity an image carries through the server, and merged disks whose
// guest wrote an image superblock at sector 0, which stay raw disks.

#include "client_io/client_io_ex.h"
#include "client_io/image_block_writer.h"
#include "http/base64.h"
#include "support/backup_server_process.h"
#include "support/test_files.h"
#include "zolm/image_data_callback.h"
#include "zolm/image_parser.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
  // Every request, upload and file path of this suite goes through this one pool, which is created
  // once for all tests; that is why each test writes under names of its own.
  const char POOL[] = "pool-format";
  const char SET_UUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const char DISK_UUID[] = "6000C29b-1d2e-3f40-5162-738495a6b7c8";

  // Writes the value in place, low byte first, as the two wider writers do too; the string must
  // already hold the bytes at that position. For example 0x8002 is stored as 02 80.
  void put16(std::string &s, size_t at, uint16_t v)
  {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
  }
  void put32(std::string &s, size_t at, uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      s[at + i] = static_cast<char>(v >> (8 * i));
  }
  void put64(std::string &s, size_t at, uint64_t v)
  {
    for (int i = 0; i < 8; ++i)
      s[at + i] = static_cast<char>(v >> (8 * i));
  }
  // The seed lets a checksum continue over a second string: crc(b, crc(a)) equals crc(a + b). An
  // empty string returns the seed unchanged, so a descriptor without records has the checksum of
  // its header alone.
  uint32_t crc(const std::string &bytes, uint32_t seed = 0)
  {
    return static_cast<uint32_t>(
        crc32(seed, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
  }

  // The defaults make a valid superblock, so a case changes one field and leaves the rest well
  // formed.
  struct Super_Fields
  {
    uint8_t version = 1;
    uint32_t desc_blk = 65536;
    uint32_t data_blk = 512;
    std::string extra;
    int64_t first_offset = -1;  // -1: 128 + the extra's length
    // Flips bits of the stored checksum of the extra bytes; 0 leaves it right.
    uint32_t extra_crc_xor = 0;
    // Must stay exactly 16 bytes, because superblock() replaces 16 bytes with it and another
    // length would shift everything behind it. All zeros means that the image names no disk.
    std::string disk_id = std::string(16, '\0');
  };

  // Lays out the 128 fixed bytes and appends the extra bytes. The checksum at 124 is taken last,
  // over the first 124 bytes with any faulty field already in them, so the parser refuses such an
  // image for the field itself and not for a broken checksum.
  std::string superblock(const Super_Fields &fields = Super_Fields())
  {
    std::string sb(128, '\0');
    sb.replace(0, 4, "KSIM");
    sb[4] = static_cast<char>(fields.version);
    put64(sb, 8, fields.first_offset < 0 ? 128 + fields.extra.size() : static_cast<uint64_t>(fields.first_offset));
    put32(sb, 16, fields.desc_blk);
    put32(sb, 20, fields.data_blk);
    put64(sb, 24, 1700000000);
    // The same identifier as SET_UUID, its bytes in the order of the text.
    unsigned char uuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    sb.replace(32, 16, reinterpret_cast<const char *>(uuid), 16);
    sb.replace(48, 16, reinterpret_cast<const char *>(uuid), 16);
    put32(sb, 68, static_cast<uint32_t>(fields.extra.size()));
    put32(sb, 72, (fields.extra.empty() ? 0 : crc(fields.extra)) ^ fields.extra_crc_xor);
    sb.replace(80, 16, fields.disk_id);
    put32(sb, 124, crc(sb.substr(0, 124)));
    return sb + fields.extra;
  }

  // The defaults make a valid plain descriptor: one record of 8 sectors from sector 16, which is
  // 4096 bytes at byte offset 8192, with a payload of just that length.
  struct Descriptor_Fields
  {
    uint16_t flags = 0;
    // Each pair is a first sector and a count of sectors, in units of 512 bytes.
    std::vector<std::pair<uint64_t, uint64_t>> records = {{16, 8}};
    int64_t blocks = -1;  // -1: the sum of the records' counts
    std::string payload = std::string(4096, 'd');
    int64_t payload_length = -1;  // -1: the payload's
    uint32_t sequence = 0;
  };

  // Builds the 32-byte header, 16 bytes for each record and then the payload. Counts left at -1
  // are derived from the records and the payload; a case sets them to make the header disagree
  // with what follows it.
  std::string descriptor(const Descriptor_Fields &fields)
  {
    std::string h(32, '\0');
    h.replace(0, 4, "KSDC");
    uint64_t sum = 0;
    for (const auto &r : fields.records)
      sum += r.second;
    put16(h, 4, fields.flags);
    put16(h, 6, static_cast<uint16_t>(fields.records.size()));
    put32(h, 8, static_cast<uint32_t>(fields.blocks < 0 ? sum : static_cast<uint64_t>(fields.blocks)));
    put32(h, 12, static_cast<uint32_t>(fields.payload_length < 0 ? fields.payload.size() : fields.payload_length));
    put32(h, 16, crc(fields.payload));
    put32(h, 20, fields.sequence);
    std::string records(fields.records.size() * 16, '\0');
    for (size_t i = 0; i < fields.records.size(); ++i)
    {
      put64(records, i * 16, fields.records[i].first);
      put64(records, i * 16 + 8, fields.records[i].second);
    }
    // One checksum covers the first 28 header bytes and then the records, so it has to be computed
    // after every other header field is in place. The payload has its own checksum at 16.
    put32(h, 28, crc(records, crc(h.substr(0, 28))));
    return h + records + fields.payload;
  }

  // A bare header with no records and no payload. Flag 0x8000 marks the end of the image; other
  // flags let a case craft a faulty header from the same bytes.
  std::string end_descriptor(uint32_t sequence, uint16_t flags = 0x8000)
  {
    std::string h(32, '\0');
    h.replace(0, 4, "KSDC");
    put16(h, 4, flags);
    put32(h, 20, sequence);
    put32(h, 28, crc(h.substr(0, 28)));
    return h;
  }

  // The end descriptor takes the next sequence number, so a case that changes the descriptor's
  // number still has the two in step with each other.
  std::string image_of(const Descriptor_Fields &d, const Super_Fields &s = Super_Fields())
  {
    return superblock(s) + descriptor(d) + end_descriptor(d.sequence + 1);
  }

  // The identity an image holds for a disk is the first 16 bytes of the SHA-256 of the disk's
  // identifier text, computed here with OpenSSL alone so the test does not lean on the writer it
  // checks.
  std::string disk_identity(const std::string &text)
  {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char *>(digest), 16);
  }

  struct Parsed
  {
    std::string error;  // "" when whole
    // Keyed by the byte offset the parser reports; data reported again for the same offset is
    // appended. On an error it keeps what was delivered before the fault, which lets a test prove
    // that nothing was.
    std::map<uint64_t, std::string> data;
    std::string disk_id;
  };

  // Runs the image through the parser and gathers its data and disk identity. A refusal ends the
  // run with the parser's text; an image that merely stops early is reported as "cut short".
  Parsed parse(const std::string &image)
  {
    Parsed parsed;
    zolm::Image_Data_Callback callback(
        [&parsed](uint64_t offset, const unsigned char *data, size_t n) {
          parsed.data[offset].append(reinterpret_cast<const char *>(data), n);
          return true;
        },
        [&parsed](const zolm::Image_Parser::Superblock &super) {
          parsed.disk_id.assign(reinterpret_cast<const char *>(super.disk_id), 16);
          return true;
        });
    zolm::Image_Parser parser(callback);
    size_t at = 0;
    while (at < image.size())
    {
      // Pieces of 1000 bytes make headers and payloads straddle calls: the default image is 128 +
      // 32 + 16 + 4096 + 32 = 4304 bytes and arrives in five pieces.
      size_t const n = std::min<size_t>(image.size() - at, 1000);
      size_t consumed = 0;
      if (!parser.parse(image.data() + at, n, consumed))
        return parsed.error = parser.error_text(), parsed;
      at += n;
    }
    // Running out of bytes is no error to parse() itself, so the state afterwards tells a whole
    // image from one that ends inside a superblock, a record list or a payload.
    if (parser.state() != zolm::Image_Parser::STATE_DESC_HDR)
      parsed.error = "cut short";
    return parsed;
  }

  struct Crafted_Case
  {
    std::string name;
    std::string image;
    std::string error;  // what the parser's error text holds
  };

  // Each case departs from a valid image, and the builders compute the checksums after the change.
  // The parser therefore has to find the intended fault, and the expected text proves that it did
  // not stop at some other one.
  std::vector<Crafted_Case> crafted_cases()
  {
    std::vector<Crafted_Case> cases;
    // Every codec number the four bits can hold beyond the known ones.
    for (uint16_t codec = 3; codec <= 15; ++codec)
    {
      Descriptor_Fields d;
      d.flags = codec;
      // Shorter than the 4096 bytes it stands for, as a compressed payload must be; otherwise the
      // sizes would be at fault as well as the codec.
      d.payload = std::string(100, 'x');
      cases.push_back({"codec " + std::to_string(codec), image_of(d), "unknown compression codec"});
    }
    Descriptor_Fields d;
    // Takes the fields by value, so the change is made to a copy and every case starts again from
    // the untouched base.
    auto with = [](Descriptor_Fields fields, const std::function<void(Descriptor_Fields &)> &change) {
      change(fields);
      return fields;
    };
    // 0x0010 is the first bit above the four that hold the codec.
    cases.push_back({"a flag bit beside the codec", image_of(with(d, [](Descriptor_Fields &s) { s.flags = 0x0010; })),
                     "unknown descriptor flags"});
    cases.push_back({"bit 14", image_of(with(d, [](Descriptor_Fields &s) { s.flags = 0x4001; })),
                     "unknown descriptor flags"});
    cases.push_back({"an end descriptor with a codec", superblock() + end_descriptor(0, 0x8002),
                     "unknown descriptor flags"});
    // Built with descriptor(), as end_descriptor() cannot hold a record, and without image_of(),
    // which would append a second end.
    cases.push_back({"an end descriptor with a record",
                     superblock() + descriptor(with(d, [](Descriptor_Fields &s) {
                       s.flags = 0x8000;
                       s.payload.clear();
                     })),
                     "descriptor sizes do not match"});
    cases.push_back({"no records", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records.clear();
                       // Set by hand, because the sum over no records would be 0; with 8 sectors
                       // and 4096 bytes of payload the header is otherwise consistent.
                       s.blocks = 8;
                     })),
                     "descriptor without records"});
    cases.push_back({"no data sectors", image_of(with(d, [](Descriptor_Fields &s) {
                       s.blocks = 0;
                       s.payload.clear();
                     })),
                     "descriptor without data"});
    // Three records for two sectors: every record needs at least one sector, so the count alone is
    // impossible. The payload is cut to 2 * 512 bytes to agree with the header.
    cases.push_back({"more records than sectors", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{0, 1}, {2, 1}, {4, 1}};
                       s.blocks = 2;
                       s.payload.resize(1024);
                     })),
                     "too many records"});
    cases.push_back({"more records than a descriptor block can hold", [] {
                       // Refused from the header alone, before its records are read.
                       std::string h = end_descriptor(0, 0);
                       put16(h, 6, 40000);
                       put32(h, 28, crc(h.substr(0, 28)));
                       return superblock() + h;
                     }(),
                     "too many records"});
    // One sector too many: 129 * 512 = 66048 bytes against the superblock's descriptor block size
    // of 65536.
    cases.push_back({"more data than a descriptor block", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{0, 129}};
                       s.payload.assign(129 * 512, 'd');
                     })),
                     "invalid descriptor block size"});
    // The first record alone accounts for all 8 sectors and the payload, so the totals agree and
    // only the empty second record is wrong.
    cases.push_back({"a record of no sectors", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{0, 8}, {20, 0}};
                     })),
                     "descriptor sizes do not match"});
    cases.push_back({"records out of order", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{100, 4}, {10, 4}};
                     })),
                     "records out of order"});
    // The first record covers sectors 10 to 13 and the second starts at 12. Together they still
    // count 8 sectors, so the totals match.
    cases.push_back({"overlapping records", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{10, 4}, {12, 4}};
                     })),
                     "records out of order"});
    // UINT64_MAX / 512 is 2^55 - 1, so the record ends at sector 2^55 + 3. As a byte offset that
    // is 2^64 + 1536, which would wrap round to 1536 and look like a small, valid end.
    cases.push_back({"a record past the 64-bit end", image_of(with(d, [](Descriptor_Fields &s) {
                       s.records = {{UINT64_MAX / 512 - 4, 8}};
                     })),
                     "records out of order"});
    cases.push_back({"counts not adding up", image_of(with(d, [](Descriptor_Fields &s) { s.blocks = 9; })),
                     "descriptor sizes do not match"});
    cases.push_back({"a plain payload too short", image_of(with(d, [](Descriptor_Fields &s) {
                       s.payload.resize(4000);
                     })),
                     "descriptor sizes do not match"});
    // Codec 1 with 4096 bytes of payload for 4096 bytes of data: a compressed payload has to be
    // shorter than what it expands to.
    cases.push_back({"a compressed payload as long as its data", image_of(with(d, [](Descriptor_Fields &s) {
                       s.flags = 1;
                     })),
                     "descriptor sizes do not match"});
    // 300 bytes pass the size rules and the payload checksum is right, so the fault shows only
    // when the payload is decompressed.
    cases.push_back({"an LZ4 payload that is not LZ4", image_of(with(d, [](Descriptor_Fields &s) {
                       s.flags = 1;
                       s.payload.assign(300, '\xff');
                     })),
                     "could not be decompressed"});
    cases.push_back({"a Zstandard payload that is not Zstandard", image_of(with(d, [](Descriptor_Fields &s) {
                       s.flags = 2;
                       s.payload.assign(300, '\x11');
                     })),
                     "could not be decompressed"});
    // The first descriptor carries 1 where 0 is due.
    cases.push_back({"a sequence number skipped", image_of(with(d, [](Descriptor_Fields &s) { s.sequence = 1; })),
                     "out of sequence"});
    cases.push_back({"a payload CRC that does not match", [&] {
                       std::string image = image_of(d);
                       // Byte 10 of the payload, which starts at 176 behind the superblock (128),
                       // the header (32) and the single record (16). It is flipped in the finished
                       // image so that the checksum taken before no longer fits.
                       image[128 + 32 + 16 + 10] ^= 1;
                       return image;
                     }(),
                     "data checksum mismatch"});
    // No data before the fault in any case: a merge upload applies what it
    // has checked as it goes.
    cases.push_back({"data after the end", superblock() + end_descriptor(0) + std::string(32, '\0'),
                     "data after the end of the image"});
    cases.push_back({"a second image after the end", superblock() + end_descriptor(0) + superblock() + end_descriptor(0),
                     "data after the end of the image"});
    Super_Fields s;
    // Puts the changed superblock in front of the valid base descriptor and end, so the superblock
    // holds the only fault.
    auto super_with = [&d](Super_Fields fields, const std::function<void(Super_Fields &)> &change) {
      change(fields);
      return image_of(d, fields);
    };
    cases.push_back({"version 2", super_with(s, [](Super_Fields &x) { x.version = 2; }), "unknown image version"});
    cases.push_back({"4096-byte sectors", super_with(s, [](Super_Fields &x) { x.data_blk = 4096; }),
                     "invalid data block size"});
    cases.push_back({"a descriptor block size of 0", super_with(s, [](Super_Fields &x) { x.desc_blk = 0; }),
                     "invalid descriptor block size"});
    cases.push_back({"a descriptor block size not of whole sectors",
                     super_with(s, [](Super_Fields &x) { x.desc_blk = 65537; }), "invalid descriptor block size"});
    // Still a multiple of 512, so the upper limit is what refuses it and not the whole-sector
    // rule.
    cases.push_back({"a descriptor block size above 16 MiB",
                     super_with(s, [](Super_Fields &x) { x.desc_blk = 16 * 1024 * 1024 + 512; }),
                     "invalid descriptor block size"});
    cases.push_back({"extra bytes above 1 MiB", super_with(s, [](Super_Fields &x) {
                       x.extra.assign(1024 * 1024 + 1, 'e');
                     }),
                     "invalid superblock extra size"});
    cases.push_back({"a first offset past the extra bytes", super_with(s, [](Super_Fields &x) {
                       // There are no extra bytes here, so the first descriptor starts at 128, and
                       // 256 contradicts the extra size of 0.
                       x.first_offset = 256;
                     }),
                     "invalid superblock extra size"});
    cases.push_back({"extra bytes failing their CRC", super_with(s, [](Super_Fields &x) {
                       x.extra = "extra";
                       // Spoils only the checksum of the extra bytes; the superblock's own is
                       // computed over the spoiled value and holds.
                       x.extra_crc_xor = 1;
                     }),
                     "superblock extra data checksum mismatch"});
    return cases;
  }

  class Image_Format : public ::testing::Test
  {
  protected:
    // Starts one server for the whole suite and creates the pool in it, so what a test stores is
    // still there for the tests after it.
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      json_spirit::Object pool;
      pool["uuid"] = json_spirit::Value(POOL);
      json_spirit::Value const body(pool);
      ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));
    }
    static void TearDownTestSuite()
    {
      delete server_;
      server_ = nullptr;
    }

    static std::string pool_dir() { return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL; }

    // The header options of a connection to the test server; a non-empty vector limits a read to
    // the ranges it lists. Tests that store an image through Image_Block_Writer remove the content
    // type again.
    static Client_IO_Base::Options options(const std::string &vector = "")
    {
      Client_IO_Base::Options opts;
      opts.set_extra_option("X-Access-Key", server_->access_key());
      opts.set_extra_option("Content-Type", "image");
      if (!vector.empty())
        opts.set_extra_option("X-Rollback-Vector", vector);
      return opts;
    }

    // Sends bytes as a merge upload to the file, as a backup's merge part does.
    static bool merge(const std::string &name, const std::string &bytes, std::string &error)
    {
      Client_IO_Ex client;
      if (!client.connect(server_->url() + "/q4/storage/" + POOL, options()) ||
          !client.open(name, Client_IO_Ex::MODE_WRITE | Client_IO_Ex::MODE_MERGE_IMAGE))
        return error = client.error(), false;
      bool const written = client.write(bytes.data(), bytes.size()) >= 0;
      // The client is closed even after a failed write, and the error is read only after that, so
      // a refusal that reaches the client at the close is reported too.
      bool const closed = client.close();
      error = client.error();
      return written && closed;
    }

    // The image the server answers for the file.
    static std::string read_image(const std::string &name, const std::string &vector = "")
    {
      // Failures are recorded with EXPECT because the fatal ASSERT macros need a function that
      // returns void. After a failed read the caller gets the bytes that arrived before it.
      Client_IO_Ex client;
      EXPECT_TRUE(client.connect(server_->url() + "/q4/storage/" + POOL, options(vector))) << client.error();
      EXPECT_TRUE(client.open(name, Client_IO_Ex::MODE_READ)) << client.error();
      std::string out;
      std::vector<char> buffer(65536);
      for (;;)
      {
        ssize_t const n = client.read(buffer.data(), buffer.size());
        if (n <= 0)
        {
          EXPECT_EQ(0, n) << client.error();
          break;
        }
        out.append(buffer.data(), static_cast<size_t>(n));
      }
      client.close();
      return out;
    }

    static Backup_Server_Process *server_;
  };

  Backup_Server_Process *Image_Format::server_ = nullptr;

  // Makes a rollback vector of one range, in bytes: a JSON list such as
  // [{"offset":0,"length":1024}] in a base64 data URL.
  std::string vector_of(uint64_t offset, uint64_t length)
  {
    std::string const json =
        "[{\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}]";
    return "data:application/json;base64," + Base64_Encoder(json.data(), json.size(), false).str();
  }
}

// Guards the crafted cases: were the unchanged base refused, their refusals would prove nothing
// about the faults put into them.
TEST_F(Image_Format, the_crafted_image_base_is_well_formed)
{
  Descriptor_Fields d;
  Parsed const parsed = parse(image_of(d));
  ASSERT_EQ("", parsed.error);
  ASSERT_EQ(1u, parsed.data.size());
  EXPECT_EQ(std::string(4096, 'd'), parsed.data.at(16 * 512));
}

TEST_F(Image_Format, crafted_descriptors_are_refused_by_the_parser_and_by_a_merge_upload)
{
  // The merged disk that every refused upload must leave as it is.
  std::string error;
  Descriptor_Fields d;
  // The crafted cases mostly carry 'd' for these same sectors, so a refused upload that wrote its
  // data would show against the 'm'.
  d.payload.assign(4096, 'm');
  ASSERT_TRUE(merge("crafted/disk", image_of(d), error)) << error;
  std::string const merged = read_file(pool_dir() + "/data/crafted/disk");
  // The file is 8192 + 4096 bytes; the comparison also fails if anything follows the merged data.
  ASSERT_EQ(std::string(4096, 'm'), merged.substr(16 * 512));

  for (const Crafted_Case &c : crafted_cases())
  {
    SCOPED_TRACE(c.name);
    Parsed const parsed = parse(c.image);
    EXPECT_NE(std::string::npos, parsed.error.find(c.error)) << parsed.error;
    EXPECT_TRUE(parsed.data.empty());
    EXPECT_FALSE(merge("crafted/disk", c.image, error));
    // The server words the refusal its own way, so only its general text is looked for here; the
    // parser's exact reason is checked above.
    EXPECT_NE(std::string::npos, error.find("Invalid image")) << error;
    EXPECT_EQ(merged, read_file(pool_dir() + "/data/crafted/disk"));
  }
  // The server is still there (a sanitizer build aborts on undefined
  // behaviour).
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(server_->url() + "/q4/storage/" + POOL, options())) << client.error();
  EXPECT_EQ(static_cast<int64_t>(merged.size()), client.size("crafted/disk"));
}

TEST_F(Image_Format, an_image_names_its_disk_and_the_server_keeps_it_when_it_reads_the_image_back)
{
  std::string const disk = std::string(TEST_BINARY_DIR) + "/format_disk_" + std::to_string(getpid());
  write_file(disk, std::string(65536, 'a') + std::string(65536, 'b'));
  Client_IO_Ex client;
  Client_IO_Base::Options opts = options();
  opts.extra_options.erase("Content-Type");
  ASSERT_TRUE(client.connect(server_->url() + "/q4/storage/" + POOL, opts)) << client.error();
  ASSERT_TRUE(client.open("named/disk-0", Client_IO_Ex::MODE_WRITE)) << client.error();
  Image_Block_Writer writer(client);
  ASSERT_TRUE(writer.init(65536, 512, 1, 0));
  // Set before the superblock is written, since the identity is stored inside it.
  writer.set_disk(DISK_UUID);
  ASSERT_TRUE(writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0));
  writer.add_block(0, 131072);
  std::string const bytes = read_file(disk);
  ASSERT_TRUE(writer.write_blocks(nullptr, [&bytes](const void *&buf, size_t maxlen, off64_t offset) -> ssize_t {
    // Hands out a pointer into the string rather than a copy, so the string has to live until
    // write_blocks() returns. The length is cut at the end of the 131072 bytes.
    buf = bytes.data() + offset;
    return static_cast<ssize_t>(std::min<size_t>(maxlen, bytes.size() - static_cast<size_t>(offset)));
  })) << writer.error();
  ASSERT_TRUE(client.close()) << client.error();
  ::unlink(disk.c_str());

  std::string const stored = read_file(pool_dir() + "/data/named/disk-0");
  ASSERT_GE(stored.size(), 128u);
  EXPECT_EQ(disk_identity(DISK_UUID), stored.substr(80, 16));
  // The bytes between the identity, which ends at 96, and the checksum at 124 stay zero.
  EXPECT_EQ(std::string(28, '\0'), stored.substr(96, 28));
  // Read once whole and once through a vector of 1000 bytes at 70000, which lies in the second 64
  // KiB; a partial answer has to name the disk as well.
  for (const std::string &vector : {std::string(), vector_of(70000, 1000)})
  {
    Parsed const parsed = parse(read_image("named/disk-0", vector));
    ASSERT_EQ("", parsed.error);
    EXPECT_EQ(disk_identity(DISK_UUID), parsed.disk_id);
    EXPECT_FALSE(parsed.data.empty());
  }
  // An image written before images named their disk reads as naming none.
  Parsed const old = parse(image_of(Descriptor_Fields()));
  ASSERT_EQ("", old.error);
  EXPECT_EQ(std::string(16, '\0'), old.disk_id);
}

TEST_F(Image_Format, a_merged_disk_whose_guest_wrote_a_superblock_at_sector_0_is_still_read_as_a_raw_disk)
{
  // The guest's first sectors hold a whole small image: read as a stored
  // image, the disk would answer that image's data instead of its own.
  Descriptor_Fields inner;
  inner.payload.assign(4096, 'g');
  std::string guest = image_of(inner);
  // Rounded up to whole sectors, as a record can describe nothing smaller: 4304 bytes become 4608,
  // or 9 sectors.
  guest.resize((guest.size() + 511) / 512 * 512, '\0');
  std::string other(8192, 'o');

  json_spirit::Object filesystem;
  filesystem["name"] = json_spirit::Value("merged-fs");
  json_spirit::Value const body(filesystem);
  ASSERT_EQ(201, server_->request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems", &body, nullptr));

  // The same disk is merged once into the pool's data directory and once into a filesystem, which
  // keep their files in different places.
  struct Place
  {
    std::string name;
    std::string path;  // in the pool's directory
  };
  for (const Place &c : {Place{"merged/sector0", "/data/merged/sector0"},
                         Place{"merged-fs/sector0", "/filesystems/merged-fs/sector0"}})
  {
    SCOPED_TRACE(c.name);
    Descriptor_Fields first;
    first.records = {{0, guest.size() / 512}};
    first.payload = guest;
    Descriptor_Fields second;
    // Sector 2048 is 1 MiB into the disk, far behind the guest's image. It arrives as a second
    // upload, at a time when the file already begins with a superblock.
    second.records = {{2048, 16}};
    second.payload = other;
    std::string error;
    ASSERT_TRUE(merge(c.name, image_of(first), error)) << error;
    ASSERT_TRUE(merge(c.name, image_of(second), error)) << error;
    std::string const raw = read_file(pool_dir() + c.path);
    ASSERT_EQ(guest, raw.substr(0, guest.size()));

    // Whole, and through a rollback vector over the guest's image.
    Parsed const whole = parse(read_image(c.name));
    ASSERT_EQ("", whole.error);
    EXPECT_EQ(std::string(16, '\0'), whole.disk_id);
    // Starts as zeros, so parts of the disk that the answer leaves out must be zero in the raw
    // file for the comparison to hold.
    std::string rebuilt(raw.size(), '\0');
    for (const auto &piece : whole.data)
      rebuilt.replace(piece.first, piece.second.size(), piece.second);
    EXPECT_TRUE(rebuilt == raw);
    // The first 1024 bytes hold the guest's superblock and the start of its descriptor. The
    // guest's image has its own data only at offset 8192, so an answer taken from that image could
    // not give these bytes.
    Parsed const rolled = parse(read_image(c.name, vector_of(0, 1024)));
    ASSERT_EQ("", rolled.error);
    ASSERT_EQ(1u, rolled.data.size());
    EXPECT_EQ(guest.substr(0, 1024), rolled.data.begin()->second);
  }
}

namespace
{
  // The data sectors and record count of each descriptor of a stored image,
  // read from its headers as README.image.md lays them out.
  std::vector<std::pair<uint32_t, uint16_t>> descriptor_shapes(const std::string &image)
  {
    // Reads a little-endian number by starting at its highest byte and shifting down to the
    // lowest.
    auto get = [&image](size_t at, int bytes) {
      uint64_t v = 0;
      for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(image[at + i]);
      return v;
    };
    std::vector<std::pair<uint32_t, uint16_t>> shapes;
    // Starts behind the superblock and its extra bytes, then steps over header, records and
    // payload using the lengths in each header. Nothing is verified on the way, so the image
    // should have been parsed first; the walk ends at the end flag or when no whole header is
    // left.
    size_t at = 128 + get(68, 4);
    while (at + 32 <= image.size() && !(get(at + 4, 2) & 0x8000))
    {
      uint16_t const records = static_cast<uint16_t>(get(at + 6, 2));
      shapes.emplace_back(static_cast<uint32_t>(get(at + 8, 4)), records);
      at += 32 + records * 16 + get(at + 12, 4);
    }
    return shapes;
  }
}

TEST_F(Image_Format, a_compressed_run_fills_large_descriptors_and_scattered_areas_keep_small_ones)
{
  // Text-like data: a 3 MiB run, then 40 areas of 4 KiB with gaps between
  // them (an incremental's changes), then another run.
  std::string disk(16 * 1024 * 1024, '\0');
  // The text has 44 characters, and steps of 7 visit all of them before repeating. The added i /
  // 4099 shifts the pattern every 4099 bytes, so the data compresses well without being one
  // endless repeat.
  for (size_t i = 0; i < disk.size(); ++i)
    disk[i] = "the quick brown fox jumps over the lazy dog "[(i * 7 + i / 4099) % 44];
  // The first run starts one sector into the disk, and the last is one sector longer than 2 MiB,
  // so neither is a neat set of aligned 1 MiB pieces. The 4 KiB areas between them start 16 KiB
  // apart, leaving gaps of 12 KiB.
  Blocks ranges = {{512, 3 * 1024 * 1024}};
  for (uint64_t k = 0; k < 40; ++k)
    ranges.emplace_back(4 * 1024 * 1024 + k * 16384, 4096);
  ranges.emplace_back(8 * 1024 * 1024, 2 * 1024 * 1024 + 512);
  struct Level_Case
  {
    Compression_Method method;
    int level;
    const char *name;
  };
  std::map<int, uint64_t> lz4_sizes;
  for (const Level_Case &c : {Level_Case{COMPR_LZOP, 0, "runs.lz4"}, Level_Case{COMPR_LZOP, 9, "runs_hc.lz4"},
                              Level_Case{COMPR_ZSTD, 1, "runs.zst"}})
  {
    SCOPED_TRACE(c.name);
    Client_IO_Base::Options opts = options();
    opts.extra_options.erase("Content-Type");
    opts.compression_method = c.method;
    opts.compression_level = c.level;
    Client_IO_Ex client;
    ASSERT_TRUE(client.connect(server_->url() + "/q4/storage/" + POOL, opts)) << client.error();
    ASSERT_TRUE(client.open(c.name, Client_IO_Ex::MODE_WRITE)) << client.error();
    Image_Block_Writer writer(client);
    ASSERT_TRUE(writer.init(65536, 512, 1, 0));
    ASSERT_TRUE(writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0));
    writer.add_blocks(ranges);
    ASSERT_TRUE(writer.write_blocks(nullptr, [&disk](const void *&buf, size_t maxlen, off64_t offset) -> ssize_t {
      buf = disk.data() + offset;
      // Returns at most 300 KiB a call, so the data of a 1 MiB descriptor has to be gathered from
      // at least four reads.
      return static_cast<ssize_t>(std::min<size_t>(maxlen, 300 * 1024));
    })) << writer.error();
    ASSERT_TRUE(client.close()) << client.error();

    std::string const stored = read_file(pool_dir() + "/data/" + c.name);
    if (c.method == COMPR_LZOP)
      lz4_sizes[c.level] = stored.size();
    Parsed const parsed = parse(stored);
    ASSERT_EQ("", parsed.error);
    std::string rebuilt(disk.size(), '\0');
    for (const auto &piece : parsed.data)
      rebuilt.replace(piece.first, piece.second.size(), piece.second);
    // Only the ranges given to the writer are compared; the image holds nothing for the gaps,
    // though the disk has text there.
    for (const Block &range : ranges)
      EXPECT_TRUE(rebuilt.compare(range.offset, range.length, disk, range.offset, range.length) == 0) << range.offset;

    // A descriptor with one record counts as part of a run and one with several as scattered
    // areas. Small leftovers of a run also have one record, but do not matter to a maximum.
    uint32_t largest_run = 0, largest_scattered = 0;
    for (const auto &shape : descriptor_shapes(stored))
      (shape.second == 1 ? largest_run : largest_scattered) =
          std::max(shape.second == 1 ? largest_run : largest_scattered, shape.first);
    // Runs grow to 1 MiB although init() was given 65536, while scattered areas keep to that size:
    // 128 sectors are 64 KiB, room for 16 of the 4 KiB areas.
    EXPECT_EQ(2048u, largest_run);  // 1 MiB
    EXPECT_GT(largest_scattered, 0u);
    EXPECT_LE(largest_scattered, 128u);  // 64 KiB
  }
  // A configured LZ4 level is the lz4 tool's: 9 compresses harder than 1.
  EXPECT_LT(lz4_sizes[9], lz4_sizes[0]);
}
