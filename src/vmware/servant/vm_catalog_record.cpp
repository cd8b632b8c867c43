/*
 * Builds the JSON catalogue record of one backup and reads it back. On the building side the
 * chain, machine, piece, hardware and tag methods fill public fields, and dump() gathers them into
 * one object. The piece methods add to the byte totals as they append, so a disk or file must be
 * passed to them only once. On the reading side load() goes through Strict_Reader, whose
 * exceptions it turns into an error text. The has_ flags tie both sides together: dump() writes a
 * flagged list only when its flag is set, and load() derives the flag from the member's presence.
 */
#include "vmware/servant/vm_catalog_record.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/websvcs_utils.h"

#include "runtime/minor_resource_id.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>

#include <limits>
#include <stdexcept>

namespace
{
  // A path without a slash comes back whole and one that ends in a slash gives an empty string:
  // "set/disk0.img" gives "disk0.img", "set/" gives "".
  std::string last_component(const std::string &path)
  {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Needs an item type with a const dump(). Order is kept, and an empty list gives an empty array,
  // which the record distinguishes from a list that was not read.
  template <class T>
  json_spirit::Array dump_all(const std::vector<T> &items)
  {
    json_spirit::Array array;
    for (const T &item : items)
      array.push_back(item.dump());
    return array;
  }

  // The strict reading of one member of the job's record.
  class Strict_Reader
  {
  public:
    // Only a reference is kept, so the object must outlive the reader.
    explicit Strict_Reader(const json_spirit::Object &object) : object_(object) {}

    // The result refers into the object being read. Nothing is converted: a "cpu_num" of "4" is
    // refused as a string, and the text names the key, the type found and the type wanted.
    const json_spirit::Value &member(const char *key, json_spirit::Value_type type) const
    {
      json_spirit::Object::const_iterator it = object_.find(key);
      if (it == object_.end())
        throw std::runtime_error(std::string("\"") + key + "\" is missing");
      if (it->second.type() != type)
        throw std::runtime_error(std::string("\"") + key + "\" holds " +
                                 json_spirit::value_type_name(it->second.type()) + ", not " +
                                 json_spirit::value_type_name(type));
      return it->second;
    }

    void text(const char *key, std::string &out) const { out = member(key, json_spirit::str_type).get_str(); }
    void flag(const char *key, bool &out) const { out = member(key, json_spirit::bool_type).get_bool(); }

    void signed_number(const char *key, int64_t &out) const
    {
      const json_spirit::Value &value = member(key, json_spirit::int_type);
      // int_type covers both signed and unsigned 64-bit values. 9223372036854775807 still fits;
      // 9223372036854775808 is held as unsigned and would not survive get_int64(), so it is
      // refused before that call.
      if (value.is_uint64() && value.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::runtime_error(std::string("\"") + key + "\" is out of range");
      out = value.get_int64();
    }

    void unsigned_number(const char *key, uint64_t &out) const
    {
      const json_spirit::Value &value = member(key, json_spirit::int_type);
      // Only a value held as signed can be negative, so the sign is tested on those alone. Without
      // the test, -1 would be taken as 18446744073709551615.
      if (!value.is_uint64() && value.get_int64() < 0)
        throw std::runtime_error(std::string("\"") + key + "\" is negative");
      out = value.get_uint64();
    }

    // Absent means empty; present it must be an array.
    bool optional_array(const char *key, json_spirit::Array &out) const
    {
      // The result tells an absent list from an empty one: without the key, out is emptied of any
      // earlier content and false returned, while [] gives an empty array and true. A member of
      // another type, null included, throws in member().
      if (object_.find(key) == object_.end())
      {
        out.clear();
        return false;
      }
      out = member(key, json_spirit::array_type).get_array();
      return true;
    }

  private:
    const json_spirit::Object &object_;
  };
}

namespace
{
  // Throws at the first member that does not fit. The texts need not say which piece is meant,
  // because load() puts the element's index in front.
  VM_Catalog_Record::Piece load_piece(const json_spirit::Value &element)
  {
    if (element.type() != json_spirit::obj_type)
      throw std::runtime_error("not an object");
    Strict_Reader p(element.get_obj());
    VM_Catalog_Record::Piece piece;
    p.text("path", piece.path);
    p.unsigned_number("size", piece.size);
    // The attributes may be left out, and the piece then keeps its empty object; when present they
    // must be an object.
    if (element.get_obj().count("extended_attrs") != 0)
      piece.extended_attrs = p.member("extended_attrs", json_spirit::obj_type).get_obj();
    return piece;
  }
}

// These numbers and flags have no initial value in the class, so a new one must be added here too
// or dump() would read an indeterminate value. Strings and arrays start empty by themselves.
VM_Catalog_Record::VM_Catalog_Record()
  : start_time(0),
    memory_size(0),
    cpu_num(0),
    cpu_cores_per_socket(0),
    is_template(false),
    act_size(0),
    act_set_size(0),
    act_set_storage_size(0),
    has_controllers(false),
    has_network_adapters(false),
    has_cd_roms(false),
    has_custom_fields(false)
{
}

// uuid must be set before the call, since the set becomes its own parent by copying it. The minor
// resource id comes first, so that a failure returns with incarnation and parent_uuid untouched.
bool VM_Catalog_Record::start_chain(const std::string &resource_uuid, const std::string &instance_uuid)
{
  if (!compute_minor_resource_id(resource_uuid, instance_uuid, minor_resource_id))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to compute minor resource id for VM %C.\n"), instance_uuid.c_str()));
    return false;
  }
  incarnation = uuid_string();
  parent_uuid = uuid;
  return true;
}

// The parent is the base's own uuid, not the base's parent: continuing a base with uuid B and
// parent A gives parent_uuid B. The incarnation is taken over unchanged, which keeps the sets of
// one chain together.
void VM_Catalog_Record::continue_chain(const json_spirit::Object &base)
{
  json_spirit::object_get(base, "incarnation", incarnation);
  json_spirit::object_get(base, "minor_resource_id", minor_resource_id);
  json_spirit::object_get(base, "uuid", parent_uuid);
  json_spirit::object_get(base, "merge_backup_id", merge_backup_id);
}

void VM_Catalog_Record::set_vm_info(const VM_Info &info)
{
  esxi_name = info.host_name;
  esxi_moid = info.host_moid;
  esxi_uuid = info.host_uuid;
  resource_pool_moid = info.resource_pool_moid;
  resource_pool_name = info.resource_pool_name;
  vm_name = info.vm_name;
  firmware = info.firmware;
  guestos_id = info.guestos_id;
  version = info.version;
  memory_size = info.memory_size;
  cpu_num = info.cpu_num;
  cpu_cores_per_socket = info.cpu_cores_per_socket;
  folder_moid = info.folder_moid;
  datastore = info.datastore;
  // Being a template is derived from the power state; every other state gives false.
  is_template = info.power_state == VM_STATE_TEMPLATE;
}

// Totals grow once per disk, pieces once per part: a disk with disk_size 100 and parts stored in
// 30 and 20 bytes adds 100 to act_size and yields pieces of 30 and 20. A disk without parts still
// counts in the totals.
void VM_Catalog_Record::add_disk_pieces(const std::vector<VM_Disk_Info> &disks, bool merge)
{
  for (const VM_Disk_Info &disk : disks)
  {
    act_size += static_cast<int64_t>(disk.disk_size);
    act_set_size += static_cast<int64_t>(disk.disk_set_size);
    // For a merge set the storage total is not touched here and keeps the value it had.
    if (!merge)
      act_set_storage_size += static_cast<int64_t>(disk.disk_storage_size);
    // Made once per disk and copied into each of its pieces.
    json_spirit::Object const attrs = disk.dump();
    for (const VM_Disk_Info::Partition &part : disk.partitions)
    {
      Piece piece;
      piece.path = merge ? last_component(part.remote_path) : part.remote_path;
      piece.size = part.storage_size;
      piece.extended_attrs = attrs;
      pieces.push_back(std::move(piece));
    }
  }
}

// Both act_size and act_set_size grow by source_size, while the storage total and the piece's size
// follow stored_size. Outside a merge, a source of 8000 bytes stored in 5000 adds 8000, 8000 and
// 5000, and the piece has size 5000.
void VM_Catalog_Record::add_config_file_piece(int id, const std::string &source_path, const std::string &type,
                                              uint64_t source_size, const std::string &stored_path,
                                              int64_t stored_size, bool merge)
{
  act_size += static_cast<int64_t>(source_size);
  act_set_size += static_cast<int64_t>(source_size);
  if (!merge && stored_size > 0)
    act_set_storage_size += stored_size;
  Piece piece;
  piece.path = merge ? last_component(stored_path) : stored_path;
  // A stored_size of zero or less is recorded as 0; a plain cast would turn -1 into
  // 18446744073709551615.
  piece.size = stored_size > 0 ? static_cast<uint64_t>(stored_size) : 0;
  piece.extended_attrs["id"] = id;
  piece.extended_attrs["name"] = source_path;
  piece.extended_attrs["type"] = type;
  piece.extended_attrs["source_size"] = static_cast<unsigned long long>(source_size);
  pieces.push_back(std::move(piece));
}

// The four lists are fetched independently, so a failure of one does not keep the next from being
// read. After a failure the array keeps its former content, but the cleared flag makes dump()
// leave it out.
void VM_Catalog_Record::read_hardware(WebService_Util &ws, const std::string &instance_uuid,
                                      const std::string &vm_moid)
{
  std::vector<VM_Controller> controller_list;
  has_controllers = ws.get_controllers(instance_uuid.c_str(), controller_list);
  if (has_controllers)
    controllers = dump_all(controller_list);
  else
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get controllers of VM %C\n"), instance_uuid.c_str()));

  std::vector<VM_Network> network_list;
  has_network_adapters = ws.get_network_adapters(instance_uuid.c_str(), network_list);
  if (has_network_adapters)
    network_adapters = dump_all(network_list);
  else
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get network adapters of VM %C\n"), instance_uuid.c_str()));

  std::vector<VM_CDROM> cdrom_list;
  has_cd_roms = ws.get_cdrom_info(instance_uuid.c_str(), cdrom_list);
  if (has_cd_roms)
    cd_roms = dump_all(cdrom_list);
  else
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get CD-ROMS of VM %C\n"), instance_uuid.c_str()));

  std::vector<Custom_Field> field_list;
  // Looked up by vm_moid, unlike the three lists above, which go by instance_uuid.
  has_custom_fields = ws.get_custom_field(vm_moid, field_list);
  if (has_custom_fields)
  {
    custom_fields.clear();
    for (const Custom_Field &field : field_list)
      custom_fields.push_back(json_spirit::Object{{"id", field.id}, {"value", field.value}});
  }
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get custom_fields of VM %C\n"), instance_uuid.c_str()));
}

bool VM_Catalog_Record::read_tags(WebService_Util &ws, const VMware_Login &login, const std::string &vm_moid)
{
  if (!ws.is_vcenter())
    return true;
  VM_Version vc_version;
  // The version is needed twice: it decides whether tags are asked for at all, and the client is
  // constructed with it.
  if (!ws.get_vsphere_version(vc_version))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vSphere version.\n")));
    return false;
  }
  if (vc_version < VC_65)
    return true;
  Automation_RESTful_Client client(login, vc_version);
  std::vector<Tag> attached;
  if (!client.connected() || !client.get_tags("VirtualMachine", vm_moid, attached))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup tags, get VM %C's tags error.\n"), vm_moid.c_str()));
    return false;
  }
  // Ids are appended without clearing the list, so this is to run once per record; a second run
  // would enter each tag twice.
  for (const Tag &tag : attached)
    tags.push_back(tag.id);
  return true;
}

