// The storage client, the image writer and the image parser against the
// backup server stand-in: images written, stored, read back and checked.

#include "client_io/client_io_ex.h"
#include "client_io/compression.h"
#include "client_io/image_block_writer.h"
#include "http/base64.h"
#include "support/backup_server_process.h"
#include "support/test_files.h"
#include "zolm/image_parser.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace
{
  // Any fixed UUID would do: write_image stores it in each superblock and the tests compare it
  // with the text Recording formats back from the parsed bytes.
  const char SET_UUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const char POOL[] = "pool-a";

  // A disk whose every byte is a function of its offset, so any read can be
  // checked, with holes where nothing was written.
  unsigned char pattern(uint64_t offset) { return static_cast<unsigned char>((offset * 131 + offset / 4099) & 0xff); }

  // The expected bytes for a stretch of disk, the same that fill writes. For offset 1000 the
  // pattern gives (131000 + 0) & 0xff = 184. The offset / 4099 term breaks the 256-byte period
  // that offset * 131 has alone, so a long run that moved by whole sectors no longer matches
  // throughout.
  std::string pattern_bytes(uint64_t offset, size_t n)
  {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<char>(pattern(offset + i));
    return out;
  }

  // What a parser handed over: callbacks in order, and the data by offset.
  struct Recording : zolm::Image_Parser::Callback
  {
    // The kinds of callback in the order they came, with a run of data callbacks entered once.
    std::vector<std::string> calls;
    std::string set_uuid;
    std::vector<std::pair<uint64_t, uint64_t>> records;  // bytes, all descriptors
    // What the current descriptor still has to deliver, as byte offset and remaining length. The
    // front entry shrinks as data arrives, so its offset is where the next byte belongs.
    std::vector<std::pair<uint64_t, uint64_t>> pending;
    // A record that arrives in several callbacks becomes several adjacent entries, so readers of
    // this map must merge them before comparing ranges.
    std::map<uint64_t, std::string> data;                // offset -> bytes
    bool out_of_order = false;

    bool handle_superblock(const zolm::Image_Parser::Superblock &super) override
    {
      calls.push_back("super");
      // The formatted UUID takes 36 characters and a terminator, which fits in 40.
      char text[40];
      const unsigned char *u = super.set_uuid;
      std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                    u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      set_uuid = text;
      return true;
    }
    bool handle_superblock_extra(const void *, size_t) override
    {
      calls.push_back("extra");
      return true;
    }
    bool handle_descriptor_header(const zolm::Image_Parser::Descriptor_Header &) override
    {
      calls.push_back("header");
      // Data belongs to the records announced after the latest header, so ranges an earlier
      // descriptor left unfilled must not take up bytes of this one.
      pending.clear();
      return true;
    }
    bool handle_descriptor_record(uint64_t start, uint64_t count) override
    {
      // Compares the new start with the end of the previous record, and only within one descriptor
      // because each header empties pending. After sectors 0 to 7, a start of 8 gives 4096 and is
      // fine, while 7 gives 3584 and counts as out of order.
      if (!pending.empty() && start * 512 < pending.back().first + pending.back().second)
        out_of_order = true;
      pending.emplace_back(start * 512, count * 512);
      records.emplace_back(start * 512, count * 512);
      return true;
    }
    bool handle_data(const void *buf, size_t n) override
    {
      // How many data callbacks a descriptor causes can depend on how the input was cut up, so a
      // run is logged once and the round trip test can expect header and data to alternate.
      if (calls.empty() || calls.back() != "data")
        calls.push_back("data");
      const char *p = static_cast<const char *>(buf);
      // Spreads one buffer over the waiting ranges. With {0, 4096} and {8192, 512} pending, 4608
      // bytes put 4096 at offset 0 and the last 512 at 8192. A smaller buffer leaves the front
      // range open for the next call.
      while (n > 0 && !pending.empty())
      {
        size_t const take = std::min<uint64_t>(n, pending.front().second);
        data[pending.front().first].assign(p, take);
        pending.front().first += take;
        pending.front().second -= take;
        if (pending.front().second == 0)
          pending.erase(pending.begin());
        p += take;
        n -= take;
      }
      // Bytes beyond the last announced range have no disk offset, so they make the callback fail.
      return n == 0;
    }
    // Counts the bytes as the parser delivered them, after decompression, which lets a test
    // compare it with the size of the compressed image.
    uint64_t data_bytes() const
    {
      uint64_t sum = 0;
      for (const auto &piece : data)
        sum += piece.second.size();
      return sum;
    }
  };

  // Feeds bytes through a parser as a reader of the storage would, in odd
  // sized pieces; the parser's error text or "" when the image was whole.
  std::string parse_bytes(const std::string &image, Recording &recording)
  {
    zolm::Image_Parser parser(recording);
    parser.reset();
    // Pieces of 7777 bytes are no multiple of 512, so headers, records and sectors get split
    // across parse calls and the parser has to carry its state over.
    size_t at = 0;
    while (at < image.size())
    {
      size_t const n = std::min<size_t>(image.size() - at, 7777);
      // The loop moves on by n and does not look at consumed, so it relies on a successful parse
      // having taken the whole piece.
      size_t consumed = 0;
      if (!parser.parse(image.data() + at, n, consumed))
        return parser.error_text();
      at += n;
    }
    if (parser.state() != zolm::Image_Parser::STATE_DESC_HDR)
      return "unexpected end of image";
    return "";
  }

  class Storage : public ::testing::Test
  {
  protected:
    // One server process and one pool serve all tests of the suite, so files that one test stores
    // are still there for the next. New tests need file names of their own unless they mean to
    // overwrite.
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      json_spirit::Object pool;
      pool["uuid"] = json_spirit::Value(POOL);
      json_spirit::Value const body(pool);
      // The pool has to exist before a test connects, since the server refuses a client that names
      // an unknown pool.
      ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));
    }
    static void TearDownTestSuite()
    {
      delete server_;
      server_ = nullptr;
    }

    void SetUp() override
    {
      // The process id keeps test processes that run side by side off each other's disk file, and
      // O_TRUNC gives each test an empty disk.
      disk_ = std::string(TEST_BINARY_DIR) + "/storage_disk_" + std::to_string(getpid());
      disk_fd_ = ::open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(disk_fd_, 0);
    }
    void TearDown() override
    {
      ::close(disk_fd_);
      ::unlink(disk_.c_str());
    }

    static std::string pool_url(const std::string &pool = POOL) { return server_->url() + "/q4/storage/" + pool; }
    // Where the server keeps a stored file on its own disk. Tests use it to check or damage stored
    // bytes without going through the protocol.
    static std::string pool_data(const std::string &name)
    {
      return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL + "/data/" + name;
    }

    Client_IO_Base::Options options(Compression_Method method = COMPR_NONE) const
    {
      Client_IO_Base::Options opts;
      opts.set_extra_option("X-Access-Key", server_->access_key());
      opts.compression_method = method;
      return opts;
    }

    // Fills the ranges of the local disk with the pattern.
    void fill(const Blocks &ranges, uint64_t disk_size)
    {
      // Setting the size comes first and leaves holes that read as zero. Calling fill again with
      // the same size keeps what was written before, which the merge tests use to build one disk
      // from several range lists.
      ASSERT_EQ(0, ftruncate(disk_fd_, static_cast<off_t>(disk_size)));
      for (const Block &b : ranges)
      {
        std::string const bytes = pattern_bytes(b.offset, b.length);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(disk_fd_, bytes.data(), bytes.size(), b.offset));
      }
    }

    // Writes the ranges of the local disk as an image named name.
    bool write_image(Client_IO_Ex &client, const std::string &name, const Blocks &ranges, int mode = 2)
    {
      // The tests pass mode 2 to store the image as it is and 258 to merge its data into a raw
      // disk file.
      if (!client.open(name, mode, 0, 0))
        return false;
      Image_Block_Writer writer(client);
      std::vector<char> buffer(256 * 1024);
      int const fd = disk_fd_;
      uint64_t reported = 0;
      // The && chain keeps the order the writer is used in: init, then the superblock, then the
      // blocks. After a failed step the later writes are skipped and ok stays false.
      bool ok = writer.init(65536, 512, 1, 0) && writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0);
      writer.add_blocks(ranges);
      ok = ok && writer.write_blocks(
                   [&reported](uint64_t n) {
                     reported += n;
                     return true;
                   },
                   [&buffer, fd](const void *&buf, size_t maxlen, off64_t offset) -> ssize_t {
                     // A request larger than the buffer is cut to 256 KiB, which is a multiple of
                     // 512. The writer fails on a reader that returns part of a sector, so the
                     // buffer size must stay a whole number of sectors.
                     size_t const len = std::min(maxlen, buffer.size());
                     // The buffer is reused, so it is cleared before each read. If pread comes up
                     // short at the end of the disk, the rest is zeros instead of bytes from an
                     // earlier call, and the full length can be returned.
                     std::memset(buffer.data(), 0, len);
                     if (pread(fd, buffer.data(), len, offset) < 0)
                       return -1;
                     // Hands out a pointer into buffer without copying, which is why buffer is
                     // declared outside the lambda and lives until write_blocks returns.
                     buf = buffer.data();
                     return static_cast<ssize_t>(len);
                   });
      if (!ok)
      {
        // The result of this close does not matter, since the write has failed already and false
        // is returned either way.
        client.close();
        return false;
      }
      // The result of close counts as part of the write: the server may refuse an image only once
      // it is complete, as the damaged merge image shows.
      return client.close();
    }

    // Reads a file through the client whole.
    static bool read_all(Client_IO_Ex &client, const std::string &name, std::string &out)
    {
      if (!client.open(name, 1, 0, 0))
        return false;
      // The odd buffer size keeps reads from lining up with sectors or descriptors.
      std::vector<char> buffer(100000);
      for (;;)
      {
        ssize_t const n = client.read(buffer.data(), buffer.size());
        if (n < 0)
          return false;
        if (n == 0)
          break;
        // Data is appended and out is never cleared, so a caller has to pass an empty string to
        // get just this file.
        out.append(buffer.data(), static_cast<size_t>(n));
      }
      return client.close();
    }

    // Every piece of data equals the disk's pattern, and exactly the
    // sector-widened ranges are covered.
    static void expect_disk_data(const Recording &recording, Blocks expected)
    {
      for (Block &b : expected)
      {
        // The end is rounded up before the offset is rounded down, because it needs the original
        // offset. For {1000, 3000} the end is 4511 / 512 * 512 = 4096 and the offset becomes 512,
        // so the length is 3584.
        uint64_t const end = (b.offset + b.length + 511) / 512 * 512;
        b.offset = b.offset / 512 * 512;
        b.length = end - b.offset;
      }
      // Both lists are brought to one form before comparing: the expected ranges may overlap once
      // widened, and the received pieces are split wherever a callback ended.
      sort_and_merge(expected);
      Blocks got;
      for (const auto &piece : recording.data)
      {
        got.emplace_back(piece.first, piece.second.size());
        for (size_t i = 0; i < piece.second.size(); ++i)
        {
          // Bytes outside what was filled read as zero from the sparse disk.
          if (static_cast<unsigned char>(piece.second[i]) != 0 &&
              static_cast<unsigned char>(piece.second[i]) != pattern(piece.first + i))
          {
            // Returns at the first wrong byte, so a shifted image gives one message instead of one
            // for each byte.
            ADD_FAILURE() << "wrong byte at disk offset " << piece.first + i;
            return;
          }
        }
      }
      sort_and_merge(got);
      // The sizes must match before the loop below uses one index for both lists.
      ASSERT_EQ(expected.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i)
      {
        EXPECT_EQ(expected[i].offset, got[i].offset);
        EXPECT_EQ(expected[i].length, got[i].length);
      }
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite. It is static because each test
    // gets a fixture object of its own while the server is shared.
    static Backup_Server_Process *server_;
    std::string disk_;
    int disk_fd_ = -1;
  };

  Backup_Server_Process *Storage::server_ = nullptr;

  struct Round_Trip_Case
  {
    const char *name;
    Blocks ranges;
    Compression_Method method;
  };

  std::vector<Round_Trip_Case> round_trip_cases()
  {
    // Ranges that start or end inside a sector. {300000, 1} widens to the one sector at 299520,
    // and {70001, 200000} to 69632 up to 270336.
    Blocks const odd = {{1000, 3000}, {8192, 512}, {70001, 200000}, {300000, 1}};
    // The first range is longer than 1 MiB, which is what switches on the compression check at the
    // end of the round trip.
    Blocks const large = {{0, 5 * 1024 * 1024 + 4096}, {12 * 1024 * 1024, 3 * 1024 * 1024}};
    // Out of order and overlapping: {0, 4096} and {2048, 8192} have to come back as one range of
    // 10240 bytes, ahead of the one at 65536.
    Blocks const unsorted = {{65536, 4096}, {0, 4096}, {2048, 8192}};
    return {
      {"odd_offsets", odd, COMPR_NONE},      {"odd_offsets_lz4", odd, COMPR_LZOP}, {"odd_offsets_zstd", odd, COMPR_ZSTD},
      {"empty", {}, COMPR_NONE},             {"large", large, COMPR_NONE},         {"large_zstd", large, COMPR_ZSTD},
      {"large_auto", large, COMPR_AUTO},     {"unsorted", unsorted, COMPR_NONE},
    };
  }
}

