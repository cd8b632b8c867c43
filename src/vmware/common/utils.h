#ifndef VMWARE_COMMON_UTILS_H
#define VMWARE_COMMON_UTILS_H

// Free functions shared by the jobs, the servants, the management handlers and
// instant recovery. Each concern keeps its own source file, named beside its
// block of declarations below; add declarations under your concern's comment.

#include "vmware/common/defs.h"
#include "json_spirit/json_spirit_value.h"
#include "http/http_session.h"

#include <cstdint>
#include <map>
#include <string>

class Servant;
class WebService_Util;

// ---- credential look-up and servant start-up (utils_credentials.cpp)

// Asks the backup server ("vmware.query") for the endpoint and credentials of
// a resource; the password arrives enciphered and is stored deciphered.
bool get_host_info(const std::string &uuid, VMware_Login &login_info);
// The same from an answer already received: "address", "port", "username",
// "password" (enciphered with the installation's password key) and "ssl", all
// required. On failure the fields read before the fault keep their new values.
bool get_host_info(const json_spirit::Object &obj, VMware_Login &login_info);

// The VDDK release that serves a vSphere version: 6.0 up to vSphere 6.0, the
// vSphere release itself above.
VM_Version get_vddk_version(const VM_Version &vsphere_version);

// Writes the VDDK parameter file (NFC time-outs and log levels).
bool prepare_vddk_params(const char *path, unsigned int transport_log_level, unsigned int nfc_log_level);

// Binds the servant to the "vmware" servant configuration and sets the child's
// LD_LIBRARY_PATH, VDDK_VERSION and (when a path is given) VDDK_CONNECT_PARAMS.
bool init_servant(Servant &servant, const char *servant_name, VM_Version vddk_version,
                  const char *vddk_params_path);

// Reads the servant handlers' connection options (--send, --recv, --connect,
// --socket, in seconds) into VMware_Connect_Params.
bool prepare_soap_params(int argc, char **argv);

// ---- VM histories, resource flags and small helpers (utils_history.cpp)

typedef std::multimap<std::string, VM_History> VM_History_Map;

// A new default history under the key, after those already there.
VM_History *add_vm_hist(VM_History_Map &vms_hist, const std::string &vm_uuid);
// The first history under the key, or null.
VM_History *get_vm_hist(VM_History_Map &vms_hist, const std::string &vm_uuid);
// The job result "vmware": one object per history, in the map's order.
json_spirit::Array dump_vm_history(const VM_History_Map &vms_hist);

// Whether the backup server marks the resource "protected".
bool get_vm_protected_flags(const std::string &resource_uuid, bool &protected_flag);

void log_vm_info(const VM_Info &info);
void log_object(const std::string &msg, const json_spirit::Object &obj);
// Warns when mount.nfs is not on the search path.
void check_nfs_client();
// A port number, 1 to 65535; anything else is logged and refused.
bool parse_port(const char *orig, uint16_t &port);

// ---- datastore paths and datastore file transfer (utils_datastore.cpp)

// "ds1" of "[ds1] vm/vm.vmx"; "" when there is no name before a ']'.
std::string get_datastore_name(const std::string &name);
// "vm/vm.vmx" of "[ds1] vm/vm.vmx" (the blank after ']' skipped); "" when
// nothing follows.
std::string get_disk_path(const std::string &name);
// "/vmfs/volumes/<ds>" of a path below it on an ESXi host; "" otherwise.
std::string get_datastore_path(const std::string &name);
// "::1" of "[::1]"; anything else unchanged.
std::string remove_ipv6_brackets(const std::string &ip);
// An HTTP session to the vSphere endpoint of login_info, TLS verified as the
// installation trusts that endpoint. Null when it cannot be made (errno
// ENOMEM when memory ran out; otherwise after a log line of its own).
HTTP_Session_var open_vsphere_http_session(const VMware_Login &login_info);

// Overwrites a request's own copy of its Authorization header in place and
// drops it, once the request has been sent: credentials must not linger in
// freed memory.
void wipe_authorization(HTTP_Request &request);
// Downloads the datastore file remote_path (the path inside datastore
// ds_name of the datacenter at dc_path) into local_path, or uploads
// local_path over it. A failed download leaves local_path as it was; a
// failed upload leaves the datastore file as it was as far as this side goes
// (the server writes what it receives).
bool http_file_access(const VMware_Login &login_info, const std::string &remote_path,
                      const std::string &local_path, const std::string &dc_path,
                      const std::string &ds_name, bool download);
// The same over the caller's session, for several files of one endpoint:
// they all go over one connection. A null session is opened here (as
// open_vsphere_http_session does) and kept in session for the next file.
bool http_file_access(HTTP_Session_var &session, const VMware_Login &login_info, const std::string &remote_path,
                      const std::string &local_path, const std::string &dc_path, const std::string &ds_name,
                      bool download);

// ---- VMware Tools lines of disk descriptors (utils_vm_tools.cpp)

// The values of the first ddb.toolsInstallType and ddb.toolsVersion lines of
// a local copy of a disk descriptor; both empty when the file cannot be read
// or lacks them (true all the same; false only for a null or empty path).
bool parse_vm_tools_info(const char *path, std::string &tools_install_type, std::string &tools_version);
// Puts the two Tools lines (digits only) at the end of the datastore's disk
// descriptor disk_name ("[ds] dir/disk.vmdk"), in place of any there, then
// has vSphere re-read the machine. The descriptor is uploaded only when the
// whole new one was written; on any failure it stays as it was.
bool append_vm_tools_info(WebService_Util &soap, const VMware_Login &login_info, const std::string &vm_moid,
                          const std::string &instance_uuid, const std::string &vmdk_tools_install_type,
                          const std::string &vmdk_tools_version, const std::string &disk_name);

#endif
