/*
 * Builds the source document member by member in json_obj, which generate then writes out whole.
 */
#include "vmware/job/backup_source.h"

#include "json_spirit/json_spirit_writer.h"

namespace
{
  json_spirit::Array &array_member(json_spirit::Object &object, const std::string &key)
  {
    // Indexing inserts a missing key with a null value, so a missing member and one of another
    // kind both end up as an empty array; whatever the member held before is lost.
    json_spirit::Value &value = object[key];
    if (value.type() != json_spirit::array_type)
      value = json_spirit::Array();
    return value.get_array();
  }
}

VMware_Backup_Source::VMware_Backup_Source() = default;

VMware_Backup_Source::~VMware_Backup_Source() = default;

void VMware_Backup_Source::add_property(const std::string &key, const std::string &value)
{
  json_obj[key] = value;
  if (key == "id")
    id(value);
  else if (key == "name")
    name(value);
}

void VMware_Backup_Source::add_entry(const std::string &key, const json_spirit::Object &entry)
{
  array_member(json_obj, key).push_back(entry);
}

json_spirit::Array &VMware_Backup_Source::entries()
{
  return array_member(json_obj, "entries");
}

yajl_gen_status VMware_Backup_Source::generate(yajl_gen_t *gen) const
{
  return yajl_gen_value(gen, json_obj);
}
