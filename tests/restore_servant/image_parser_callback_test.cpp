// The parser callback that turns image records into disk writes: ranges
// merged as announced, data filling them in whole sectors, and the refusals
// that fail an image.

#include "vmware/servant/vmware_image_parser_callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  // A disk in memory: the callback's writes land in it sector by sector.
  class Memory_Disk : public Disk_Handle
  {
  public:
    // The disk starts as zeros, so a sector the callback should have skipped can be recognised
    // later by its zero bytes.
    explicit Memory_Disk(size_t bytes) : bytes_(bytes, '\0') {}
    bool read(uint64_t start, uint64_t num, uint8_t *buff) override
    {
      std::copy_n(bytes_.data() + start * 512, num * 512, buff);
      return true;
    }
    bool write(uint64_t start, uint64_t num, const uint8_t *buff) override
    {
      // A write past the end changes nothing and is not recorded. On a disk of 65536 bytes, two
      // sectors at 126 end exactly at 65536 and fit; two at 127 would end at 66048 and are
      // refused.
      if ((start + num) * 512 > bytes_.size())
        return false;
      // As many bytes go in as come out, so the disk keeps its size.
      bytes_.replace(start * 512, num * 512, reinterpret_cast<const char *>(buff), num * 512);
      writes_.push_back({start, num});
      return true;
    }
    const char *get_transport_mode() const override { return "nbd"; }
    operator bool() const override { return true; }

    std::string bytes_;
    std::vector<std::pair<uint64_t, uint64_t>> writes_;
  };

  zolm::Image_Parser::Descriptor_Header header()
  {
    return zolm::Image_Parser::Descriptor_Header();
  }
}

TEST(VMware_Image_Parser_Callback, touching_and_overlapping_records_make_one_range)
{
  struct Case
  {
    uint64_t first_start, first_count, second_start, second_count, length;
  };
  // Sectors 0 to 7 and 8 to 15 touch and make 16 sectors, 8192 bytes. Sectors 0 to 7 and 4 to 11
  // overlap and make 12, 6144 bytes; counting the shared four twice would give 8192.
  for (const Case &c : {Case{0, 8, 8, 8, 8192}, Case{0, 8, 4, 8, 6144}})
  {
    uint64_t total = 0;
    auto disk = std::make_shared<Memory_Disk>(1 << 16);
    // The callback keeps a reference to total and adds to it as data is written.
    VMware_Image_Parser_Callback callback(total, disk);
    ASSERT_TRUE(callback.handle_descriptor_header(header()));
    ASSERT_TRUE(callback.handle_descriptor_record(c.first_start, c.first_count));
    ASSERT_TRUE(callback.handle_descriptor_record(c.second_start, c.second_count));
    std::string const data(c.length, 'x');
    EXPECT_TRUE(callback.handle_data(data.data(), data.size()));
    EXPECT_EQ(total, c.length);
    EXPECT_EQ(disk->bytes_.substr(0, c.length), data);
    // One range: a longer write would have been refused as a remainder.
    ASSERT_TRUE(callback.handle_descriptor_header(header()));
    // The new header drops the earlier ranges, and no record follows it, so even a single sector
    // has nowhere to go.
    EXPECT_FALSE(callback.handle_data(data.data(), 512)) << "no range announced";
  }
}

TEST(VMware_Image_Parser_Callback, a_record_before_the_last_one_is_out_of_order)
{
  uint64_t total = 0;
  VMware_Image_Parser_Callback callback(total, std::make_shared<Memory_Disk>(1 << 16));
  ASSERT_TRUE(callback.handle_descriptor_header(header()));
  ASSERT_TRUE(callback.handle_descriptor_record(8, 8));
  // An overlap with the last record is accepted as long as the start does not go back; here it
  // goes from 8 to 0.
  EXPECT_FALSE(callback.handle_descriptor_record(0, 8));
}

TEST(VMware_Image_Parser_Callback, data_split_over_calls_fills_the_ranges_and_a_remainder_fails)
{
  uint64_t total = 0;
  auto disk = std::make_shared<Memory_Disk>(1 << 16);
  VMware_Image_Parser_Callback callback(total, disk);
  ASSERT_TRUE(callback.handle_descriptor_header(header()));
  ASSERT_TRUE(callback.handle_descriptor_record(2, 2));   // bytes 1024 to 2047
  ASSERT_TRUE(callback.handle_descriptor_record(10, 6));  // bytes 5120 to 8191
  std::string const data(4096, 'y');
  // The refusal must use up nothing: the two calls after it still fill both ranges exactly.
  EXPECT_FALSE(callback.handle_data(data.data(), 1000)) << "not whole sectors";
  // 1536 bytes cross the gap: 1024 fill the first range and 512 go to bytes 5120 to 5631. The next
  // 2560 fill 5632 to 8191.
  EXPECT_TRUE(callback.handle_data(data.data(), 1536));
  EXPECT_TRUE(callback.handle_data(data.data(), 2560));
  EXPECT_EQ(total, 4096u);
  EXPECT_EQ(disk->bytes_.substr(1024, 1024), std::string(1024, 'y'));
  EXPECT_EQ(disk->bytes_.substr(2048, 3072), std::string(3072, '\0'));
  EXPECT_EQ(disk->bytes_.substr(5120, 3072), std::string(3072, 'y'));
  // The list follows the ranges and not the calls: the second range was filled in two parts, 512
  // and 2560 bytes, and is reported once with 3072.
  ASSERT_EQ(callback.written().size(), 2u);
  EXPECT_EQ(callback.written()[1].offset, 5120u);
  EXPECT_EQ(callback.written()[1].length, 3072u);

  ASSERT_TRUE(callback.handle_descriptor_header(header()));
  ASSERT_TRUE(callback.handle_descriptor_record(0, 8));
  std::string const more(8192, 'z');
  EXPECT_FALSE(callback.handle_data(more.data(), more.size())) << "4096 bytes beyond the ranges";
  // The 4096 bytes that fit are counted before the call fails. The total also runs on across
  // headers: 4096 from the first image and 4096 from this one.
  EXPECT_EQ(total, 8192u);
}

TEST(VMware_Image_Parser_Callback, without_a_disk_no_data_is_taken)
{
  // Starts at 7 to show that the constructor resets the caller's counter.
  uint64_t total = 7;
  VMware_Image_Parser_Callback callback(total);
  EXPECT_EQ(total, 0u);
  // Records are accepted without a disk; only the data is refused.
  ASSERT_TRUE(callback.handle_descriptor_record(0, 1));
  std::string const data(512, 'a');
  EXPECT_FALSE(callback.handle_data(data.data(), data.size()));
}
