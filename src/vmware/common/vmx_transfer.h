#ifndef VMWARE_COMMON_VMX_TRANSFER_H
#define VMWARE_COMMON_VMX_TRANSFER_H

#include "vmware/common/defs.h"

#include "http/http_session.h"

#include <string>

// Downloads and uploads the configuration file (.vmx) of one machine through
// the datastore HTTP interface. Where the file lives is looked up once, when
// the object is made; a transfer of an object whose look-up failed fails.
// The transfers of one object share one connection.
class VMX_Transfer
{
public:
  VMX_Transfer(const VMware_Login &login_info, const std::string &vm_uuid);

  // download: the machine's .vmx into local; otherwise local over it.
  bool transfer(const char *local, bool download);

private:
  bool init(const VMware_Login &login_info, const std::string &vm_uuid);

  VMware_Login login_info_;
  std::string vm_uuid_;
  std::string vmx_path_;       // inside the datastore
  std::string datastore_name_;
  std::string dc_path_;        // inventory path of the machine's datacenter
  bool inited_ = false;
  HTTP_Session_var session_;   // opened by the first transfer
};

#endif
