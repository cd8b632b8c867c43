// The parts of a backup set read from the backup server stand-in on
// parallel streams and written to one disk: more parts than streams, data
// and holes at odd sectors, compared byte for byte; a damaged part fails the
// whole and, once met, no further part is taken.

#include "vmware/servant/restore_part_streams.h"

#include "zolm/image_encoder.h"

#include "json_spirit/json_spirit_value.h"

#include "support/backup_server_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace
{
  // Pool that the suite creates once on its server. Both url() and stored_path() are built from
  // it, so the address a part is sent to and the file it ends up in stay in step.
  const char POOL[] = "pool-part-streams";
  const uint64_t SECTOR = 512;
  const uint64_t DISK_BYTES = 8ull << 20;

  // A disk in memory; the streams reach it through one serialised handle,
  // and it checks that no two writes overlap in time.
  class Memory_Disk : public Disk_Handle
  {
  public:
    Memory_Disk() : bytes_(DISK_BYTES, '\0') {}
    // start and num count sectors, not bytes: a read at sector 3 begins at byte 1536 of bytes_.
    bool read(uint64_t start, uint64_t num, uint8_t *buff) override
    {
      std::copy_n(bytes_.data() + start * SECTOR, num * SECTOR, buff);
      return true;
    }
    bool write(uint64_t start, uint64_t num, const uint8_t *buff) override
    {
      // A plain lock would make a second writer wait and so hide the overlap. try_to_lock fails at
      // once when another write is inside, and the flag keeps that for the test to check at the
      // end.
      std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
      if (!busy.owns_lock())
        overlapped_ = true;
      // Refusing here keeps the disk at its fixed size, because replace() past the end would make
      // the string grow.
      if ((start + num) * SECTOR > bytes_.size())
        return false;
      bytes_.replace(start * SECTOR, num * SECTOR, reinterpret_cast<const char *>(buff), num * SECTOR);
      return true;
    }
    const char *get_transport_mode() const override { return "nbd"; }
    operator bool() const override { return true; }

    std::string bytes_;
    bool overlapped_ = false;

  private:
    std::mutex busy_;
  };

  // The source disk: runs of data at odd sectors with holes between them,
  // dealt out round-robin to the parts, as a backup splits a disk.
  struct Source
  {
    std::string bytes = std::string(DISK_BYTES, '\0');
    std::vector<Blocks> parts;

    explicit Source(size_t part_count) : parts(part_count)
    {
      // The seed is fixed, so each Source has the same bytes on every run. The part count changes
      // only how the runs are dealt out.
      std::mt19937 generator(41);
      uint64_t at = 3 * SECTOR;
      for (size_t run = 0; at < DISK_BYTES; ++run)
      {
        uint64_t const length = std::min<uint64_t>((1 + generator() % 300) * SECTOR, DISK_BYTES - at);
        // The lowest bit is forced on, so no data byte is zero. A zero in the restored disk where
        // the source has data therefore means the data was not written.
        for (uint64_t i = at; i < at + length; ++i)
          bytes[i] = static_cast<char>(generator() | 1);
        // With 5 parts, runs 0, 5 and 10 go to part 0 and run 1 goes to part 1. Each part holds
        // ascending ranges spread over the whole disk, so parallel streams write interleaved
        // areas.
        parts[run % part_count].emplace_back(at, length);
        // The hole is an odd number of sectors, from 1 to 299. It is never empty, so two runs
        // never touch, and merging the ranges later cannot join them.
        at += length + (1 + 2 * (generator() % 150)) * SECTOR;
      }
    }

    // Encodes the ranges, at their offsets in the disk, into one image held in memory. After the
    // first failing step nothing more is added, and the result is an empty string, which store()
    // reports.
    std::string image(const Blocks &ranges) const
    {
      std::string out;
      zolm::Image_Encoder encoder(
          [&out](const void *data, size_t n) {
            out.append(static_cast<const char *>(data), n);
            return true;
          },
          CODEC_NONE, 0);
      unsigned char const uuid[16] = {7};
      bool ok = encoder.init(65536, SECTOR, 1, 0) && encoder.write_superblock(uuid, uuid, 0, nullptr, 0);
      for (const Block &range : ranges)
        ok = ok && encoder.add(range.offset, bytes.data() + range.offset, range.length);
      return ok && encoder.finish() ? out : std::string();
    }
  };

  class Restore_Part_Streams_Test : public ::testing::Test
  {
  protected:
    // The server and its pool are shared by all tests of the suite, so tests must store their
    // parts under different name prefixes.
    static void SetUpTestSuite()
    {
      server_ = new Backup_Server_Process(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      json_spirit::Object pool{{"uuid", POOL}};
      json_spirit::Value const body(pool);
      ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));
    }
    static void TearDownTestSuite()
    {
      delete server_;
      server_ = nullptr;
    }

    static Client_IO_Base::Options options()
    {
      Client_IO_Base::Options io;
      io.set_extra_option("X-Access-Key", server_->access_key());
      return io;
    }
    static std::string url() { return server_->url() + "/q4/storage/" + POOL + "/vm-1"; }

    // Stores each part's image; the names of the stored parts.
    std::vector<std::string> store(const Source &source, const std::string &prefix)
    {
      std::vector<std::string> names;
      Client_IO_Ex io;
      EXPECT_TRUE(io.connect(url(), options())) << io.error();
      for (size_t i = 0; i < source.parts.size(); ++i)
      {
        std::string const name = prefix + "_" + std::to_string(i);
        std::string const image = source.image(source.parts[i]);
        EXPECT_FALSE(image.empty());
        EXPECT_TRUE(io.open(name, Client_IO_Ex::MODE_WRITE)) << io.error();
        // The count is compared with the whole image, so a short write fails here and not later as
        // a puzzling restore error.
        EXPECT_EQ(static_cast<ssize_t>(image.size()), io.write(image.data(), image.size())) << io.error();
        EXPECT_TRUE(io.close()) << io.error();
        names.push_back(name);
      }
      return names;
    }

    // The file in which the server keeps a stored part, so that a test can alter it without going
    // through the server.
    static std::string stored_path(const std::string &name)
    {
      return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL + "/data/vm-1/" + name;
    }

    Restore_Part_Streams::Settings settings(size_t streams)
    {
      Restore_Part_Streams::Settings s;
      s.url = url();
      s.io_options = options();
      s.buffer_size = 65536;
      s.max_streams = streams;
      // The callback adds to the fixture's counter under a lock, as several streams may report at
      // the same time. It captures this, so the streams must not outlive the test.
      s.progress = [this](uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_ += n;
      };
      return s;
    }

    static Backup_Server_Process *server_;
    std::mutex mutex_;
    uint64_t reported_ = 0;
  };

  Backup_Server_Process *Restore_Part_Streams_Test::server_ = nullptr;

  uint64_t total(const Blocks &ranges)
  {
    uint64_t bytes = 0;
    for (const Block &range : ranges)
      bytes += range.length;
    return bytes;
  }
}