TEST_F(Storage, images_round_trip_through_the_server)
{
  for (const Round_Trip_Case &c : round_trip_cases())
  {
    SCOPED_TRACE(c.name);
    // The size covers the furthest range, which ends at 15 MiB. Data from earlier cases stays on
    // the disk, which does no harm because each byte depends on its offset alone.
    fill(c.ranges, 20 * 1024 * 1024);
    Client_IO_Ex client;
    ASSERT_TRUE(client.connect(pool_url() + "/vm-1", options(c.method))) << client.error();
    std::string const name = std::string("disk_") + c.name + compression_value_to_suffix(c.method);
    ASSERT_TRUE(write_image(client, name, c.ranges)) << client.error();
    EXPECT_GT(client.storage_size(), 0u);
    // The client's own count of stored bytes is compared with the size the server reports for the
    // file.
    EXPECT_EQ(static_cast<int64_t>(client.storage_size()), client.size(name));

    std::string image;
    ASSERT_TRUE(read_all(client, name, image)) << client.error();
    // Without the image content type, a read returns the stored bytes unchanged, even for a
    // compressed image.
    EXPECT_EQ(image, read_file(pool_data("vm-1/" + name)));
    Recording recording;
    ASSERT_EQ("", parse_bytes(image, recording));
    EXPECT_EQ(SET_UUID, recording.set_uuid);
    ASSERT_GE(recording.calls.size(), 2u);
    EXPECT_EQ("super", recording.calls[0]);
    // The extra callback comes even though write_image passes no extra data.
    EXPECT_EQ("extra", recording.calls[1]);
    // Each header must be followed by data. The end of the image must not show up as a header
    // callback, since a header in last place would fail the ASSERT_LT. For the empty case the loop
    // does not run at all.
    for (size_t i = 2; i < recording.calls.size(); i += 2)
    {
      EXPECT_EQ("header", recording.calls[i]);
      ASSERT_LT(i + 1, recording.calls.size());
      EXPECT_EQ("data", recording.calls[i + 1]);
    }
    EXPECT_FALSE(recording.out_of_order);
    expect_disk_data(recording, c.ranges);
    // Small ranges may not shrink once headers are added, so only cases whose first range exceeds
    // 1 MiB are held to this, here large_zstd and large_auto.
    if (c.method != COMPR_NONE && !c.ranges.empty() && c.ranges[0].length > 1024 * 1024)
    {
      EXPECT_LT(image.size(), recording.data_bytes()) << "the pattern compresses";
    }
  }
}

