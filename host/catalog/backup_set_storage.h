#ifndef HOST_CATALOG_BACKUP_SET_STORAGE_H
#define HOST_CATALOG_BACKUP_SET_STORAGE_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// Where a backup set is stored: its pool, the bytes it takes there, what
// the module keeps about it, and the storage's state, as the catalogue
// rows carry it: "online" while the set can be read from the pool.
struct Backup_Set_Storage
{
  std::string pool_uuid;
  uint64_t storage_size = 0;
  json_spirit::Object extended_attrs;
  std::vector<std::string> state;

  // {"pool_uuid", "storage_size", "extended_attrs"} and "state" when it is
  // not empty (the catalogue then makes the storage "online").
  json_spirit::Value dump() const;
  // From a catalogue row's storage; false when "pool_uuid" is missing or a
  // member is of another kind.
  bool load(const json_spirit::Value &value);
};

#endif
