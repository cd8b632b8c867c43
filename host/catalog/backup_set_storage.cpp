/*
 * Converts a set's storage entry to JSON and back. load checks the kind of each member before
 * taking it, and accepts what dump writes, including an entry without "state".
 */
#include "catalog/backup_set_storage.h"

json_spirit::Value Backup_Set_Storage::dump() const
{
  json_spirit::Object out;
  out["pool_uuid"] = json_spirit::Value(pool_uuid);
  out["storage_size"] = json_spirit::Value(static_cast<unsigned long long>(storage_size));
  out["extended_attrs"] = json_spirit::Value(extended_attrs);
  if (!state.empty())
  {
    json_spirit::Array states;
    for (const std::string &s : state)
      states.push_back(json_spirit::Value(s));
    out["state"] = json_spirit::Value(states);
  }
  return json_spirit::Value(out);
}

bool Backup_Set_Storage::load(const json_spirit::Value &value)
{
  if (value.type() != json_spirit::obj_type)
    return false;
  const json_spirit::Object &obj = value.get_obj();
  const std::string *pool = json_spirit::object_get_str(obj, "pool_uuid");
  if (pool == nullptr)
    return false;
  // Filled aside and assigned at the end, so a refused value leaves this object unchanged, while
  // members missing from an accepted one fall back to their defaults, such as size 0.
  Backup_Set_Storage read;
  read.pool_uuid = *pool;
  const json_spirit::Value *size = json_spirit::object_get_value(obj, "storage_size");
  if (size != nullptr)
  {
    // A size beyond the signed 64-bit range passes through is_uint64; only otherwise is the sign
    // looked at, so -1 is refused instead of becoming a huge size.
    if (size->type() != json_spirit::int_type || (!size->is_uint64() && size->get_int64() < 0))
      return false;
    read.storage_size = size->get_uint64();
  }
  const json_spirit::Value *attrs = json_spirit::object_get_value(obj, "extended_attrs");
  if (attrs != nullptr)
  {
    if (attrs->type() != json_spirit::obj_type)
      return false;
    read.extended_attrs = attrs->get_obj();
  }
  const json_spirit::Value *state = json_spirit::object_get_value(obj, "state");
  if (state != nullptr)
  {
    if (state->type() != json_spirit::array_type)
      return false;
    for (const json_spirit::Value &s : state->get_array())
    {
      if (s.type() != json_spirit::str_type)
        return false;
      read.state.push_back(s.get_str());
    }
  }
  *this = read;
  return true;
}