TEST_F(Storage, damaged_images_fail_with_a_clear_error)
{
  Blocks const ranges = {{0, 256 * 1024}, {1024 * 1024, 64 * 1024}};
  fill(ranges, 4 * 1024 * 1024);
  for (Compression_Method method : {COMPR_NONE, COMPR_ZSTD})
  {
    Client_IO_Ex client;
    ASSERT_TRUE(client.connect(pool_url(), options(method))) << client.error();
    // Both methods write to the same name, so the image has to be read back within its own round.
    ASSERT_TRUE(write_image(client, "damaged", ranges)) << client.error();
    std::string const image = read_file(pool_data("damaged"));
    size_t const first_header = 128;
    // The first descriptor has a 32-byte header and a single 16-byte record, as the first range is
    // contiguous, so its data begins at 128 + 48 = 176.
    size_t const first_data = first_header + 32 + 16;
    struct Damage
    {
      const char *what;
      std::string bytes;
      const char *error;
    };
    // Each copy gets exactly one flipped bit, so the error found can only come from that place:
    // the data at 476, the header at 137, the record at 163 or the magic at 2.
    std::string data_flip = image, header_flip = image, record_flip = image, magic_flip = image;
    data_flip[first_data + 300] ^= 0x01;
    header_flip[first_header + 9] ^= 0x40;
    record_flip[first_header + 32 + 3] ^= 0x10;
    magic_flip[2] ^= 0x01;
    std::vector<Damage> damages = {
      {"flipped data byte", data_flip, "data checksum mismatch"},
      {"flipped header byte", header_flip, "descriptor checksum mismatch"},
      {"flipped record byte", record_flip, "descriptor checksum mismatch"},
      {"flipped magic", magic_flip, "bad superblock magic"},
      {"cut before the end descriptor", image.substr(0, image.size() - 32), "unexpected end of image"},
      {"cut in the data", image.substr(0, first_data + 1000), "unexpected end of image"},
      {"trailing bytes", image + "x", "data after the end of the image"},
    };
    for (const Damage &damage : damages)
    {
      SCOPED_TRACE(damage.what);
      Recording recording;
      std::string const error = parse_bytes(damage.bytes, recording);
      // This also catches damage that goes unnoticed: the error text is then empty and the search
      // finds nothing in it.
      EXPECT_NE(std::string::npos, error.find(damage.error)) << error;
      // Never data of a damaged descriptor.
      for (const auto &piece : recording.data)
        for (size_t i = 0; i < piece.second.size(); ++i)
          ASSERT_EQ(pattern(piece.first + i), static_cast<unsigned char>(piece.second[i]));
    }
  }
}

