#ifndef BACKUP_SET_COMMON_BACKUP_SET_STORAGE_SELECTOR_H
#define BACKUP_SET_COMMON_BACKUP_SET_STORAGE_SELECTOR_H

#include "catalog/backup_set_storage.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

// Picks the storage pool from which a backup set is used, out of the set's
// storages as a catalogue row lists them.
class Backup_Set_Storage_Selector
{
public:
  enum MODE
  {
    // The pool to read the set from: the first storage that is "online".
    M_SOURCE = 1
  };

  // mode: a MODE (callers also pass true, which is M_SOURCE). Storages that
  // are not objects with a "pool_uuid" are passed over; no choice leaves
  // pool_uuid() empty.
  Backup_Set_Storage_Selector(const json_spirit::Array &storages, int mode);
  Backup_Set_Storage_Selector(const std::vector<Backup_Set_Storage> &storages, int mode);

  const std::string &pool_uuid() const { return pool_uuid_; }

private:
  void select(const std::vector<Backup_Set_Storage> &storages, int mode);

  std::string pool_uuid_;
};

#endif
