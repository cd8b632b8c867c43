/*
 * Builds the JSON object that Catalog_Operator::commit posts for a set. dump calls the dump_i hook
 * on the still empty object, writes the set's own members over it, then adds the dumps of its
 * pieces and storages as two arrays.
 */
#include "catalog/backup_set.h"

using json_spirit::Value;

json_spirit::Object Backup_Set::dump() const
{
  json_spirit::Object out;
  // The module's members first, so the set's own win where names meet.
  dump_i(out);
  out["module"] = Value(module);
  out["uuid"] = Value(uuid);
  out["user_uuid"] = Value(user_uuid);
  out["definition_name"] = Value(definition_name);
  out["agent"] = Value(agent);
  out["host_uuid"] = Value(host_uuid);
  out["definition_uuid"] = Value(definition_uuid);
  out["resource_uuid"] = Value(resource_uuid);
  out["activity_uuid"] = Value(activity_uuid);
  out["create_time"] = Value(static_cast<long long>(create_time));
  out["instance_uuid"] = Value(instance_uuid);
  out["instance_name"] = Value(instance_name);
  out["parent_uuid"] = Value(parent_uuid);
  out["incarnation"] = Value(incarnation);
  out["backup_type"] = Value(backup_type);
  // The same value as backup_type under a second key, the one catalogue rows use.
  out["type"] = Value(backup_type);
  out["start_time"] = Value(static_cast<long long>(start_time));
  out["extended_attrs"] = Value(extended_attrs);
  // Both arrays are written even when empty, so a set without pieces gives [] rather than no key.
  json_spirit::Array piece_values;
  for (const Backup_Piece &piece : pieces)
    piece_values.push_back(piece.dump());
  out["pieces"] = Value(piece_values);
  json_spirit::Array storage_values;
  for (const Backup_Set_Storage &storage : storages)
    storage_values.push_back(storage.dump());
  out["storages"] = Value(storage_values);
  return out;
}

void Backup_Set::dump_i(json_spirit::Object &) const
{
}