TEST_F(Storage, a_damaged_stored_image_fails_a_filtered_read)
{
  Blocks const ranges = {{0, 256 * 1024}};
  fill(ranges, 1024 * 1024);
  Client_IO_Ex client;
  Client_IO_Base::Options opts = options();
  ASSERT_TRUE(client.connect(pool_url(), opts)) << client.error();
  ASSERT_TRUE(write_image(client, "stored_damaged", ranges)) << client.error();
  std::string image = read_file(pool_data("stored_damaged"));
  // Skips the 128 bytes before the first descriptor, its 32-byte header and its 16-byte record,
  // then lands 70000 bytes into the data, past the first 64 KiB.
  image[128 + 48 + 70000] ^= 0x08;
  write_file(pool_data("stored_damaged"), image);
  // With this option the server reads the file as an image and produces an image for the client,
  // instead of sending the stored bytes as they are.
  opts.set_extra_option("Content-Type", "image");
  Client_IO_Ex reader;
  ASSERT_TRUE(reader.connect(pool_url(), opts));
  std::string got;
  bool const read = read_all(reader, "stored_damaged", got);
  Recording recording;
  // Either outcome passes: the read itself fails, or what arrived does not parse as a whole image.
  // Only a complete, valid image would be wrong.
  EXPECT_TRUE(!read || parse_bytes(got, recording) != "");
}

