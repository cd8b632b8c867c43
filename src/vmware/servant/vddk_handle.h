#ifndef VMWARE_SERVANT_VDDK_HANDLE_H
#define VMWARE_SERVANT_VDDK_HANDLE_H

#include "vmware/servant/disk_handle.h"
#include "vmware/servant/vddk_connection.h"

#include "zolm/blocks.h"

#include "vixDiskLib.h"

// One virtual disk opened through the library on a connection that it keeps
// alive. Closes the disk when it goes.
class VDDK_Handle : public Disk_Handle
{
public:
  explicit VDDK_Handle(VDDK_Connection_var connection);
  ~VDDK_Handle();
  VDDK_Handle(const VDDK_Handle &) = delete;
  VDDK_Handle &operator=(const VDDK_Handle &) = delete;

  // flag: the library's open flags (4 read-only, 1 unbuffered, 16/32/64 NBD
  // compression). A disk that needs repair is repaired once and opened again.
  bool open(const char *disk, int flag);
  bool close();

  bool read(uint64_t start, uint64_t num, uint8_t *buff) override;
  bool write(uint64_t start, uint64_t num, const uint8_t *buff) override;
  const char *get_transport_mode() const override;
  operator bool() const override { return opened_; }

  // The allocated ranges of the disk as byte blocks, in the library's order,
  // queried in chunks of sectors_per_chunk sectors (a power of two from 128
  // to 131072); a tail shorter than a chunk counts as allocated.
  bool query_allocated_blocks(uint64_t disk_size, unsigned int sectors_per_chunk, Blocks &cbt_infos);

  VixError error() const { return error_; }

private:
  VDDK_Connection_var connection_;
  VixDiskLibHandle handle_ = nullptr;
  VixError error_ = VIX_OK;
  bool opened_ = false;
};

#endif
