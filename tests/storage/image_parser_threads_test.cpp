// The image parser checking and expanding descriptors on threads of its own
// hands its callback exactly what it hands it on the caller's thread, in the
// same order, whatever the codec, the descriptor sizes and how the input is
// cut; a damaged descriptor or a refusing callback stops it at the same
// place with the same error; and reset() drops what was not handed over.

#include "threaded_image_cases.h"

#include "zolm/image_format.h"
#include "zolm/image_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace threaded_image;
using namespace zolm::image;

namespace
{
  // Writes what the parser hands over into a disk, and notes every call.
  class Recording_Callback : public zolm::Image_Parser::Callback
  {
  public:
    // refuse_at: the descriptor (counted from 0) whose data is refused.
    explicit Recording_Callback(size_t refuse_at = SIZE_MAX) : disk_(DISK_BYTES, '\0'), refuse_at_(refuse_at) {}

    bool handle_superblock(const zolm::Image_Parser::Superblock &) override { return note("superblock"); }
    bool handle_superblock_extra(const void *, size_t n) override { return note("extra " + std::to_string(n)); }
    bool handle_descriptor_header(const zolm::Image_Parser::Descriptor_Header &header) override
    {
      records_.clear();
      return note("descriptor of " + std::to_string(header.blocks) + " blocks");
    }
    bool handle_descriptor_record(uint64_t start, uint64_t count) override
    {
      records_.emplace_back(start * SECTOR_SIZE, count * SECTOR_SIZE);
      return note("record " + std::to_string(start) + "+" + std::to_string(count));
    }
    bool handle_data(const void *buf, size_t n) override
    {
      note("data " + std::to_string(n));
      if (descriptors_++ == refuse_at_)
        return false;
      const char *p = static_cast<const char *>(buf);
      for (const auto &record : records_)
      {
        if (record.first + record.second > disk_.size() || record.second > n)
          return note("data beyond the disk or the records"), false;
        disk_.replace(record.first, record.second, p, record.second);
        p += record.second;
        n -= record.second;
      }
      return n == 0 || (note("data left over"), false);
    }

    const std::string &disk() const { return disk_; }
    const std::vector<std::string> &calls() const { return calls_; }

  private:
    bool note(const std::string &call)
    {
      calls_.push_back(call);
      return true;
    }

    std::string disk_;
    size_t refuse_at_;
    size_t descriptors_ = 0;
    Areas records_;
    std::vector<std::string> calls_;
  };

  struct Outcome
  {
    bool whole = false;
    zolm::Image_Parser::Error error = zolm::Image_Parser::E_OK;
    std::string error_text;
  };

  // Feeds the image in pieces of the given size, as a reader does.
  Outcome parse(const std::string &image, size_t piece, size_t threads, Recording_Callback &callback)
  {
    zolm::Image_Parser parser(callback);
    parser.set_threads(threads);
    Outcome outcome;
    for (size_t at = 0; at < image.size(); at += piece)
    {
      size_t consumed = 0;
      if (!parser.parse(image.data() + at, std::min(piece, image.size() - at), consumed))
      {
        outcome.error = parser.error();
        outcome.error_text = parser.error_text();
        return outcome;
      }
    }
    outcome.whole = parser.state() == zolm::Image_Parser::STATE_DESC_HDR;
    return outcome;
  }

  // Where each descriptor's payload lies in the image: offset, length.
  Areas payloads_of(const std::string &image)
  {
    Areas payloads;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(image.data());
    size_t at = SUPER_SIZE + get32(bytes + SB_EXTRA_LEN);
    while (at + DESC_HEADER_SIZE <= image.size() && !(get16(bytes + at + DH_FLAGS) & FLAG_END))
    {
      size_t const payload = at + DESC_HEADER_SIZE + get16(bytes + at + DH_RECORDS) * RECORD_SIZE;
      payloads.emplace_back(payload, get32(bytes + at + DH_PAYLOAD_LEN));
      at = payload + payloads.back().second;
    }
    return payloads;
  }

  // The payload's checksum, and the header's over it, made right again
  // after the payload's bytes were changed.
  void restamp(std::string &image, const std::pair<uint64_t, uint64_t> &payload)
  {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&image[0]);
    size_t at = SUPER_SIZE + get32(bytes + SB_EXTRA_LEN);
    while (at + DESC_HEADER_SIZE + get16(bytes + at + DH_RECORDS) * RECORD_SIZE != payload.first)
      at += DESC_HEADER_SIZE + get16(bytes + at + DH_RECORDS) * RECORD_SIZE + get32(bytes + at + DH_PAYLOAD_LEN);
    unsigned char *header = bytes + at;
    put32(header + DH_PAYLOAD_CRC, crc(bytes + payload.first, payload.second));
    put32(header + DH_CRC, crc(header + DESC_HEADER_SIZE, get16(header + DH_RECORDS) * RECORD_SIZE,
                               crc(header, DH_CRC)));
  }

  // The calls without the header and records of a descriptor whose data
  // never came: on the caller's thread they reach the callback before its
  // data is checked; on threads they come with the data, after the check.
  std::vector<std::string> without_dataless_descriptor(std::vector<std::string> calls)
  {
    while (!calls.empty() && (calls.back().compare(0, 7, "record ") == 0 || calls.back().compare(0, 11, "descriptor ") == 0))
      calls.pop_back();
    return calls;
  }

  const size_t PIECES[] = {1 << 20, 7777, SIZE_MAX};
}