TEST_F(Storage, ranged_reads_give_the_asked_bytes)
{
  // The extra 17 bytes make the size uneven, so the last piece of the transfer is a short one.
  std::string const bytes = pattern_bytes(0, 3 * 1024 * 1024 + 17);
  write_file(disk_, bytes);
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url(), options())) << client.error();
  ASSERT_TRUE(client.put_file(disk_, "plain.bin", true, 524288, 8192, nullptr)) << client.error();
  EXPECT_EQ(bytes.size(), client.original_size());
  httplib::Client http(server_->url());
  // Both ends of an HTTP byte range are inclusive, so this asks for exactly 1000 bytes.
  httplib::Headers headers = {{"X-Access-Key", server_->access_key()}, {"Range", "bytes=1000000-1000999"}};
  auto answer = http.Get((std::string("/q4/storage/") + POOL + "/plain.bin").c_str(), headers);
  ASSERT_TRUE(answer);
  EXPECT_EQ(206, answer->status);
  EXPECT_EQ(bytes.substr(1000000, 1000), answer->body);
  std::string whole;
  ASSERT_TRUE(read_all(client, "plain.bin", whole));
  EXPECT_EQ(bytes, whole);
}

TEST_F(Storage, rollback_vector_reads_hold_only_those_ranges)
{
  Blocks const ranges = {{0, 2 * 1024 * 1024}, {4 * 1024 * 1024, 1024 * 1024}};
  fill(ranges, 8 * 1024 * 1024);
  Client_IO_Ex writer;
  ASSERT_TRUE(writer.connect(pool_url(), options(COMPR_LZOP))) << writer.error();
  ASSERT_TRUE(write_image(writer, "rollback.lz4", ranges)) << writer.error();

  // A short vector rides in the header; a long one (many areas) in a body.
  std::vector<Blocks> vectors = {{{1000, 5000}, {4 * 1024 * 1024 + 512, 4096}, {3 * 1024 * 1024, 4096}}, {}};
  // Yields 256 separate areas of 1024 bytes, with gaps so that they cannot merge into fewer.
  for (uint64_t at = 0; at < 2 * 1024 * 1024; at += 8192)
    vectors[1].emplace_back(at, 1024);
  for (const Blocks &vector : vectors)
  {
    SCOPED_TRACE(vector.size());
    std::string json = "[";
    // The opening bracket makes the size 1, so the comma is left out before the first entry only.
    for (const Block &b : vector)
      json += (json.size() > 1 ? "," : "") + std::string("{\"offset\":") + std::to_string(b.offset) +
              ",\"length\":" + std::to_string(b.length) + "}";
    json += "]";
    Client_IO_Base::Options opts = options();
    opts.set_extra_option("Content-Type", "image");
    opts.set_extra_option("X-Rollback-Vector",
                          "data:application/json;base64," + Base64_Encoder(json.data(), json.size()).str());
    Client_IO_Ex reader;
    ASSERT_TRUE(reader.connect(pool_url(), opts)) << reader.error();
    std::string image;
    ASSERT_TRUE(read_all(reader, "rollback.lz4", image)) << reader.error();
    Recording recording;
    ASSERT_EQ("", parse_bytes(image, recording));
    EXPECT_EQ(SET_UUID, recording.set_uuid);
    // Widening comes before the intersection because the server hands out whole sectors: {1000,
    // 5000} becomes {512, 5632}.
    Blocks widened = vector;
    for (Block &b : widened)
    {
      uint64_t const end = (b.offset + b.length + 511) / 512 * 512;
      b.offset = b.offset / 512 * 512;
      b.length = end - b.offset;
    }
    // The area at 3 MiB lies in the gap between the two stored ranges, so the intersection drops
    // it and no data may come back for it.
    expect_disk_data(recording, get_intersection(widened, ranges));
  }
}

