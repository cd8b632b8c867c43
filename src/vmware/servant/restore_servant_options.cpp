/*
 * Reads a restore request's options into a settings struct. load fetches its keys through member,
 * which gives null for an absent key and throws for a mistyped one, so a field changes only when
 * its key is present with the right type.
 */
#include "vmware/servant/restore_servant_options.h"

#include <stdexcept>

namespace
{
  // The pointer leads into object, so it holds only while object lives unchanged. A key present
  // with a JSON null is of the wrong type here, not absent, and throws.
  const json_spirit::Value *member(const json_spirit::Object &object, const char *key, json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      return nullptr;
    if (it->second.type() != type)
      throw std::runtime_error(std::string("value of \"") + key + "\" is of the wrong type");
    return &it->second;
  }

  void load_text(const json_spirit::Object &object, const char *key, std::string &field)
  {
    if (const json_spirit::Value *value = member(object, key, json_spirit::str_type))
      field = value->get_str();
  }

  void load_flag(const json_spirit::Object &object, const char *key, bool &field)
  {
    if (const json_spirit::Value *value = member(object, key, json_spirit::bool_type))
      field = value->get_bool();
  }
}

// Fields are taken in order, so a throw leaves the earlier ones already replaced: a mistyped
// start_vm is found after transport_mode and nbd_compression were stored.
void Restore_Servant_Options::load(const json_spirit::Object &options)
{
  if (const json_spirit::Value *value = member(options, "write_buffer_size", json_spirit::int_type))
  {
    // A size of zero or below would leave the data path without a buffer.
    if (value->get_int64() <= 0)
      throw std::runtime_error("value of \"write_buffer_size\" must be positive");
    // Nor may it ask for a mapping beyond reason.
    if (value->get_int64() > (256 << 20))
      throw std::runtime_error("value of \"write_buffer_size\" is above 268435456");
    // The checks leave 1 to 268435456, so the cast to unsigned keeps the value.
    write_buffer_size_ = static_cast<uint64_t>(value->get_int64());
  }
  load_text(options, "transport_mode", transport_mode_);
  load_text(options, "nbd_compression", nbd_compression_);
  load_flag(options, "start_vm", start_vm_);
  load_flag(options, "convert_template", convert_template_);
  load_flag(options, "restore_tags", restore_tags_);
  load_flag(options, "restore_dataset", restore_dataset_);
  load_flag(options, "restore_custom_fields", restore_custom_fields_);
}
