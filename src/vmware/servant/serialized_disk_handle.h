#ifndef VMWARE_SERVANT_SERIALIZED_DISK_HANDLE_H
#define VMWARE_SERVANT_SERIALIZED_DISK_HANDLE_H

#include "vmware/servant/disk_handle.h"

#include <mutex>

// A disk handle that several threads may share: each call on the handle it
// wraps runs alone, since a handle serves one thread at a time.
class Serialized_Disk_Handle : public Disk_Handle
{
public:
  explicit Serialized_Disk_Handle(Disk_Handle_var handle);

  bool read(uint64_t start, uint64_t num, uint8_t *buff) override;
  bool write(uint64_t start, uint64_t num, const uint8_t *buff) override;
  const char *get_transport_mode() const override;
  operator bool() const override;

private:
  Disk_Handle_var handle_;
  mutable std::mutex mutex_;
};

#endif