TEST_F(Storage, merge_writes_build_a_raw_disk_read_back_as_an_image)
{
  uint64_t const disk_size = 6 * 1024 * 1024;
  Blocks const first = {{0, 1024 * 1024}, {3 * 1024 * 1024, 512 * 1024}};
  Blocks const second = {{512 * 1024, 1024 * 1024}};
  fill(first, disk_size);
  fill(second, disk_size);
  Client_IO_Base::Options opts = options(COMPR_ZSTD);
  opts.set_extra_option("Content-Type", "image");
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url(), opts)) << client.error();
  ASSERT_TRUE(write_image(client, "merge/2000.zst", first, 258)) << client.error();
  // The second image goes into the same file and must add to it, not replace it. It overlaps the
  // first from 512 KiB to 1 MiB.
  ASSERT_TRUE(write_image(client, "merge/2000.zst", second, 258)) << client.error();
  // The written data ends at 3.5 MiB, so here truncate makes the file longer, up to the full disk
  // size.
  ASSERT_TRUE(client.truncate("merge/2000.zst", disk_size)) << client.error();
  EXPECT_EQ(static_cast<int64_t>(disk_size), client.size("merge/2000.zst"));
  std::string const raw = read_file(pool_data("merge/2000.zst"));
  ASSERT_EQ(disk_size, raw.size());
  // Offset 600000 lies in the part both images wrote, while 2 MiB below lies between them and must
  // read as zeros.
  EXPECT_EQ(pattern_bytes(600000, 1000), raw.substr(600000, 1000));
  EXPECT_EQ(std::string(1000, '\0'), raw.substr(2 * 1024 * 1024, 1000));

  std::string image;
  ASSERT_TRUE(read_all(client, "merge/2000.zst", image)) << client.error();
  Recording recording;
  ASSERT_EQ("", parse_bytes(image, recording));
  for (const auto &piece : recording.data)
    ASSERT_EQ(raw.substr(piece.first, piece.second.size()), piece.second);
  // The two images together cover 0 to 1.5 MiB and 3 to 3.5 MiB, which makes 2 MiB. More is
  // allowed, as zeros from the holes may be included.
  EXPECT_GE(recording.data_bytes(), 2 * 1024 * 1024u);

  // A damaged merge image changes nothing and is refused.
  Client_IO_Ex broken;
  ASSERT_TRUE(broken.connect(pool_url(), options()));
  ASSERT_TRUE(broken.open("merge/2000.zst", 258, 0, 0));
  // The write may be accepted or may already report an error, so both results pass. What decides
  // is the close, which must fail.
  EXPECT_GE(broken.write("garbage-garbage", 15), -1);
  EXPECT_FALSE(broken.close());
  EXPECT_NE(std::string::npos, std::string(broken.error()).find("Invalid image")) << broken.error();
  EXPECT_EQ(raw, read_file(pool_data("merge/2000.zst")));
}

TEST_F(Storage, highly_compressed_images_read_back_as_images)
{
  // Zeros from the disk's holes shrink to almost nothing and expand again
  // when the server re-reads the image.
  Blocks const ranges = {{0, 4096}, {1024 * 1024, 48 * 1024 * 1024}};
  // Only the first 4096 bytes are filled. The 48 MiB range lies wholly in the hole and reads as
  // zeros.
  fill({{0, 4096}}, 64 * 1024 * 1024);
  Client_IO_Base::Options opts = options(COMPR_ZSTD);
  Client_IO_Ex writer;
  ASSERT_TRUE(writer.connect(pool_url(), opts)) << writer.error();
  ASSERT_TRUE(write_image(writer, "zeros.zst", ranges)) << writer.error();
  EXPECT_LT(writer.storage_size(), 1024 * 1024u);
  opts.set_extra_option("Content-Type", "image");
  Client_IO_Ex reader;
  ASSERT_TRUE(reader.connect(pool_url(), opts)) << reader.error();
  std::string image;
  ASSERT_TRUE(read_all(reader, "zeros.zst", image)) << reader.error();
  Recording recording;
  ASSERT_EQ("", parse_bytes(image, recording));
  expect_disk_data(recording, ranges);
}

TEST_F(Storage, a_path_under_a_filesystem_of_the_pool_lands_in_that_filesystem)
{
  json_spirit::Value snapshot;
  // The filesystem is created from a snapshot, so the snapshot has to come first to supply its id.
  ASSERT_EQ(201, server_->request("POST", std::string("/q4/r/v2/pools/") + POOL + "/snapshots", nullptr, &snapshot));
  json_spirit::Object filesystem;
  filesystem["name"] = json_spirit::Value("merge-set-1");
  filesystem["snapshot_id"] = snapshot.get_obj().at("id");
  json_spirit::Value const body(filesystem);
  ASSERT_EQ(201, server_->request("POST", std::string("/q4/r/v2/pools/") + POOL + "/filesystems", &body, nullptr));

  Blocks const ranges = {{4096, 8192}};
  fill(ranges, 1024 * 1024);
  Client_IO_Base::Options opts = options();
  opts.set_extra_option("Content-Type", "image");
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url(), opts)) << client.error();
  ASSERT_TRUE(write_image(client, "merge-set-1/2000", ranges, 258)) << client.error();
  std::string const stored = read_file(server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL +
                                       "/filesystems/merge-set-1/2000");
  // Nothing sets the size here, so the raw file ends with the last range at 12288, and its first
  // 4096 bytes are a hole.
  ASSERT_EQ(4096u + 8192u, stored.size());
  EXPECT_EQ(pattern_bytes(4096, 8192), stored.substr(4096));
  EXPECT_FALSE(std::ifstream(pool_data("merge-set-1/2000")).good());
}

