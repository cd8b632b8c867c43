/*
 * Connects to virtual machines through VMware's VDDK, whose parameter struct and entry points
 * differ by release. with_layout picks the union member for the session's version and runs a
 * generic lambda on it. connect looks up the machine's moRef over SOAP, fills params_ and stores
 * the library connection in conn_, from which open makes disk handles; disconnect undoes that.
 * prepare_for_access and end_access form a separate pair that needs params_ but no conn_, and
 * end_access relies on parameters filled earlier on the same object. The destructor disconnects
 * but does not end an access.
 */
#include "vmware/servant/vddk_connection.h"

#include "vmware/common/api_wrapper.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/servant/vddk_handle.h"

#include "zolm/check_macros.h"
#include "zolm/string_sprintf.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace
{
const char *const ACCESS_IDENTITY = "quorvan";
// The sleep comes only between attempts: 20 attempts give at most 19 waits of 30 seconds, 570
// seconds in all.
const int PREPARE_ATTEMPTS = 20;
const unsigned int PREPARE_RETRY_SECONDS = 30;
const char *const NAS_TRANSPORT = "nas";
const char *const LOCAL_TRANSPORT = "file";

// The entry points that take the parameters, per layout.
template <typename Params>
struct Entry_Points;

// Makes one specialization per layout by pasting the release suffix onto each name, so _V67 gives
// VixDiskLib_ConnectEx_V67. The primary template is only declared, so using a layout not listed
// here fails to compile.
#define VDDK_ENTRY_POINTS(Params, suffix)                                                          \
  template <>                                                                                      \
  struct Entry_Points<Params>                                                                      \
  {                                                                                                \
    static VixDiskLib_Cleanup##suffix##_Ptr cleanup() { return VixDiskLib_Cleanup##suffix; }       \
    static VixDiskLib_ConnectEx##suffix##_Ptr connect_ex() { return VixDiskLib_ConnectEx##suffix; } \
    static VixDiskLib_PrepareForAccess##suffix##_Ptr prepare_for_access()                          \
    {                                                                                              \
      return VixDiskLib_PrepareForAccess##suffix;                                                  \
    }                                                                                              \
    static VixDiskLib_EndAccess##suffix##_Ptr end_access() { return VixDiskLib_EndAccess##suffix; } \
  };

// A new layout needs a line here, a member in Connect_Params, a set_spec_type overload and a
// branch in with_layout.
VDDK_ENTRY_POINTS(VixDiskLibConnectParams_V60, _V60)
VDDK_ENTRY_POINTS(VixDiskLibConnectParams_V65, _V65)
VDDK_ENTRY_POINTS(VixDiskLibConnectParams_V67, _V67)
VDDK_ENTRY_POINTS(VixDiskLibConnectParams_V80, _V80)

// The fields the module sets; the parameters point into the session's and
// the connection's strings, which outlive every call made with them.
template <typename Params>
void set_params(Params &params, const VMware_Login &login_info, const std::string &vm_moref,
                const std::string &thumb_print)
{
  params.vmxSpec = const_cast<char *>(vm_moref.c_str());
  params.serverName = const_cast<char *>(login_info.host.c_str());
  params.thumbPrint = const_cast<char *>(thumb_print.c_str());
  params.credType = VIXDISKLIB_CRED_UID;
  params.creds.uid.userName = const_cast<char *>(login_info.username.c_str());
  params.creds.uid.password = const_cast<char *>(login_info.password.c_str());
  params.port = login_info.port;
}

// Nothing is set for the two older layouts; the empty overloads let the same generic lambda
// compile for all four.
void set_spec_type(VixDiskLibConnectParams_V60 &) {}
void set_spec_type(VixDiskLibConnectParams_V65 &) {}
void set_spec_type(VixDiskLibConnectParams_V67 &params) { params.specType = VIXDISKLIB_SPEC_VMX; }
void set_spec_type(VixDiskLibConnectParams_V80 &params) { params.specType = VIXDISKLIB_SPEC_VMX; }

// Calls visit with the layout of the release; false after the log line of
// the call when the release is not one the module knows, or is not the one
// loaded.
template <typename Visitor>
bool with_layout(const VM_Version &version, VDDK_Connection::Connect_Params &params, const char *call,
                 Visitor visit)
{
  // A branch counts as bound only if its ConnectEx entry point is there, so a known version with
  // another library loaded also ends in the log line. The comma expression yields true whatever
  // visit does: a library error is not seen in this result and has to be captured by the lambda,
  // as connect does with result.
  bool bound = false;
  // Version 7.0 is served by the 6.7 layout and entry points.
  if (version == VDDK_60)
    bound = Entry_Points<VixDiskLibConnectParams_V60>::connect_ex() != nullptr && (visit(params.v60), true);
  else if (version == VDDK_65)
    bound = Entry_Points<VixDiskLibConnectParams_V65>::connect_ex() != nullptr && (visit(params.v65), true);
  else if (version == VDDK_67 || version == VDDK_70)
    bound = Entry_Points<VixDiskLibConnectParams_V67>::connect_ex() != nullptr && (visit(params.v67), true);
  else if (version == VDDK_80)
    bound = Entry_Points<VixDiskLibConnectParams_V80>::connect_ex() != nullptr && (visit(params.v80), true);
  if (!bound)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call VixDiskLib_%C, invalid VDDK version %d.%d\n"), call,
               version.major_, version.minor_));
  return bound;
}
}

