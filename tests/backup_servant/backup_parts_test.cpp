// The pieces under the servant: the storage options' JSON form, the disk
// part task's reader and the order of the part queue.

#include "vmware/servant/backup_disk_task.h"
#include "vmware/servant/disk_queue_strategy.h"

#include "client_io/client_io_options_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <queue>
#include <vector>

namespace
{
  // A disk whose every sector reads as its sector number's low byte + 1.
  class Counting_Disk : public Disk_Handle
  {
  public:
    // The value is the sector number modulo 255, plus 1, so it runs from 1 to 255 and is never 0:
    // sector 254 reads as 255 and sector 255 as 1 again. A zero byte in a buffer therefore can't
    // have come from this disk.
    bool read(uint64_t start, uint64_t num, uint8_t *buff) override
    {
      // Start and count are kept in sectors; the number of entries tells a test whether a buffer
      // was filled by a disk read.
      reads_.emplace_back(start, num);
      for (uint64_t s = 0; s < num; ++s)
        std::memset(buff + s * 512, static_cast<int>((start + s) % 255 + 1), 512);
      return true;
    }
    bool write(uint64_t, uint64_t, const uint8_t *) override { return false; }
    const char *get_transport_mode() const override { return "nbd"; }
    operator bool() const override { return true; }

    std::vector<std::pair<uint64_t, uint64_t>> reads_;
  };

  class Quiet_Callback : public Backup_Disk_Task_Callback
  {
  public:
    bool stopped() override { return false; }
    void notify_processed_bytes_i(uint64_t) override {}
    void notify_unprocessed_bytes_i(uint64_t) override {}
    void notify_backup_succeed_i() override {}
  };

  // What a task is built on. The task writes to storage_size here, so this object has to be
  // declared before the task and outlive it.
  struct Task_Parts
  {
    std::shared_ptr<Counting_Disk> disk = std::make_shared<Counting_Disk>();
    Quiet_Callback callback;
    // Starts above zero so that a test can see a new task clear it.
    uint64_t storage_size = 7;
    uint64_t set_size = 0;

    // Blocks are pairs of byte offset and length. The part covers the first MiB, and zeros lists
    // the areas in it known to be empty, such as {4096, 8192} for bytes 4096 to 12287.
    std::unique_ptr<Backup_Disk_Task> task(const Blocks &zeros, size_t buffer = 65536)
    {
      return std::unique_ptr<Backup_Disk_Task>(new Backup_Disk_Task(
          disk, "[ds] vm/disk.vmdk", "vm/2000_0_full", 0, "http://127.0.0.1:1/q4/storage/p", "set",
          Client_IO_Base::Options(), buffer, Blocks{{0, 1 << 20}}, callback, storage_size, set_size, 1 << 20,
          JOB_DEFINITION_SUBTYPE_FULL, zeros));
    }
  };
}

TEST(Client_IO_Options_JSON, round_trips_every_member_and_refuses_mistyped_ones)
{
  Client_IO_Base::Options options;
  options.compression_method = COMPR_ZSTD;
  options.compression_level = 3;
  options.max_seconds_retry = 90;
  options.key_len = 4;
  // 0xfe and 0xff can't occur in UTF-8 text, so this key checks that the JSON form carries
  // arbitrary bytes.
  std::memcpy(options.key, "\x01\x02\xfe\xff", 4);
  options.set_extra_option("X-Access-Key", "secret");
  options.rate_limits.dest_rate_limits.push_back(Rate_Control_Entry{1, 2, 3000});
  options.q4t_access_mode = Client_IO_Base::Q4T_Access_RPC;

  Client_IO_Base::Options back;
  std::string error;
  ASSERT_TRUE(load_client_io_options(dump_client_io_options(options), back, error)) << error;
  EXPECT_EQ(back.compression_method, COMPR_ZSTD);
  EXPECT_EQ(back.compression_level, 3);
  EXPECT_EQ(back.max_seconds_retry, 90u);
  ASSERT_EQ(back.key_len, 4u);
  EXPECT_EQ(std::memcmp(back.key, "\x01\x02\xfe\xff", 4), 0);
  EXPECT_EQ(back.extra_options.at("X-Access-Key"), "secret");
  ASSERT_EQ(back.rate_limits.dest_rate_limits.size(), 1u);
  EXPECT_EQ(back.rate_limits.dest_rate_limits[0].rate, 3000u);
  EXPECT_EQ(back.q4t_access_mode, Client_IO_Base::Q4T_Access_RPC);

  struct Bad
  {
    const char *key;
    json_spirit::Value value;
  };
  for (const Bad &bad : {Bad{"compression_method", json_spirit::Value(9)}, Bad{"overwrite", json_spirit::Value(1)},
                         Bad{"key", json_spirit::Value("abc")}, Bad{"socket_timeout_seconds", json_spirit::Value(-1)},
                         Bad{"extra_options", json_spirit::Value(json_spirit::Object{{"a", 1}})}})
  {
    json_spirit::Object object;
    // Each object holds a single bad member, so one refusal can't hide that another row was
    // accepted.
    object[bad.key] = bad.value;
    Client_IO_Base::Options target;
    EXPECT_FALSE(load_client_io_options(object, target, error)) << bad.key;
  }
}

