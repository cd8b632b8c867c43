#ifndef HOST_CATALOG_BACKUP_PIECE_H
#define HOST_CATALOG_BACKUP_PIECE_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// One stored file of a backup set: its name in the pool, its stored size
// and what the module keeps about it.
struct Backup_Piece
{
  std::string path;
  uint64_t size = 0;
  json_spirit::Object extended_attrs;

  Backup_Piece() = default;
  Backup_Piece(std::string path, uint64_t size, json_spirit::Object extended_attrs)
    : path(std::move(path)), size(size), extended_attrs(std::move(extended_attrs))
  {
  }

  // {"path", "size", "extended_attrs"}
  json_spirit::Value dump() const;
};

#endif
