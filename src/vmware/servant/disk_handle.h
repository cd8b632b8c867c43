#ifndef VMWARE_SERVANT_DISK_HANDLE_H
#define VMWARE_SERVANT_DISK_HANDLE_H

#include <cstdint>
#include <memory>

// One open virtual disk, read and written in sectors of 512 bytes. A handle
// is used by one thread at a time.
//
// Handles are made as shared pointers of their own class and handed on as
// Disk_Handle_var, so the concrete destructor runs when the last reference
// goes; deleting through this base is not allowed.
class Disk_Handle
{
public:
  // num sectors from sector start into buff (num x 512 bytes).
  virtual bool read(uint64_t start, uint64_t num, uint8_t *buff) = 0;
  virtual bool write(uint64_t start, uint64_t num, const uint8_t *buff) = 0;
  // The transport that serves the disk ("nbd", "hotadd", "file", "http", ...).
  virtual const char *get_transport_mode() const = 0;
  // True once the disk is open.
  virtual operator bool() const = 0;

protected:
  ~Disk_Handle() = default;
};

typedef std::shared_ptr<Disk_Handle> Disk_Handle_var;

#endif