TEST(Backup_Disk_Task, reads_whole_sectors_and_gives_zeros_without_reading_areas_known_to_be_empty)
{
  Task_Parts parts;
  EXPECT_EQ(parts.storage_size, 7u);
  std::unique_ptr<Backup_Disk_Task> task = parts.task({{4096, 8192}});
  EXPECT_EQ(parts.storage_size, 0u) << "a new task clears its part's stored size";

  const void *buf = nullptr;
  // Neither a length of 1000 nor an offset of 100 is a multiple of the 512-byte sector, and either
  // one alone is refused with -1.
  EXPECT_EQ(task->reader_callback(buf, 1000, 0), -1);
  EXPECT_EQ(task->reader_callback(buf, 1024, 100), -1);

  // Up to the empty area, read from the disk.
  ASSERT_EQ(task->reader_callback(buf, 65536, 0), 4096);
  // Asked for 65536 bytes, the reader stopped at 4096, where the empty area begins, so a caller
  // has to go on from the returned count.
  EXPECT_EQ(static_cast<const uint8_t *>(buf)[0], 1);
  ASSERT_EQ(parts.disk->reads_.size(), 1u);
  // The empty area, zeros, no read.
  ASSERT_EQ(task->reader_callback(buf, 65536, 4096), 8192);
  EXPECT_EQ(static_cast<const uint8_t *>(buf)[8191], 0);
  EXPECT_EQ(parts.disk->reads_.size(), 1u);
  // After it, the disk again, one buffer at most.
  ASSERT_EQ(task->reader_callback(buf, 1 << 20, 12288), 65536);
  // Offset 12288 is sector 24, so the first byte is 24 % 255 + 1 = 25.
  EXPECT_EQ(static_cast<const uint8_t *>(buf)[0], 12288 / 512 % 255 + 1);
}

TEST(Backup_Disk_Task, a_read_buffer_that_is_not_whole_sectors_is_rounded_down)
{
  Task_Parts parts;
  // 1000 bytes hold one whole sector, so a request for 4096 gets 512.
  std::unique_ptr<Backup_Disk_Task> task = parts.task({}, 1000);
  const void *buf = nullptr;
  EXPECT_EQ(task->reader_callback(buf, 4096, 0), 512);
}

TEST(Disk_Queue_Strategy, parts_leave_the_queue_in_the_order_they_were_queued)
{
  typedef Disk_Queue_Strategy<Backup_Disk_Task> Strategy;
  Task_Parts parts;
  std::priority_queue<std::shared_ptr<Backup_Disk_Task>, std::vector<std::shared_ptr<Backup_Disk_Task>>,
                      Strategy::Less>
      queue;
  // A priority_queue keeps its greatest element on top, so Less has to rank the lower id as the
  // greater one for 1 to come out first. The tasks are built alike except for the id.
  for (int id : {3, 1, 2})
  {
    std::shared_ptr<Backup_Disk_Task> task(parts.task({}).release());
    task->id(id);
    queue.push(task);
  }
  std::vector<int> order;
  for (; !queue.empty(); queue.pop())
    order.push_back(queue.top()->id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
