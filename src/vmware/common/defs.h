#ifndef VMWARE_COMMON_DEFS_H
#define VMWARE_COMMON_DEFS_H

#include "vmware/common/vm_version.h"
#include "zolm/key_value.h"
#include "zolm/blocks.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// Enumerations. DISK_MODE, RDM_DISK_COMPATIBILITY, CONTROLLER_TYPE,
// NETWORK_TYPE, NETWORK_BACKING_TYPE and CDROM_TYPE travel as numbers in JSON
// and inside stored catalogue records: their values must never change.

enum VM_STATE_TYPE : int
{
  VM_STATE_UNKNOWN = 0,
  VM_STATE_ABNORMAL = 1,
  VM_STATE_POWERON = 2,
  VM_STATE_POWEROFF = 3,
  VM_STATE_SUSPENDED = 4,
  VM_STATE_TEMPLATE = 5
};

enum HOST_STATE_TYPE : int
{
  HOST_STATE_UNKNOWN = 0,
  HOST_STATE_CONNECTED = 1,
  HOST_STATE_UNRESPONSIVE = 2,
  HOST_STATE_DISCONNECTED = 3
};

enum VM_CONNECTION_STATE_TYPE : int
{
  VM_CONN_STATE_UNKNOWN = 0,
  VM_CONN_STATE_CONNECTED = 1,
  VM_CONN_STATE_DISCONNECTED = 2,
  VM_CONN_STATE_INACCESSIBLE = 3,
  VM_CONN_STATE_INVALID = 4,
  VM_CONN_STATE_ORPHANED = 5
};

// The inventory views of the management interface.
enum VMware_View : int
{
  VIEW_UNKNOWN = 0,
  VIEW_HOSTS = 1,
  VIEW_VMS = 2,
  VIEW_STORAGES = 3,
  VIEW_TAGS = 4
};

// Provisioning of a disk; a disk always has one, so there is no 0.
enum DISK_DELTA_FLAG : int
{
  DISK_THIN_PROVISION = 1,
  DISK_ZEROED_THICK = 2,
  DISK_EAGER_ZEROED_THICK = 3
};

enum DISK_MODE : int
{
  DISK_MODE_UNKNOWN = 0,
  DISK_MODE_PERSIS = 1,
  DISK_MODE_INDEP_PERSIS = 2,
  DISK_MODE_INDEP_NON_PERSIS = 3,
  DISK_MODE_NON_PERSIS = 4,
  DISK_MODE_UNDOABLE = 5,
  DISK_MODE_APPEND = 6
};

enum RDM_DISK_COMPATIBILITY : int
{
  RDM_UNKNOWN = 0,
  RDM_PHYSICAL = 1,
  RDM_VIRTUAL = 2
};

enum CONTROLLER_TYPE : int
{
  VM_CTRL_UNKNOW = 0,
  VM_CTRL_LSI = 1,        // LSI Logic
  VM_CTRL_LSI_SAS = 2,    // LSI Logic SAS
  VM_CTRL_V_SCSI = 3,     // plain virtual SCSI
  VM_CTRL_BUS_LOGIC = 4,
  VM_CTRL_P_SCSI = 5,     // paravirtual SCSI
  VM_CTRL_SATA = 6,
  VM_CTRL_AHCI_SATA = 7,
  VM_CTRL_NVME = 8,
  VM_CTRL_IDE = 9
};

enum NETWORK_TYPE : int
{
  VM_NIC_UNKNOW = 0,
  VM_NIC_E1000 = 1,
  VM_NIC_E1000E = 2,
  VM_NIC_PCNET32 = 3,
  VM_NIC_SRIOV = 4,
  VM_NIC_VMXNET = 5,
  VM_NIC_VMXNET3 = 6
};

enum NETWORK_BACKING_TYPE : int
{
  VM_NIC_BACKING_UNKNOW = 0,
  VM_NIC_BACKING_NETWORK = 1,  // standard network: VM_Network::name holds it
  VM_NIC_BACKING_SWITCH = 2    // distributed port: switch_uuid, port_group_key, port_key
};

enum CDROM_TYPE : int
{
  VM_CDROM_UNKNOW = 0,
  VM_CDROM_ISO = 1,
  VM_CDROM_REMOTE_ATAPI = 2,
  VM_CDROM_ATAPI = 3,
  VM_CDROM_REMOTE_PASS = 4,
  VM_CDROM_PASS = 5
};

