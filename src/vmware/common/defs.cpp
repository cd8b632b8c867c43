/*
 * Holds the text tables for states, views and disk settings, and the small functions that
 * translate through them in either direction. Each lookup takes a row from get_key_value_entry and
 * reads its key or value at once, without a test. That works because every table closes with an
 * end row, which supplies the answer when nothing matches: a null key for a value, the fallback
 * value for a text. A new row therefore belongs above the end row.
 */
#include "vmware/common/defs.h"

// Rows are searched in order; keep "unknown" where it is, behind the states
// vSphere actually reports.
const Key2_Value_T<VM_STATE_TYPE> state_type_table[] = {
  ZOLM_KEY_VALUE("abnormal", VM_STATE_ABNORMAL),
  ZOLM_KEY_VALUE("poweron", VM_STATE_POWERON),
  ZOLM_KEY_VALUE("poweroff", VM_STATE_POWEROFF),
  ZOLM_KEY_VALUE("suspended", VM_STATE_SUSPENDED),
  ZOLM_KEY_VALUE("unknown", VM_STATE_UNKNOWN),
  ZOLM_KEY_VALUE("template", VM_STATE_TEMPLATE),
  { nullptr, 0, VM_STATE_UNKNOWN }
};

// VM_CONN_STATE_UNKNOWN has no text: an unknown text falls onto the end row.
const Key2_Value_T<VM_CONNECTION_STATE_TYPE> connection_type_table[] = {
  ZOLM_KEY_VALUE("connected", VM_CONN_STATE_CONNECTED),
  ZOLM_KEY_VALUE("disconnected", VM_CONN_STATE_DISCONNECTED),
  ZOLM_KEY_VALUE("inaccessible", VM_CONN_STATE_INACCESSIBLE),
  ZOLM_KEY_VALUE("invalid", VM_CONN_STATE_INVALID),
  ZOLM_KEY_VALUE("orphaned", VM_CONN_STATE_ORPHANED),
  { nullptr, 0, VM_CONN_STATE_UNKNOWN }
};

// HOST_STATE_UNKNOWN has a row of its own, so it translates to "unknown"; a number outside the
// enumeration, such as 9, reaches the end row and gives null.
const Key2_Value_T<HOST_STATE_TYPE> host_state_type_table[] = {
  ZOLM_KEY_VALUE("connected", HOST_STATE_CONNECTED),
  ZOLM_KEY_VALUE("unresponsive", HOST_STATE_UNRESPONSIVE),
  ZOLM_KEY_VALUE("disconnected", HOST_STATE_DISCONNECTED),
  ZOLM_KEY_VALUE("unknown", HOST_STATE_UNKNOWN),
  { nullptr, 0, HOST_STATE_UNKNOWN }
};

// VIEW_UNKNOWN has no text: an unknown text falls onto the end row.
const Key2_Value_T<VMware_View> view_type_table[] = {
  ZOLM_KEY_VALUE("hosts", VIEW_HOSTS),
  ZOLM_KEY_VALUE("vms", VIEW_VMS),
  ZOLM_KEY_VALUE("storages", VIEW_STORAGES),
  ZOLM_KEY_VALUE("tags", VIEW_TAGS),
  { nullptr, 0, VIEW_UNKNOWN }
};

// The enumeration has no unknown member, so the end row carries a cast 0. A VM_Disk_Info whose
// disk_delta_flag is still its default 0 thus has no provisioning text.
const Key2_Value_T<DISK_DELTA_FLAG> disk_provisioning_type_table[] = {
  ZOLM_KEY_VALUE("thin provision", DISK_THIN_PROVISION),
  ZOLM_KEY_VALUE("zeroed thick", DISK_ZEROED_THICK),
  ZOLM_KEY_VALUE("eager zeroed thick", DISK_EAGER_ZEROED_THICK),
  { nullptr, 0, static_cast<DISK_DELTA_FLAG>(0) }
};

// DISK_MODE_UNKNOWN appears in the end row alone, so disk_mode_to_name(0) is null, and a caller
// has to test for that before printing it.
const Key2_Value_T<DISK_MODE> disk_mode_type_table[] = {
  ZOLM_KEY_VALUE("persistent", DISK_MODE_PERSIS),
  ZOLM_KEY_VALUE("independent persistent", DISK_MODE_INDEP_PERSIS),
  ZOLM_KEY_VALUE("independent nonpersistent", DISK_MODE_INDEP_NON_PERSIS),
  ZOLM_KEY_VALUE("nonpersistent", DISK_MODE_NON_PERSIS),
  ZOLM_KEY_VALUE("undoable", DISK_MODE_UNDOABLE),
  ZOLM_KEY_VALUE("append", DISK_MODE_APPEND),
  { nullptr, 0, DISK_MODE_UNKNOWN }
};


const char *vm_state_type_to_name(int type)
{
  return get_key_value_entry(state_type_table, type)->key;
}

const char *vm_connection_type_to_name(int type)
{
  return get_key_value_entry(connection_type_table, type)->key;
}

VM_CONNECTION_STATE_TYPE vm_connection_name_to_type(const char *name)
{
  return get_key_value_entry(connection_type_table, name)->value;
}

const char *host_state_type_to_name(int type)
{
  return get_key_value_entry(host_state_type_table, type)->key;
}

VMware_View view_name_to_type(const char *name)
{
  return get_key_value_entry(view_type_table, name)->value;
}

const char *disk_provisioning_type_to_name(int type)
{
  return get_key_value_entry(disk_provisioning_type_table, type)->key;
}

const char *disk_mode_to_name(int type)
{
  return get_key_value_entry(disk_mode_type_table, type)->key;
}

// The null tests come first because building a std::string from a null pointer is undefined. The
// retry_timeout default of 6 applies to the default constructor; here the caller's number is taken
// as it is, 0 included.
VMware_Login::VMware_Login(const char *host_name, uint16_t port_number, const char *user,
                           const char *secret, bool use_ssl, unsigned int retry_seconds)
  : host(host_name ? host_name : ""),
    port(port_number),
    username(user ? user : ""),
    password(secret ? secret : ""),
    ssl(use_ssl),
    retry_timeout(retry_seconds)
{
}
