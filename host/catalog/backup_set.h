#ifndef HOST_CATALOG_BACKUP_SET_H
#define HOST_CATALOG_BACKUP_SET_H

#include "catalog/backup_piece.h"
#include "catalog/backup_set_storage.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// A backup set as the catalogue stores it: who made it (user, definition,
// job run), what it protects (resource, instance), where it stands in its
// chain (parent, incarnation, type), its extended attributes, its pieces
// and its storages. A module's set adds its own members (VMware_Backup_Set).
class Backup_Set
{
public:
  explicit Backup_Set(std::string module) : module(std::move(module)) {}
  virtual ~Backup_Set() = default;

  // The catalogue module whose views list the set.
  std::string module;
  std::string uuid;
  std::string user_uuid;
  std::string definition_name;
  std::string agent;
  std::string host_uuid;
  std::string definition_uuid;
  std::string resource_uuid;
  std::string activity_uuid;
  int64_t create_time = 0;
  std::string instance_uuid;
  std::string instance_name;
  std::string parent_uuid;
  std::string incarnation;
  // The set's type as the catalogue's readers name it ("type" in rows).
  std::string backup_type;
  int64_t start_time = 0;
  json_spirit::Object extended_attrs;
  std::vector<Backup_Piece> pieces;
  std::vector<Backup_Set_Storage> storages;

  void add_piece(Backup_Piece piece) { pieces.push_back(std::move(piece)); }
  void add_storage(Backup_Set_Storage storage) { storages.push_back(std::move(storage)); }

  // The set as it is committed: its members, "type", "pieces" and
  // "storages".
  json_spirit::Object dump() const;

protected:
  // A module's own members, added to the set's.
  virtual void dump_i(json_spirit::Object &out) const;
};

#endif