// The step an unmount of an instant recovery has reached; stored with the
// mount record so that an interrupted unmount resumes there.
enum VMware_Instant_Recovery_State : int
{
  VM_MOUNT_SUCCEED = 0,
  VM_MOUNT_UNREGISTERED_VM = 1,
  VM_MOUNT_REMOVED_DATASTORE = 2,
  VM_MOUNT_UNEXPORTED_DATASTORE = 3,
  VM_MOUNT_UNMOUNTED_FILESYSTEM = 4
};

// Controller kinds; VM_CTRL_UNKNOW and values outside the enumeration are none.
inline bool is_SCSI(CONTROLLER_TYPE type) { return type >= VM_CTRL_LSI && type <= VM_CTRL_P_SCSI; }
inline bool is_SATA(CONTROLLER_TYPE type) { return type == VM_CTRL_SATA || type == VM_CTRL_AHCI_SATA; }
inline bool is_NVME(CONTROLLER_TYPE type) { return type == VM_CTRL_NVME; }
inline bool is_IDE(CONTROLLER_TYPE type) { return type == VM_CTRL_IDE; }

// Text tables, each ended by a row with a null key.
extern const Key2_Value_T<VM_STATE_TYPE> state_type_table[];
extern const Key2_Value_T<VM_CONNECTION_STATE_TYPE> connection_type_table[];
extern const Key2_Value_T<HOST_STATE_TYPE> host_state_type_table[];
extern const Key2_Value_T<VMware_View> view_type_table[];
extern const Key2_Value_T<DISK_DELTA_FLAG> disk_provisioning_type_table[];
extern const Key2_Value_T<DISK_MODE> disk_mode_type_table[];

// Value to text: null when the value has no text.
const char *vm_state_type_to_name(int type);
const char *vm_connection_type_to_name(int type);
const char *host_state_type_to_name(int type);
const char *disk_provisioning_type_to_name(int type);
const char *disk_mode_to_name(int type);

// Text to value, exact and case-sensitive; an unknown or null text gives the
// family's UNKNOWN value.
VM_CONNECTION_STATE_TYPE vm_connection_name_to_type(const char *name);
VMware_View view_name_to_type(const char *name);

// Versions. Every translation unit holds its own copies of these.
static const VM_Version VDDK_60(6, 0);
static const VM_Version VDDK_65(6, 5);
static const VM_Version VDDK_67(6, 7);
static const VM_Version VDDK_70(7, 0);
static const VM_Version VDDK_80(8, 0);
static const VM_Version VC_70(7, 0);
static const VM_Version VC_65(6, 5);
// No VDDK is used at all.
static const VM_Version VDDK_FREE(0, 0);
// The first vCenter 7.0 build whose tagging interface is the newer "/api" one.
static const unsigned int VC70_U2_BUILD = 17694817;

// One vCenter Server or ESXi endpoint and the credentials used on it. The
// password is held deciphered, in memory only: never write it to a log.
struct VMware_Login
{
  VMware_Login() = default;
  // A null text is taken as empty.
  VMware_Login(const char *host, uint16_t port, const char *username, const char *password,
               bool ssl, unsigned int retry_timeout);

  std::string host;        // an IPv6 literal may be in brackets
  uint16_t port = 0;
  std::string username;
  std::string password;
  bool ssl = false;        // false: plain HTTP
  // Total seconds the retry waits of one vSphere Web Services call may take.
  unsigned int retry_timeout = 6;

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

// The summary of one virtual machine.
struct VM_Info
{
  unsigned int cpu_num = 0;
  unsigned int memory_size = 0;            // MB
  unsigned int cpu_cores_per_socket = 0;
  std::string vm_uuid;                     // BIOS UUID
  std::string instance_uuid;               // vCenter instance UUID
  std::string vm_moid;
  std::string guestos_id;
  std::string firmware;
  std::string version;                     // virtual hardware version
  std::string datastore;                   // holds the configuration file
  std::string host_name;
  std::string host_moid;
  std::string host_uuid;
  std::string resource_pool_name;
  std::string resource_pool_moid;
  std::string folder_moid;
  std::string vm_name;
  VM_STATE_TYPE power_state = VM_STATE_UNKNOWN;
  VM_Version host_version;
};

// One virtual disk of a machine, with what a backup learns about it.
struct VM_Disk_Info
{
  // One stored part of a disk.
  struct Partition
  {
    unsigned int id = 0;
    uint64_t storage_size = 0;
    std::string remote_path;
  };

