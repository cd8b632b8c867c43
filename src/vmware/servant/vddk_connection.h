#ifndef VMWARE_SERVANT_VDDK_CONNECTION_H
#define VMWARE_SERVANT_VDDK_CONNECTION_H

#include "vmware/servant/vddk_session.h"

#include "vixDiskLib.h"

#include <memory>
#include <string>

class VDDK_Handle;
typedef std::shared_ptr<VDDK_Handle> VDDK_Handle_var;

// One library connection to one virtual machine (or to local files, for the
// "nas" transport), made from a session that it keeps alive. Disconnects
// when it goes.
class VDDK_Connection : public std::enable_shared_from_this<VDDK_Connection>
{
public:
  explicit VDDK_Connection(VDDK_Session_var session);
  ~VDDK_Connection();
  VDDK_Connection(const VDDK_Connection &) = delete;
  VDDK_Connection &operator=(const VDDK_Connection &) = delete;

  // transport_mode: the library's colon-separated transport list, tried in
  // its order; exactly "nas" connects to local files instead.
  bool connect(const char *vm_uuid, bool readonly, int snapshot_id, const std::string &transport_mode);
  bool connect_nas(const VM_Version &version, bool readonly);
  bool prepare_for_access(const char *vm_uuid);
  bool end_access();
  bool disconnect();

  // A handle of the disk (datastore path "[ds] dir/disk.vmdk", or a local
  // path on a "nas" connection), or null after a log line.
  VDDK_Handle_var open(const char *disk, int flag);

  // "<msg>, VM=<uuid>, vix_error=<n>, err_msg=<library text>".
  void log_vix_error(VixError vix_error, const char *msg);

  VixDiskLibConnection connection() const { return conn_; }
  const std::string &vm_uuid() const { return vm_uuid_; }

  // The parameters in the layouts of the releases; the loaded one is used.
  union Connect_Params
  {
    VixDiskLibConnectParams_V60 v60;
    VixDiskLibConnectParams_V65 v65;
    VixDiskLibConnectParams_V67 v67;
    VixDiskLibConnectParams_V80 v80;
  };

private:
  bool remote_allowed() const;
  bool fill_params_for(const char *vm_uuid, const char *call);

  VDDK_Session_var session_;
  VixDiskLibConnection conn_ = nullptr;
  std::string vm_moref_;
  std::string vm_uuid_;
  Connect_Params params_;
};

#endif