TEST_F(Storage, parts_merge_into_one_disk_file_in_parallel)
{
  // The parts of a disk in a merge run write into one file at once.
  uint64_t const part = 2 * 1024 * 1024;
  // The parts do not overlap, so the order in which they finish cannot change the result. The
  // third leaves 4096 bytes free at each end.
  std::vector<Blocks> parts = {{{0, part}}, {{part, part}}, {{2 * part + 4096, part - 8192}}, {{3 * part, part}}};
  // The whole disk is filled before a thread starts. After that the threads only read it with
  // pread, which does not move the file position they share.
  for (const Blocks &ranges : parts)
    fill(ranges, 4 * part);
  std::vector<std::thread> writers;
  // Holds int and not bool, because vector<bool> packs its elements into shared bits and threads
  // writing neighbouring ones would race.
  std::vector<int> results(parts.size(), 0);
  // The index is captured by value since the thread runs on after the loop has moved to the next
  // i.
  for (size_t i = 0; i < parts.size(); ++i)
    writers.emplace_back([this, &parts, &results, i] {
      Client_IO_Base::Options opts = options(COMPR_LZOP);
      opts.set_extra_option("Content-Type", "image");
      Client_IO_Ex client;
      // Parts may still be writing when another one truncates. Each sets the same full size, which
      // is the end of the last part, so no data is cut off.
      results[i] = client.connect(pool_url(), opts) && write_image(client, "parallel/2001.lz4", parts[i], 258) &&
                   client.truncate("parallel/2001.lz4", 4 * part);
    });
  for (std::thread &writer : writers)
    writer.join();
  for (int result : results)
    EXPECT_EQ(1, result);
  std::string const raw = read_file(pool_data("parallel/2001.lz4"));
  ASSERT_EQ(4 * part, raw.size());
  for (const Blocks &ranges : parts)
    for (const Block &b : ranges)
      EXPECT_EQ(pattern_bytes(b.offset, b.length), raw.substr(b.offset, b.length));
}

TEST_F(Storage, an_unknown_pool_is_a_clear_error)
{
  Client_IO_Ex client;
  EXPECT_FALSE(client.connect(pool_url("no-such-pool"), options()));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("No such storage pool")) << client.error();
}

TEST_F(Storage, the_access_key_is_required)
{
  Client_IO_Ex client;
  Client_IO_Base::Options opts;
  EXPECT_FALSE(client.connect(pool_url(), opts));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("access key")) << client.error();
  opts.set_extra_option("X-Access-Key", "wrong");
  EXPECT_FALSE(client.connect(pool_url(), opts));
  // Client_IO_Ex already fails at connect, so a plain HTTP client is used to show that the upload
  // route itself checks the key.
  httplib::Client http(server_->url());
  auto answer = http.Put((std::string("/q4/storage/") + POOL + "/sneaky").c_str(), "data", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(401, answer->status);
  EXPECT_FALSE(std::ifstream(pool_data("sneaky")).good());
}

TEST_F(Storage, paths_stay_inside_the_pool)
{
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url(), options())) << client.error();
  EXPECT_FALSE(client.open("../escape", 2, 0, 0));
  EXPECT_FALSE(client.open("a/../../escape", 2, 0, 0));
  EXPECT_FALSE(client.remove("../../pools"));
  // Symbolic links inside the pool lead nowhere.
  std::string const outside = std::string(TEST_BINARY_DIR) + "/storage_outside_" + std::to_string(getpid());
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
  write_file(outside + "/secret", "secret");
  // The links are made directly in the server's data directory, one to a directory and one to a
  // file, to cover a link in the middle of a path and one at its end.
  ASSERT_EQ(0, ::symlink(outside.c_str(), pool_data("link").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/secret").c_str(), pool_data("file_link").c_str()));
  std::string got;
  EXPECT_FALSE(read_all(client, "link/secret", got));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("leaves the pool")) << client.error();
  EXPECT_FALSE(read_all(client, "file_link", got));
  EXPECT_FALSE(client.open("link/new", 2, 0, 0));
  EXPECT_FALSE(client.truncate("file_link", 0));
  // Had the truncate followed the link, this file would now be empty.
  EXPECT_EQ("secret", read_file(outside + "/secret"));
  std::string const rm = "rm -rf '" + outside + "'";
  ASSERT_EQ(0, std::system(rm.c_str()));
}

TEST_F(Storage, files_are_put_compressed_by_suffix_and_got_back)
{
  // The run of equal bytes at the end compresses well, so the check that the stored file is
  // smaller does not hang on the pattern.
  std::string const bytes = pattern_bytes(0, 300000) + std::string(200000, 'a');
  write_file(disk_, bytes);
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url() + "/vm-2", options(COMPR_ZSTD))) << client.error();
  // The connection asks for one method throughout, while the names carry different suffixes or
  // none.
  for (const char *name : {"nvram_1.zst", "config_2.lz4", "plain_3"})
  {
    SCOPED_TRACE(name);
    uint64_t progressed = 0;
    ASSERT_TRUE(client.put_file(disk_, name, true, 524288, 8192, [&progressed](uint64_t n) {
      progressed += n;
      return true;
    })) << client.error();
    EXPECT_EQ(bytes.size(), client.original_size());
    // Progress counts the bytes of the local file, not the compressed bytes sent, so it has to add
    // up to the original size.
    EXPECT_EQ(bytes.size(), progressed);
    std::string const stored = read_file(pool_data(std::string("vm-2/") + name));
    EXPECT_EQ(stored.size(), client.storage_size());
    if (compression_of_path(name) != COMPR_NONE)
    {
      EXPECT_LT(stored.size(), bytes.size());
    }
    std::string const local = disk_ + ".got";
    ASSERT_TRUE(client.get_file(name, local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 8192, nullptr))
      << client.error();
    EXPECT_EQ(bytes, read_file(local));
    ::unlink(local.c_str());
  }
  // The third argument is false here and true in the loop above: an existing file is then left
  // alone and the call fails.
  EXPECT_FALSE(client.put_file(disk_, "plain_3", false, 524288, 8192, nullptr));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("exists already")) << client.error();
  EXPECT_TRUE(client.remove("plain_3")) << client.error();
  EXPECT_FALSE(client.remove("plain_3"));
  // A missing file has size -1, which keeps it apart from an empty one.
  EXPECT_EQ(-1, client.size("plain_3"));
  std::string const missing = disk_ + ".missing";
  EXPECT_FALSE(client.get_file("plain_3", missing, O_WRONLY | O_CREAT | O_TRUNC, 8192, nullptr));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("No such file")) << client.error();
}