  int disk_key = 0;
  int disk_ctrl_key = 0;
  int disk_unit_number = 0;
  uint8_t disk_delta_flag = 0;             // a DISK_DELTA_FLAG
  uint64_t disk_size = 0;                  // capacity in bytes
  uint64_t disk_set_size = 0;              // bytes selected in this run
  uint64_t disk_storage_size = 0;          // bytes written to storage
  DISK_MODE mode = DISK_MODE_UNKNOWN;
  RDM_DISK_COMPATIBILITY rdm = RDM_UNKNOWN;
  std::string change_id;
  std::string disk_name;                   // "[datastore] directory/file.vmdk"
  std::string remote_path;
  std::string base_disk_name;              // base of the snapshot chain
  std::string vmdk_tools_install_type;     // ddb.toolsInstallType
  std::string vmdk_tools_version;          // ddb.toolsVersion
  std::string disk_uuid;
  std::string lun_uuid;                    // mapped LUN of a raw device mapping
  std::string datastore_moid;
  Blocks cbt_info;                         // byte ranges to copy or restore
  std::vector<Partition> partitions;

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

struct VM_CDROM
{
  CDROM_TYPE type = VM_CDROM_UNKNOW;
  int unit_num = 0;
  int ctrl_key = 0;
  std::string iso_file;                    // ISO backing only
  std::string iso_ds_moid;                 // ISO backing only

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

struct VM_Network
{
  NETWORK_TYPE type = VM_NIC_UNKNOW;
  NETWORK_BACKING_TYPE backing_type = VM_NIC_BACKING_UNKNOW;
  std::string mac_type;
  std::string mac;
  int key = 0;
  int ctrl_key = 0;
  int slot_num = 0;
  int unit_num = 0;
  std::string name;                        // network or port-group name
  std::string switch_uuid;
  std::string port_group_key;
  std::string port_key;

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

// The place of one device.
struct VM_Device
{
  int controller_key = 0;
  int unit_number = 0;
};

// One storage controller.
struct VM_Controller
{
  int key = 0;
  int bus_num = 0;
  CONTROLLER_TYPE type = VM_CTRL_UNKNOW;

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

// The outcome of one machine in a backup, restore or mount run.
struct VM_History
{
  std::string host;
  std::string name;
  std::string uuid;                        // the key under which the job keeps it
  std::string transport_modes;
  uint64_t size = 0;
  uint64_t set_size = 0;
  uint64_t storaged_size = 0;
  bool succeed = false;
  bool retry = false;
  time_t start_time = 0;
  time_t end_time = 0;
};

// Capacity and load of an ESXi host; the usage fields are -1 when vSphere
// reports no statistics.
struct Host_Hardware
{
  uint64_t memory_size = 0;                // bytes
  uint64_t hz_per_core = 0;
  int cpu_cores = 0;
  int cpu_packages = 0;
  int cpu_threads = 0;
  int cpu_usage = 0;                       // MHz in use
  int memory_usage = 0;                    // MB in use

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

struct Cluster_Hardware
{
  unsigned int cpu_capacity_mhz = 0;
  unsigned int cpu_used_mhz = 0;
  unsigned int mem_capacity_mb = 0;
  unsigned int mem_used_mb = 0;

  // The JSON form (see defs_json.cpp). load fails, changing nothing, on a
  // value that is not an object or on a key of the wrong kind or range; a
  // missing key keeps its field.
  json_spirit::Object dump() const;
  bool load(const json_spirit::Value &json);
};

// The value of one custom attribute of a machine.
struct Custom_Field
{
  Custom_Field() = default;
  Custom_Field(int field_id, std::string field_value) : id(field_id), value(std::move(field_value)) {}

  int id = 0;                              // the custom field's key
  std::string value;
};

// One file listed inside a guest operating system.
struct Guest_File
{
  std::string path;
  uint64_t size = 0;
  std::string type;
  std::string os_type;                     // "posix" or "windows"
  time_t atime = 0;
  time_t mtime = 0;
  std::string symlink_target;
  int group_id = 0;                        // POSIX
  int owner_id = 0;                        // POSIX
  int64_t perms = 0;                       // POSIX
  time_t create_time = 0;                  // Windows
  bool hidden = false;                     // Windows
  bool readonly = false;                   // Windows
};

// An NFS datastore to add to an ESXi host.
struct NAS_Datastore
{
  std::string host;
  std::string mountpoint;
  std::string datastore_name;
  bool nfsv3 = true;                       // false: NFS 4.1
  bool readonly = false;
};

// vSphere tagging (the Automation tagging service). Listing gives ids only;
// the detail reads fill the other fields.
struct Category
{
  std::string cardinality;                 // "SINGLE" or "MULTIPLE"
  std::string description;
  std::string id;
  std::string name;
};

struct Tag
{
  std::string category_id;
  std::string description;
  std::string id;
  std::string name;
};

// One tagged object.
struct Tag_Association
{
  std::string id;                          // managed object id, as "vm-42"
  std::string type;                        // vSphere type, as "VirtualMachine"
};

#endif
