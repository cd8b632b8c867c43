/*
 * Keeps a queue of announced byte ranges, cbt_, which descriptor records fill and handle_data()
 * drains from the front. A disk handle must be set, by constructor or reset(), before data
 * arrives. Handlers that can fail report it by returning false. reset() drops the ranges of the
 * previous disk, while the byte total and the expected identity carry on.
 */
#include "vmware/servant/vmware_image_parser_callback.h"

#include <ace/Log_Msg.h>

#include <algorithm>

namespace
{
  const uint64_t SECTOR = 512;
}

// The caller's counter is held by reference and zeroed, so it must outlive this object.
VMware_Image_Parser_Callback::VMware_Image_Parser_Callback(uint64_t &total_size) : total_size_(total_size)
{
  total_size_ = 0;
}

VMware_Image_Parser_Callback::VMware_Image_Parser_Callback(uint64_t &total_size, Disk_Handle_var handle)
  : total_size_(total_size), handle_(std::move(handle))
{
  total_size_ = 0;
}

void VMware_Image_Parser_Callback::reset(Disk_Handle_var handle)
{
  handle_ = std::move(handle);
  cbt_.clear();
  written_.clear();
}

bool VMware_Image_Parser_Callback::handle_superblock(const zolm::Image_Parser::Superblock &superblock)
{
  std::string const why = identity_.mismatch(superblock);
  if (why.empty())
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("The backup image is not the one the catalogue names: %C\n"), why.c_str()));
  return false;
}

bool VMware_Image_Parser_Callback::handle_superblock_extra(const void *, size_t)
{
  return true;
}

bool VMware_Image_Parser_Callback::handle_descriptor_header(const zolm::Image_Parser::Descriptor_Header &)
{
  cbt_.clear();
  return true;
}

bool VMware_Image_Parser_Callback::handle_descriptor_record(uint64_t start, uint64_t count)
{
  uint64_t const offset = start * SECTOR;
  uint64_t const length = count * SECTOR;
  if (!cbt_.empty())
  {
    Block &last = cbt_.back();
    if (last.offset > offset)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The description record is out of order (%Q, %Q), last one is (%Q, %Q)\n"),
                 offset, length, last.offset, last.length));
      return false;
    }
    // Touching or overlapping ranges become one. Sectors (0, 8) then (8, 8) are bytes (0, 4096)
    // and (4096, 4096), which join to (0, 8192); max() keeps a range inside the last one from
    // shortening it.
    if (last.offset + last.length >= offset)
    {
      last.length = std::max(last.length, offset + length - last.offset);
      return true;
    }
  }
  cbt_.emplace_back(offset, length);
  return true;
}

bool VMware_Image_Parser_Callback::handle_data(const void *buf, size_t n)
{
  if (!handle_)
    return false;
  if (n % SECTOR != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write %d bytes to remote disk, %d is not a multiple of %d\n"),
               static_cast<int>(n), static_cast<int>(n), static_cast<int>(SECTOR)));
    return false;
  }
  const uint8_t *data = static_cast<const uint8_t *>(buf);
  size_t remaining = n;
  size_t front = 0;
  while (front < cbt_.size() && remaining > 0)
  {
    Block &range = cbt_[front];
    if (range.length == 0)
    {
      ++front;
      continue;
    }
    // A buffer may span ranges and a range may span buffers. With ranges (0, 4096) and (65536,
    // 4096), 6144 bytes fill the first and leave the second as (67584, 2048) for the next call.
    uint64_t const m = std::min<uint64_t>(remaining, range.length);
    if (!handle_->write(range.offset / SECTOR, m / SECTOR, data))
      return false;
    if (!written_.empty() && written_.back().offset + written_.back().length == range.offset)
      written_.back().length += m;
    else
      written_.emplace_back(range.offset, m);
    total_size_ += m;
    data += m;
    remaining -= static_cast<size_t>(m);
    range.offset += m;
    range.length -= m;
  }
  cbt_.erase(cbt_.begin(), cbt_.begin() + static_cast<std::ptrdiff_t>(front));
  if (remaining > 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The remaining %Q bytes are not written to remote disk\n"),
               static_cast<uint64_t>(remaining)));
    return false;
  }
  return true;
}
