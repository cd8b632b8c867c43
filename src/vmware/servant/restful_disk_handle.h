#ifndef VMWARE_SERVANT_RESTFUL_DISK_HANDLE_H
#define VMWARE_SERVANT_RESTFUL_DISK_HANDLE_H

#include "vmware/common/defs.h"
#include "vmware/servant/disk_handle.h"

#include "client_io/client_io.h"

#include <cstdint>
#include <string>

// A disk read without the virtual-disk library: the flat extent named by the
// disk's descriptor, read through the datastore HTTP file interface
// ("/folder") of vCenter or ESXi. Read-only; the transport is "http".
//
// Credentials go only over TLS verified as the installation trusts the
// endpoint, so an endpoint reached over plain HTTP cannot be used.
class RESTful_Disk_Handle : public Disk_Handle, public Client_IO
{
public:
  // Opens at once; operator bool tells whether that worked.
  RESTful_Disk_Handle(const VMware_Login &login_info, const std::string &vm_uuid, const std::string &disk_name);
  ~RESTful_Disk_Handle() override;

  // disk_name: the disk's datastore path, "[ds] dir/disk.vmdk".
  bool open(const VMware_Login &login_info, const std::string &vm_uuid, const std::string &disk_name);

  bool read(uint64_t start, uint64_t num, uint8_t *buff) override;
  bool write(uint64_t start, uint64_t num, const uint8_t *buff) override;
  const char *get_transport_mode() const override;
  operator bool() const override { return opened_; }

private:
  VMware_Login login_info_;
  bool opened_ = false;
  uint64_t last_off_ = UINT64_MAX;
};

#endif