// load() looks members up by these same names and requires nearly all of them, so a name changed
// or dropped here must be changed there as well.
json_spirit::Object VM_Catalog_Record::dump() const
{
  json_spirit::Object object;
  object["uuid"] = uuid;
  object["backup_type"] = backup_type;
  object["incarnation"] = incarnation;
  object["start_time"] = static_cast<long long>(start_time);
  object["minor_resource_id"] = minor_resource_id;
  object["parent_uuid"] = parent_uuid;
  object["esxi_name"] = esxi_name;
  object["esxi_moid"] = esxi_moid;
  object["esxi_uuid"] = esxi_uuid;
  object["resource_pool_moid"] = resource_pool_moid;
  object["resource_pool_name"] = resource_pool_name;
  object["vm_name"] = vm_name;
  object["firmware"] = firmware;
  object["guestos_id"] = guestos_id;
  object["version"] = version;
  object["memory_size"] = static_cast<unsigned long long>(memory_size);
  object["cpu_num"] = static_cast<unsigned long long>(cpu_num);
  object["cpu_cores_per_socket"] = static_cast<unsigned long long>(cpu_cores_per_socket);
  object["folder_moid"] = folder_moid;
  object["datastore"] = datastore;
  object["is_template"] = is_template;
  object["snapshot_id"] = snapshot_id;
  object["merge_backup_id"] = merge_backup_id;
  json_spirit::Array piece_array;
  for (const Piece &piece : pieces)
    piece_array.push_back(json_spirit::Object{{"path", piece.path},
                                              {"size", static_cast<unsigned long long>(piece.size)},
                                              {"extended_attrs", piece.extended_attrs}});
  object["pieces"] = std::move(piece_array);
  object["act_size"] = static_cast<long long>(act_size);
  object["act_set_size"] = static_cast<long long>(act_set_size);
  object["act_set_storage_size"] = static_cast<long long>(act_set_storage_size);
  // A list left out means it could not be read, an empty one that the machine has none. Writing
  // the array regardless of the flag would lose that difference.
  if (has_controllers)
    object["controllers"] = controllers;
  if (has_network_adapters)
    object["network_adapters"] = network_adapters;
  if (has_cd_roms)
    object["cd_roms"] = cd_roms;
  // Written even when empty, as tags have no flag: a machine without tags and one whose tags could
  // not be read give the same [].
  object["tags"] = tags;
  if (has_custom_fields)
    object["custom_fields"] = custom_fields;
  return object;
}

