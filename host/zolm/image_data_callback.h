#ifndef ZOLM_IMAGE_DATA_CALLBACK_H
#define ZOLM_IMAGE_DATA_CALLBACK_H

#include "zolm/image_parser.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace zolm
{
  // A parser callback that hands each piece of image data on with the byte
  // offset on the disk it belongs to, and keeps the superblock.
  class Image_Data_Callback : public Image_Parser::Callback
  {
  public:
    // offset and n are multiples of 512; false stops the parser.
    typedef std::function<bool(uint64_t offset, const unsigned char *data, size_t n)> Data_Handler;
    typedef std::function<bool(const Image_Parser::Superblock &super)> Superblock_Handler;

    explicit Image_Data_Callback(Data_Handler on_data, Superblock_Handler on_super = nullptr)
      : on_data_(std::move(on_data)), on_super_(std::move(on_super))
    {
    }

    bool handle_superblock(const Image_Parser::Superblock &super) override
    {
      super_ = super;
      return !on_super_ || on_super_(super);
    }
    bool handle_superblock_extra(const void *, size_t) override { return true; }
    bool handle_descriptor_header(const Image_Parser::Descriptor_Header &) override
    {
      records_.clear();
      return true;
    }
    bool handle_descriptor_record(uint64_t start, uint64_t count) override
    {
      records_.emplace_back(start * 512, count * 512);
      return true;
    }
    bool handle_data(const void *buf, size_t n) override
    {
      const unsigned char *p = static_cast<const unsigned char *>(buf);
      while (n > 0)
      {
        if (records_.empty())
          return false;  // more data than the records announced
        std::pair<uint64_t, uint64_t> &front = records_.front();
        size_t const take = front.second < n ? static_cast<size_t>(front.second) : n;
        if (!on_data_(front.first, p, take))
          return false;
        front.first += take;
        front.second -= take;
        if (front.second == 0)
          records_.pop_front();
        p += take;
        n -= take;
      }
      return true;
    }

    const Image_Parser::Superblock &superblock() const { return super_; }

  private:
    Data_Handler on_data_;
    Superblock_Handler on_super_;
    std::deque<std::pair<uint64_t, uint64_t>> records_;
    Image_Parser::Superblock super_ = {};
  };
}

#endif