TEST_F(Restore_Part_Streams_Test, parts_on_parallel_streams_give_the_disk_byte_for_byte_with_its_holes)
{
  struct Case
  {
    size_t parts, streams;
  };
  // One part with streams to spare, more parts than streams in two proportions, and more streams
  // than parts. The part counts all differ, so the names built from them do not collide.
  for (const Case &c : {Case{1, 4}, Case{5, 2}, Case{6, 4}, Case{3, 8}})
  {
    SCOPED_TRACE(std::to_string(c.parts) + " parts, " + std::to_string(c.streams) + " streams");
    Source const source(c.parts);
    std::vector<std::string> const names = store(source, "whole_" + std::to_string(c.parts));
    auto disk = std::make_shared<Memory_Disk>();
    // The counter belongs to the fixture and would otherwise carry over the bytes of the previous
    // case.
    reported_ = 0;
    Restore_Part_Streams streams(settings(c.streams), disk);
    ASSERT_TRUE(streams.run(names));
    EXPECT_EQ(c.parts, streams.finished());
    EXPECT_TRUE(disk->bytes_ == source.bytes);
    EXPECT_FALSE(disk->overlapped_);
    Blocks written = streams.written(), expected;
    for (const Blocks &part : source.parts)
      expected.insert(expected.end(), part.begin(), part.end());
    // Streams may write in any order and the parts interleave on the disk, so both lists are
    // brought into one sorted form before they are compared.
    sort_and_merge(written);
    sort_and_merge(expected);
    EXPECT_EQ(total(expected), total(written));
    // Runs are at least one sector apart, so merging leaves one range for each run. An equal count
    // shows that the reported ranges keep the holes apart.
    EXPECT_EQ(expected.size(), written.size());
    EXPECT_EQ(total(expected), reported_);
  }
}

TEST_F(Restore_Part_Streams_Test, a_damaged_part_fails_the_set_and_no_part_is_taken_after_it)
{
  Source const source(4);
  std::vector<std::string> const names = store(source, "damaged");
  // A byte of the first part's data: its checksum no longer holds.
  int const fd = ::open(stored_path(names[0]).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The middle of the file lies well past its start and well before its end.
  off_t const at = ::lseek(fd, 0, SEEK_END) / 2;
  char byte = 0;
  ASSERT_EQ(1, ::pread(fd, &byte, 1, at));
  // XOR with a value other than zero changes the byte whatever it was.
  byte = static_cast<char>(byte ^ 0x5a);
  ASSERT_EQ(1, ::pwrite(fd, &byte, 1, at));
  ::close(fd);

  // One stream: the parts after the damaged one are never read.
  auto disk = std::make_shared<Memory_Disk>();
  Restore_Part_Streams one(settings(1), disk);
  EXPECT_FALSE(one.run(names));
  EXPECT_EQ(0u, one.finished());
  // The check starts at part 1, because ranges of part 0 ahead of the damage may already have been
  // written.
  for (size_t i = 1; i < source.parts.size(); ++i)
    for (const Block &range : source.parts[i])
      EXPECT_EQ(std::string(range.length, '\0'), disk->bytes_.substr(range.offset, range.length));

  // Several streams: the set still fails.
  Restore_Part_Streams several(settings(3), std::make_shared<Memory_Disk>());
  EXPECT_FALSE(several.run(names));
  // Other streams may complete their parts while the damaged one fails, so the exact count is
  // open. It stays below the total, since the damaged part cannot finish.
  EXPECT_LT(several.finished(), names.size());
}