// Reading stops at the first member that fails, so error names one problem even if there are
// several; on success error is not touched.
bool VM_Catalog_Record::load(const json_spirit::Object &object, std::string &error)
{
  try
  {
    Strict_Reader r(object);
    r.text("uuid", uuid);
    r.text("incarnation", incarnation);
    r.text("version", version);
    r.text("parent_uuid", parent_uuid);
    r.text("vm_name", vm_name);
    r.text("minor_resource_id", minor_resource_id);
    r.text("backup_type", backup_type);
    r.text("esxi_name", esxi_name);
    r.text("esxi_moid", esxi_moid);
    r.text("esxi_uuid", esxi_uuid);
    r.text("resource_pool_moid", resource_pool_moid);
    r.text("resource_pool_name", resource_pool_name);
    r.text("firmware", firmware);
    r.text("guestos_id", guestos_id);
    r.text("datastore", datastore);
    r.text("folder_moid", folder_moid);
    r.text("snapshot_id", snapshot_id);
    r.text("merge_backup_id", merge_backup_id);
    r.signed_number("start_time", start_time);
    r.signed_number("act_size", act_size);
    r.signed_number("act_set_size", act_set_size);
    r.signed_number("act_set_storage_size", act_set_storage_size);
    r.unsigned_number("memory_size", memory_size);
    r.unsigned_number("cpu_num", cpu_num);
    r.unsigned_number("cpu_cores_per_socket", cpu_cores_per_socket);
    r.flag("is_template", is_template);
    has_controllers = r.optional_array("controllers", controllers);
    has_network_adapters = r.optional_array("network_adapters", network_adapters);
    has_cd_roms = r.optional_array("cd_roms", cd_roms);
    // The result is dropped because tags have no flag; an absent member simply leaves the list
    // empty.
    r.optional_array("tags", tags);
    has_custom_fields = r.optional_array("custom_fields", custom_fields);

    // Keeps a reused record from adding to its old pieces, and makes pieces.size() the index of
    // the element being read.
    pieces.clear();
    for (const json_spirit::Value &element : r.member("pieces", json_spirit::array_type).get_array())
    {
      try
      {
        pieces.push_back(load_piece(element));
      }
      catch (const std::exception &e)
      {
        // Only elements that loaded were appended, so the size is the zero-based index of the
        // failing one. If the third element lacks its size, the text reads: "pieces" element 2:
        // "size" is missing.
        throw std::runtime_error("\"pieces\" element " + std::to_string(pieces.size()) + ": " + e.what());
      }
    }
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  return true;
}