TEST_F(Storage, a_stopped_write_leaves_no_piece)
{
  Blocks const ranges = {{0, 4 * 1024 * 1024}};
  fill(ranges, 4 * 1024 * 1024);
  Client_IO_Ex client;
  ASSERT_TRUE(client.connect(pool_url(), options())) << client.error();
  ASSERT_TRUE(client.open("stopped", 2, 0, 0));
  Image_Block_Writer writer(client);
  ASSERT_TRUE(writer.init(65536, 512, 1, 0));
  ASSERT_TRUE(writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0));
  writer.add_blocks(ranges);
  std::vector<char> buffer(1024 * 1024);
  // A progress callback that returns false stops the write. The buffer's contents do not matter,
  // as the image is never finished.
  EXPECT_FALSE(writer.write_blocks([](uint64_t) { return false; },
                                   [&buffer](const void *&buf, size_t maxlen, off64_t) -> ssize_t {
                                     buf = buffer.data();
                                     return static_cast<ssize_t>(std::min(maxlen, buffer.size()));
                                   }));
  // Disconnects without a close, so the server never sees a completed upload and must not keep the
  // part it received.
  client.disconnect();
  EXPECT_EQ(-1, [&] {
    Client_IO_Ex check;
    check.connect(pool_url(), options());
    return check.size("stopped");
  }());
  // A reader that hands back a part of a sector fails the writer.
  ASSERT_TRUE(client.connect(pool_url(), options()));
  ASSERT_TRUE(client.open("odd_reader", 2, 0, 0));
  Image_Block_Writer odd(client);
  ASSERT_TRUE(odd.init(65536, 512, 1, 0));
  ASSERT_TRUE(odd.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0));
  odd.add_blocks(ranges);
  EXPECT_FALSE(odd.write_blocks(nullptr, [&buffer](const void *&buf, size_t, off64_t) -> ssize_t {
    buf = buffer.data();
    // 1000 bytes are one sector and 488 bytes of the next. The writer must refuse that, and its
    // message must be readable from the client.
    return 1000;
  }));
  EXPECT_NE(std::string::npos, std::string(client.error()).find("reader returned 1000")) << client.error();
}

// A pool whose filesystem fills up fails the write with the server's own
// reason, not with a cut connection, both for images and for merge writes.
TEST_F(Storage, a_full_pool_says_why)
{
  // A pool of its own, so that mounting over its data directory does not hide the files of the
  // shared pool.
  const char FULL_POOL[] = "pool-full";
  json_spirit::Object pool;
  pool["uuid"] = json_spirit::Value(FULL_POOL);
  json_spirit::Value const body(pool);
  ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));
  std::string const data_dir = server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + FULL_POOL + "/data";
  std::string const mount = "mount -t tmpfs -o size=2m tmpfs '" + data_dir + "' 2>/dev/null";
  // The mount is tried only as root, and a failed mount skips the test before the large disk is
  // filled.
  if (::geteuid() != 0 || std::system(mount.c_str()) != 0)
    GTEST_SKIP() << "a small filesystem needs root";
  // Far more than the socket buffers hold: the client is still sending when
  // the server's disk fills.
  uint64_t const disk_size = 96 * 1024 * 1024;
  Blocks const data = {{0, disk_size}};
  fill(data, disk_size);
  struct Case
  {
    const char *name;
    int mode;
  } const cases[] = {{"full/image", 2}, {"full/merged", 258}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Client_IO_Base::Options opts = options();
    // As in the other merge tests, mode 258 is paired with the image content type.
    if (c.mode == 258)
      opts.set_extra_option("Content-Type", "image");
    Client_IO_Ex client;
    ASSERT_TRUE(client.connect(pool_url(FULL_POOL), opts)) << client.error();
    EXPECT_FALSE(write_image(client, c.name, data, c.mode));
    EXPECT_NE(std::string::npos, std::string(client.error()).find("No space left on device")) << client.error();
  }
  EXPECT_EQ(0, std::system(("umount '" + data_dir + "'").c_str()));
}
