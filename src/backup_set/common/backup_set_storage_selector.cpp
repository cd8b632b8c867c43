/*
 * Reduces a list of storages to one pool uuid. Both constructors end in select(), the JSON one
 * after loading each array element into a Backup_Set_Storage and dropping those that fail to load,
 * so the choice is made by one rule.
 */
#include "backup_set/common/backup_set_storage_selector.h"

#include <ace/Log_Msg.h>

#include <algorithm>

namespace
{
  const char ONLINE[] = "online";
}

Backup_Set_Storage_Selector::Backup_Set_Storage_Selector(const json_spirit::Array &storages, int mode)
{
  std::vector<Backup_Set_Storage> read;
  for (const json_spirit::Value &value : storages)
  {
    Backup_Set_Storage storage;
    if (storage.load(value))
      read.push_back(storage);
    else
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipped a backup set storage that names no pool\n")));
  }
  select(read, mode);
}

Backup_Set_Storage_Selector::Backup_Set_Storage_Selector(const std::vector<Backup_Set_Storage> &storages, int mode)
{
  select(storages, mode);
}

void Backup_Set_Storage_Selector::select(const std::vector<Backup_Set_Storage> &storages, int mode)
{
  if (mode != M_SOURCE)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown backup set storage selection mode %d\n"), mode));
    return;
  }
  // List order decides: if the second and third storages are both online, the second one's pool is
  // taken.
  for (const Backup_Set_Storage &storage : storages)
    if (!storage.pool_uuid.empty() && std::find(storage.state.begin(), storage.state.end(), ONLINE) != storage.state.end())
    {
      pool_uuid_ = storage.pool_uuid;
      return;
    }
}
