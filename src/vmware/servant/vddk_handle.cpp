/*
 * Opens one virtual disk through the library, reads and writes it, and lists its allocated areas.
 * open sets handle_ and opened_, the other disk calls need that handle, and close resets both. A
 * library error that fails open, read, write or the block query is logged through the connection
 * and kept in error_ until another replaces it. Reads and writes count in sectors, the listed
 * blocks in bytes.
 */
#include "vmware/servant/vddk_handle.h"

#include "vmware/common/api_wrapper.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <memory>

namespace
{
const uint64_t SECTOR_SIZE = 512;
const unsigned int MIN_SECTORS_PER_CHUNK = 128;
const unsigned int MAX_SECTORS_PER_CHUNK = 131072;
// Chunks asked of the library in one call.
const uint64_t MAX_CHUNKS_PER_QUERY = 524288;

bool valid_chunk_size(unsigned int sectors_per_chunk)
{
  // A power of two has a single bit set: 256 & 255 is 0 and passes, while 384 & 383 is 256 and
  // fails.
  return sectors_per_chunk >= MIN_SECTORS_PER_CHUNK && sectors_per_chunk <= MAX_SECTORS_PER_CHUNK &&
         (sectors_per_chunk & (sectors_per_chunk - 1)) == 0;
}

struct Block_List_Deleter
{
  void operator()(VixDiskLibBlockList *list) const
  {
    if (list != nullptr && VixDiskLib_FreeBlockList != nullptr)
      VixDiskLib_FreeBlockList(list);
  }
};
typedef std::unique_ptr<VixDiskLibBlockList, Block_List_Deleter> Block_List_Guard;
}

VDDK_Handle::VDDK_Handle(VDDK_Connection_var connection) : connection_(std::move(connection)) {}

VDDK_Handle::~VDDK_Handle()
{
  // Runs while connection_ is still held, so the disk is closed before its connection can go.
  close();
}

bool VDDK_Handle::open(const char *disk, int flag)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(disk, false);
  opened_ = false;
  if (!connection_)
    return false;
  // Limits the loop to two opens: a disk that still asks for repair after the one attempt fails
  // the call.
  bool repair_tried = false;
  for (;;)
  {
    VixError const result = VixDiskLib_Open(connection_->connection(), disk, static_cast<uint32_t>(flag), &handle_);
    if (result == VIX_OK)
    {
      opened_ = true;
      return true;
    }
    handle_ = nullptr;
    connection_->log_vix_error(result, "Failed to open disk");
    if (result != VIX_E_DISK_NEEDS_REPAIR || repair_tried)
    {
      error_ = result;
      return false;
    }
    repair_tried = true;
    // The next open decides whether the repair helped, so the result is not looked at here.
    VixDiskLib_CheckRepair(connection_->connection(), disk, 1);
  }
}

bool VDDK_Handle::close()
{
  if (handle_ == nullptr)
    return true;
  VixError const result = VixDiskLib_Close != nullptr ? VixDiskLib_Close(handle_) : VIX_OK;
  handle_ = nullptr;
  opened_ = false;
  return result == VIX_OK;
}

bool VDDK_Handle::read(uint64_t start, uint64_t num, uint8_t *buff)
{
  if (handle_ == nullptr || !connection_)
    return false;
  // buff must have room for num sectors: 128 sectors need 65536 bytes.
  VixError const result = VixDiskLib_Read(handle_, start, num, buff);
  if (result != VIX_OK)
  {
    error_ = result;
    connection_->log_vix_error(result, "Failed to read disk");
    return false;
  }
  return true;
}

bool VDDK_Handle::write(uint64_t start, uint64_t num, const uint8_t *buff)
{
  if (handle_ == nullptr || !connection_)
    return false;
  VixError const result = VixDiskLib_Write(handle_, start, num, buff);
  if (result != VIX_OK)
  {
    error_ = result;
    connection_->log_vix_error(result, "Failed to write disk");
    return false;
  }
  return true;
}

const char *VDDK_Handle::get_transport_mode() const
{
  if (handle_ == nullptr || VixDiskLib_GetTransportMode == nullptr)
    return "";
  const char *mode = VixDiskLib_GetTransportMode(handle_);
  return mode != nullptr ? mode : "";
}

bool VDDK_Handle::query_allocated_blocks(uint64_t disk_size, unsigned int sectors_per_chunk, Blocks &cbt_infos)
{
  if (handle_ == nullptr || !connection_)
    return false;
  if (!valid_chunk_size(sectors_per_chunk))
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("VMware query allocated blocks chunk size %d invalid, must be a power of 2 and between %d and %d.\n"),
               sectors_per_chunk, MIN_SECTORS_PER_CHUNK, MAX_SECTORS_PER_CHUNK));
    return false;
  }
  if (VixDiskLib_QueryAllocatedBlocks == nullptr)
    return false;

  uint64_t const sectors = disk_size / SECTOR_SIZE;
  // Only whole chunks are asked of the library. With 128 sectors per chunk, a disk of 10536960
  // bytes has 20580 sectors: 160 chunks, which cover 20480 sectors, and a tail of 100.
  uint64_t remaining_chunks = sectors / sectors_per_chunk;
  uint64_t start = 0;
  // When a later query fails, the blocks of the queries before it stay in the list, so it is
  // complete only on true.
  cbt_infos.clear();
  while (remaining_chunks > 0)
  {
    // With 128-sector chunks one call covers at most 32 GiB, so a 40 GiB disk takes two: 524288
    // chunks, then 131072.
    uint64_t const chunks = std::min(remaining_chunks, MAX_CHUNKS_PER_QUERY);
    VixDiskLibBlockList *raw_list = nullptr;
    VixError const result =
        VixDiskLib_QueryAllocatedBlocks(handle_, start, chunks * sectors_per_chunk, sectors_per_chunk, &raw_list);
    // Owned before result is tested, so the returns below free the list.
    Block_List_Guard list(raw_list);
    if (result != VIX_OK)
    {
      error_ = result;
      connection_->log_vix_error(result, "Failed to query allocated blocks");
      return false;
    }
    if (!list)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query allocated blocks, block list is NULL\n")));
      return false;
    }
    for (uint32_t i = 0; i < list->numBlocks; ++i)
      cbt_infos.emplace_back(list->blocks[i].offset * SECTOR_SIZE, list->blocks[i].length * SECTOR_SIZE);
    start += chunks * sectors_per_chunk;
    remaining_chunks -= chunks;
  }
  // start now stands at the end of the last whole chunk. In the example of 20580 sectors the added
  // block begins at byte 10485760 and is 51200 long. A disk smaller than one chunk is reported by
  // this step alone.
  uint64_t const tail = sectors % sectors_per_chunk;
  if (tail != 0)
    cbt_infos.emplace_back(start * SECTOR_SIZE, tail * SECTOR_SIZE);
  return true;
}