TEST(Image_Parser_Threads, the_callback_gets_the_same_calls_in_the_same_order_and_the_disk_reads_back)
{
  std::string const disk = make_disk();
  for (const Case &c : cases())
  {
    std::string const image = encode(c, disk, 0);
    ASSERT_FALSE(image.empty()) << c.name;
    for (size_t piece : PIECES)
    {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(std::min(piece, image.size())));
      Recording_Callback alone, threaded;
      Outcome const inline_outcome = parse(image, piece, 0, alone);
      Outcome const threaded_outcome = parse(image, piece, 3, threaded);
      ASSERT_TRUE(inline_outcome.whole) << inline_outcome.error_text;
      EXPECT_TRUE(threaded_outcome.whole) << threaded_outcome.error_text;
      EXPECT_EQ(threaded.calls(), alone.calls());
      EXPECT_TRUE(threaded.disk() == expected_disk(c, disk)) << "the image does not read back as the disk's areas";
    }
  }
}

TEST(Image_Parser_Threads, a_damaged_descriptor_or_a_refusal_stops_the_parse_where_it_does_without_threads)
{
  std::string const disk = make_disk();
  for (const Case &c : cases())
  {
    // One case of each codec is enough to find where a damage stops it.
    if (c.name != std::string("LZ4, one run") && c.name != std::string("Zstandard, areas before earlier ones"))
      continue;
    std::string const image = encode(c, disk, 0);
    Areas const payloads = payloads_of(image);
    ASSERT_GE(payloads.size(), 4u) << c.name;
    for (size_t k : {size_t(0), size_t(3), payloads.size() - 1})
    {
      std::pair<uint64_t, uint64_t> const payload = payloads[k];
      std::string bit_flipped = image;
      bit_flipped[payload.first + payload.second / 2] ^= 0x10;
      // Checksum right, stream wrong: only expanding it finds the fault.
      std::string garbled = image;
      std::fill(garbled.begin() + payload.first, garbled.begin() + payload.first + payload.second, '\xff');
      restamp(garbled, payload);
      struct Damage
      {
        const char *name;
        const std::string &image;
        size_t refuse_at;
        zolm::Image_Parser::Error error;
      } const damages[] = {
        {"a flipped bit", bit_flipped, SIZE_MAX, zolm::Image_Parser::E_VERIFY_DATA},
        {"a garbled stream", garbled, SIZE_MAX, zolm::Image_Parser::E_DECOMPRESS},
        {"a refused descriptor", image, k, zolm::Image_Parser::E_CANCELLED},
      };
      for (const Damage &damage : damages)
        for (size_t piece : {size_t(7777), SIZE_MAX})
        {
          SCOPED_TRACE(std::string(c.name) + ": " + damage.name + " in descriptor " + std::to_string(k) +
                       ", pieces of " + std::to_string(std::min(piece, image.size())));
          Recording_Callback alone(damage.refuse_at), threaded(damage.refuse_at);
          Outcome const inline_outcome = parse(damage.image, piece, 0, alone);
          Outcome const threaded_outcome = parse(damage.image, piece, 3, threaded);
          EXPECT_EQ(inline_outcome.error, damage.error);
          EXPECT_EQ(threaded_outcome.error, damage.error);
          EXPECT_EQ(threaded_outcome.error_text, inline_outcome.error_text);
          EXPECT_FALSE(threaded_outcome.whole);
          EXPECT_EQ(threaded.calls(), without_dataless_descriptor(alone.calls()))
            << "the descriptors before the damaged one, and nothing else";
        }
    }
  }
}

TEST(Image_Parser_Threads, reset_drops_what_was_not_handed_over_and_the_next_image_reads_whole)
{
  std::string const disk = make_disk();
  std::vector<Case> const all = cases();
  Case const &first = all[0], &second = all[4];
  std::string const cut = encode(first, disk, 0).substr(0, 9 << 20);
  std::string const next = encode(second, disk, 0);
  Recording_Callback alone;
  ASSERT_TRUE(parse(next, 1 << 20, 0, alone).whole);

  Recording_Callback threaded;
  zolm::Image_Parser parser(threaded);
  parser.set_threads(3);
  size_t consumed = 0;
  ASSERT_TRUE(parser.parse(cut.data(), cut.size(), consumed));
  EXPECT_NE(parser.state(), zolm::Image_Parser::STATE_DESC_HDR);
  size_t const before_reset = threaded.calls().size();
  parser.reset();
  ASSERT_TRUE(parser.parse(next.data(), next.size(), consumed));
  EXPECT_EQ(parser.state(), zolm::Image_Parser::STATE_DESC_HDR);
  std::vector<std::string> const after(threaded.calls().begin() + static_cast<std::ptrdiff_t>(before_reset),
                                       threaded.calls().end());
  EXPECT_EQ(after, alone.calls()) << "nothing of the cut image reaches the callback after reset()";

  // A parser dropped with descriptors still being expanded ends cleanly.
  Recording_Callback dropped;
  {
    zolm::Image_Parser abandoned(dropped);
    abandoned.set_threads(3);
    ASSERT_TRUE(abandoned.parse(cut.data(), cut.size(), consumed));
  }
}
