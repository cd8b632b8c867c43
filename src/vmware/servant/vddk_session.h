#ifndef VMWARE_SERVANT_VDDK_SESSION_H
#define VMWARE_SERVANT_VDDK_SESSION_H

#include "vmware/common/defs.h"

#include <memory>
#include <string>

class VDDK_Connection;
typedef std::shared_ptr<VDDK_Connection> VDDK_Connection_var;

class VDDK_Session;
typedef std::shared_ptr<VDDK_Session> VDDK_Session_var;

// One vCenter or ESXi endpoint as the virtual-disk library sees it: the
// login, the library release in use, and the SHA-1 thumbprint of the
// endpoint's certificate that the library is to expect. Always owned by a
// VDDK_Session_var; its connections keep it alive.
class VDDK_Session : public std::enable_shared_from_this<VDDK_Session>
{
public:
  // Keeps the session even when the thumbprint cannot be obtained; its
  // connections to the endpoint are then refused (certificate_checked()).
  VDDK_Session(const VMware_Login &login_info, const VM_Version &version);

  // Replaces login and version and, for an endpoint reached over TLS, fetches
  // the thumbprint of its certificate, verified as the installation trusts
  // the endpoint. False when that fails; the thumbprint is then unchanged.
  bool reset(const VMware_Login &login_info, const VM_Version &version);

  // A connection to the machine (snapshot_id 0: its current state), or null
  // after a log line.
  VDDK_Connection_var open(const char *vm_uuid, bool readonly, int snapshot_id, const std::string &transport_mode);
  // Announces the coming access to the machine to vCenter; session is the
  // caller's pointer to this session. Null when nothing was announced.
  VDDK_Connection_var prepare_for_access(const char *vm_uuid, VDDK_Session_var session);

  const VMware_Login &login_info() const { return login_info_; }
  const VM_Version &version() const { return version_; }
  const std::string &thumb_print() const { return thumb_print_; }
  // True when the endpoint is plain HTTP, or its certificate was verified
  // and its thumbprint taken by the last reset.
  bool certificate_checked() const { return certificate_checked_; }

private:
  VMware_Login login_info_;
  VM_Version version_;
  std::string thumb_print_;
  bool certificate_checked_ = false;
};

#endif
