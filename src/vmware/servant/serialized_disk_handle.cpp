/*
 * Wraps a disk handle behind one mutex, held for the whole of each forwarded call; without a
 * wrapped handle, reads and writes fail and the transport mode is empty.
 */
#include "vmware/servant/serialized_disk_handle.h"

Serialized_Disk_Handle::Serialized_Disk_Handle(Disk_Handle_var handle) : handle_(std::move(handle))
{
}

bool Serialized_Disk_Handle::read(uint64_t start, uint64_t num, uint8_t *buff)
{
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_ && handle_->read(start, num, buff);
}

bool Serialized_Disk_Handle::write(uint64_t start, uint64_t num, const uint8_t *buff)
{
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_ && handle_->write(start, num, buff);
}

const char *Serialized_Disk_Handle::get_transport_mode() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_ ? handle_->get_transport_mode() : "";
}

Serialized_Disk_Handle::operator bool() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Tests the pointer first, then asks the handle itself whether it is usable.
  return handle_ && *handle_;
}
