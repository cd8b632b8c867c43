/*
 * Writes one stored piece as a JSON object, with its attributes as a nested object.
 */
#include "catalog/backup_piece.h"

json_spirit::Value Backup_Piece::dump() const
{
  json_spirit::Object out;
  out["path"] = json_spirit::Value(path);
  out["size"] = json_spirit::Value(static_cast<unsigned long long>(size));
  out["extended_attrs"] = json_spirit::Value(extended_attrs);
  return json_spirit::Value(out);
}