VDDK_Connection::VDDK_Connection(VDDK_Session_var session) : session_(std::move(session))
{
  // Fields that set_params and set_spec_type leave alone reach the library as zero or null.
  std::memset(&params_, 0, sizeof params_);
}

VDDK_Connection::~VDDK_Connection()
{
  disconnect();
}

// A session whose endpoint certificate could not be checked has no
// thumbprint to give; the library must not be handed an empty one for a TLS
// endpoint.
bool VDDK_Connection::remote_allowed() const
{
  if (session_->certificate_checked())
    return true;
  ACE_ERROR((LM_ERROR,
             ACE_TEXT("Refusing to connect VM %C through VDDK: the certificate of %C:%u could not be verified\n"),
             vm_uuid_.c_str(), session_->login_info().host.c_str(),
             static_cast<unsigned>(session_->login_info().port)));
  return false;
}

bool VDDK_Connection::connect(const char *vm_uuid, bool readonly, int snapshot_id, const std::string &transport_mode)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  if (!session_)
    return false;
  vm_uuid_ = vm_uuid;
  // Local files need neither the endpoint's certificate nor a moRef, so this branch comes before
  // both. Only the exact string matches: a list such as "nas:nbd" goes on to the remote path.
  if (transport_mode == NAS_TRANSPORT)
    return connect_nas(session_->version(), readonly);
  if (!remote_allowed())
    return false;

  std::string vm_moid;
  std::string snapshot_moid;
  {
    WebService_Util soap(session_->login_info());
    if (!soap.login_status() || !soap.get_vm_moref_value(vm_uuid, vm_moid) ||
        (snapshot_id != 0 && !soap.get_snapshot_moref_value(vm_uuid, snapshot_id, snapshot_moid)))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get virtual machine moRef value or snapshot moRef value\n")));
      return false;
    }
  }
  // The library takes the machine as a moref specification: a moid of vm-42 becomes moref=vm-42. A
  // member holds the string because params_ keeps a pointer to its characters.
  vm_moref_ = string_sprintf("moref=%s", vm_moid.c_str());

  // Id 0 stands for no snapshot: the lookup above was skipped, and the library gets null instead
  // of an empty string.
  const char *snapshot = snapshot_id != 0 ? snapshot_moid.c_str() : nullptr;
  VixError result = VIX_OK;
  bool const called = with_layout(session_->version(), params_, "ConnectEx", [&](auto &params) {
    typedef typename std::decay<decltype(params)>::type Params;
    set_params(params, session_->login_info(), vm_moref_, session_->thumb_print());
    set_spec_type(params);
    // Clears what an earlier connection that ended abnormally may have left behind, so it comes
    // before ConnectEx.
    Entry_Points<Params>::cleanup()(&params, nullptr, nullptr);
    result = Entry_Points<Params>::connect_ex()(&params, readonly, snapshot, transport_mode.c_str(), &conn_);
  });
  // called tells whether a layout was found, result what the library said. This test comes first
  // because result is still VIX_OK when nothing was called.
  if (!called)
    return false;
  if (result != VIX_OK)
  {
    // Null keeps disconnect from passing a failed connection to the library.
    conn_ = nullptr;
    log_vix_error(result, "Failed to connect virtual machine");
    return false;
  }
  return true;
}

