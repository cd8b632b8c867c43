// The JSON forms of the records that travel between processes: the login in
// the servant requests, the devices in the catalogue records, the hardware
// in the management answers. Numbers keep their width: narrow fields and
// enumerations are written as signed 32-bit, unsigned 32-bit fields stay
// unsigned, 64-bit sizes unsigned 64-bit.
//
// A load reads into a copy and takes it over only when every key could be
// read, so a record is never left half overwritten by a bad document.

#include "vmware/common/defs.h"

#include "json_spirit/assign.h"
#include "json_spirit/checked_extract.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <utility>

using json_spirit::Object;
using json_spirit::Object_Maker;
using json_spirit::Value;
using json_spirit::checked_extract;

namespace
{
  // Runs the reader on a copy of the record; the record takes the copy only
  // when the reader succeeded. A value that is not an object throws in
  // get_obj() like any other reading error.
  template <class Record, class Reader>
  bool load_record(Record &record, const Value &json, const char *name, Reader read)
  {
    try
    {
      Record staged(record);
      read(staged, json.get_obj());
      record = std::move(staged);
      return true;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load %C from JSON: %C\n"), name, e.what()));
      return false;
    }
  }

  int as_int(int number) { return number; }
}

Object VMware_Login::dump() const
{
  // The password travels deciphered inside servant requests: as a secure
  // string it is written to the peer but masked in every log line.
  return Object_Maker()("host", host)("port", as_int(port))("username", username)(
           "password", json_spirit::Secure_String(password))("ssl", ssl)
    .get_obj();
}

bool VMware_Login::load(const Value &json)
{
  return load_record(*this, json, "VMware_Login", [](VMware_Login &r, const Object &obj) {
    checked_extract(obj)("host", r.host)("port", r.port)("username", r.username)("password", r.password)(
      "ssl", r.ssl);
  });
}

Object Host_Hardware::dump() const
{
  return Object_Maker()("memory_size", memory_size)("hz_per_core", hz_per_core)("cpu_cores", cpu_cores)(
           "cpu_packages", cpu_packages)("cpu_threads", cpu_threads)("cpu_usage", cpu_usage)(
           "memory_usage", memory_usage)
    .get_obj();
}

bool Host_Hardware::load(const Value &json)
{
  return load_record(*this, json, "Host_Hardware", [](Host_Hardware &r, const Object &obj) {
    checked_extract(obj)("memory_size", r.memory_size)("hz_per_core", r.hz_per_core)("cpu_cores", r.cpu_cores)(
      "cpu_packages", r.cpu_packages)("cpu_threads", r.cpu_threads)("cpu_usage", r.cpu_usage)(
      "memory_usage", r.memory_usage);
  });
}

Object Cluster_Hardware::dump() const
{
  return Object_Maker()("cpu_capacity_mhz", cpu_capacity_mhz)("cpu_used_mhz", cpu_used_mhz)(
           "mem_capacity_mb", mem_capacity_mb)("mem_used_mb", mem_used_mb)
    .get_obj();
}

bool Cluster_Hardware::load(const Value &json)
{
  return load_record(*this, json, "Cluster_Hardware", [](Cluster_Hardware &r, const Object &obj) {
    checked_extract(obj)("cpu_capacity_mhz", r.cpu_capacity_mhz)("cpu_used_mhz", r.cpu_used_mhz)(
      "mem_capacity_mb", r.mem_capacity_mb)("mem_used_mb", r.mem_used_mb);
  });
}

// remote_path, cbt_info and partitions have no key: callers carry them in
// their own objects where they need them.
Object VM_Disk_Info::dump() const
{
  return Object_Maker()("disk_key", disk_key)("disk_ctrl_key", disk_ctrl_key)("disk_unit_number", disk_unit_number)(
           "disk_delta_flag", as_int(disk_delta_flag))("disk_size", disk_size)("disk_set_size", disk_set_size)(
           "change_id", change_id)("disk_name", disk_name)("disk_uuid", disk_uuid)("mode", as_int(mode))(
           "rdm", as_int(rdm))("lun_uuid", lun_uuid)("datastore_moid", datastore_moid)(
           "disk_storage_size", disk_storage_size)("base_disk_name", base_disk_name)(
           "vmdk_tools_install_type", vmdk_tools_install_type)("vmdk_tools_version", vmdk_tools_version)
    .get_obj();
}

bool VM_Disk_Info::load(const Value &json)
{
  return load_record(*this, json, "VM_Disk_Info", [](VM_Disk_Info &r, const Object &obj) {
    checked_extract(obj)("disk_key", r.disk_key)("disk_ctrl_key", r.disk_ctrl_key)(
      "disk_unit_number", r.disk_unit_number)("disk_delta_flag", r.disk_delta_flag)("disk_size", r.disk_size)(
      "disk_set_size", r.disk_set_size)("change_id", r.change_id)("disk_name", r.disk_name)(
      "disk_uuid", r.disk_uuid)("mode", r.mode)("rdm", r.rdm)("lun_uuid", r.lun_uuid)(
      "datastore_moid", r.datastore_moid)("disk_storage_size", r.disk_storage_size)(
      "base_disk_name", r.base_disk_name)("vmdk_tools_install_type", r.vmdk_tools_install_type)(
      "vmdk_tools_version", r.vmdk_tools_version);
  });
}

Object VM_CDROM::dump() const
{
  return Object_Maker()("type", as_int(type))("unit_num", unit_num)("ctrl_key", ctrl_key)("iso_file", iso_file)(
           "iso_ds_moid", iso_ds_moid)
    .get_obj();
}

bool VM_CDROM::load(const Value &json)
{
  return load_record(*this, json, "VM_CDROM", [](VM_CDROM &r, const Object &obj) {
    checked_extract(obj)("type", r.type)("unit_num", r.unit_num)("ctrl_key", r.ctrl_key)("iso_file", r.iso_file)(
      "iso_ds_moid", r.iso_ds_moid);
  });
}

Object VM_Network::dump() const
{
  return Object_Maker()("type", as_int(type))("backing_type", as_int(backing_type))("mac_type", mac_type)(
           "mac", mac)("key", key)("ctrl_key", ctrl_key)("slot_num", slot_num)("unit_num", unit_num)("name", name)(
           "switch_uuid", switch_uuid)("port_group_key", port_group_key)("port_key", port_key)
    .get_obj();
}

bool VM_Network::load(const Value &json)
{
  return load_record(*this, json, "VM_Network", [](VM_Network &r, const Object &obj) {
    checked_extract(obj)("type", r.type)("backing_type", r.backing_type)("mac_type", r.mac_type)("mac", r.mac)(
      "key", r.key)("ctrl_key", r.ctrl_key)("slot_num", r.slot_num)("unit_num", r.unit_num)("name", r.name)(
      "switch_uuid", r.switch_uuid)("port_group_key", r.port_group_key)("port_key", r.port_key);
  });
}

Object VM_Controller::dump() const
{
  return Object_Maker()("key", key)("bus_num", bus_num)("type", as_int(type)).get_obj();
}

bool VM_Controller::load(const Value &json)
{
  return load_record(*this, json, "VM_Controller", [](VM_Controller &r, const Object &obj) {
    checked_extract(obj)("key", r.key)("bus_num", r.bus_num)("type", r.type);
  });
}