bool VDDK_Connection::connect_nas(const VM_Version &version, bool readonly)
{
  VixError result = VIX_OK;
  bool const called = with_layout(version, params_, "ConnectEx", [&](auto &params) {
    typedef typename std::decay<decltype(params)>::type Params;
    // params serves only to pick the layout here; the library gets null parameters and the file
    // transport.
    result = Entry_Points<Params>::connect_ex()(nullptr, readonly, nullptr, LOCAL_TRANSPORT, &conn_);
  });
  if (!called)
    return false;
  if (result != VIX_OK)
  {
    conn_ = nullptr;
    log_vix_error(result, "Failed to connect virtual machine");
    return false;
  }
  return true;
}

bool VDDK_Connection::fill_params_for(const char *vm_uuid, const char *call)
{
  std::string vm_moid;
  {
    WebService_Util soap(session_->login_info());
    // Preparing access is a matter for vCenter, so a login to a single host ends here with false.
    if (!soap.login_status() || !soap.is_vcenter() || !soap.get_vm_moref_value(vm_uuid, vm_moid))
      return false;
  }
  vm_moref_ = string_sprintf("moref=%s", vm_moid.c_str());
  return with_layout(session_->version(), params_, call, [&](auto &params) {
    set_params(params, session_->login_info(), vm_moref_, session_->thumb_print());
    set_spec_type(params);
  });
}

bool VDDK_Connection::prepare_for_access(const char *vm_uuid)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  if (!session_)
    return false;
  vm_uuid_ = vm_uuid;
  if (!remote_allowed() || !fill_params_for(vm_uuid, "PrepareForAccess"))
    return false;
  with_layout(session_->version(), params_, "PrepareForAccess", [&](auto &params) {
    typedef typename std::decay<decltype(params)>::type Params;
    // Ends an access that may still stand under the same identity, for instance from a run that
    // died, before asking for a new one.
    Entry_Points<Params>::end_access()(&params, ACCESS_IDENTITY);
    for (int attempt = 1; attempt <= PREPARE_ATTEMPTS; ++attempt)
    {
      if (Entry_Points<Params>::prepare_for_access()(&params, ACCESS_IDENTITY) == VIX_OK)
        break;
      if (attempt < PREPARE_ATTEMPTS)
        ::sleep(PREPARE_RETRY_SECONDS);
    }
  });
  return true;
}

bool VDDK_Connection::end_access()
{
  if (!session_)
    return false;
  return with_layout(session_->version(), params_, "EndAccess", [&](auto &params) {
    typedef typename std::decay<decltype(params)>::type Params;
    Entry_Points<Params>::end_access()(&params, ACCESS_IDENTITY);
  });
}

bool VDDK_Connection::disconnect()
{
  // Nothing is left to do when the connection was never made or is already closed, which lets the
  // destructor follow an explicit disconnect.
  if (conn_ == nullptr || !session_)
    return true;
  if (VixDiskLib_Disconnect != nullptr)
    VixDiskLib_Disconnect(conn_);
  conn_ = nullptr;
  return with_layout(session_->version(), params_, "Cleanup", [&](auto &params) {
    typedef typename std::decay<decltype(params)>::type Params;
    Entry_Points<Params>::cleanup()(&params, nullptr, nullptr);
  });
}

VDDK_Handle_var VDDK_Connection::open(const char *disk, int flag)
{
  // The handle shares ownership of this connection, which is therefore not destroyed before its
  // last handle. shared_from_this needs this object to be owned by a shared_ptr already.
  VDDK_Handle *handle = new (std::nothrow) VDDK_Handle(shared_from_this());
  if (handle == nullptr)
    errno = ENOMEM;
  VDDK_Handle_var handle_var(handle);
  if (!handle_var || !handle_var->open(disk, flag))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open disk %C of VM %C\n"), disk != nullptr ? disk : "",
               vm_uuid_.c_str()));
    return VDDK_Handle_var();
  }
  return handle_var;
}

void VDDK_Connection::log_vix_error(VixError vix_error, const char *msg)
{
  char *text = VixDiskLib_GetErrorText != nullptr ? VixDiskLib_GetErrorText(vix_error, nullptr) : nullptr;
  // A library without a text for the error still gets its number logged.
  ACE_ERROR((LM_ERROR, ACE_TEXT("%C, VM=%C, vix_error=%d, err_msg=%C\n"), msg, vm_uuid_.c_str(),
             static_cast<int>(vix_error), text != nullptr ? text : "unknown error"));
  // The library allocated the text, so it goes back through the library's own free function.
  if (text != nullptr && VixDiskLib_FreeErrorText != nullptr)
    VixDiskLib_FreeErrorText(text);
}
