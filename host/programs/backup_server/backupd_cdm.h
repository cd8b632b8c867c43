#ifndef BACKUP_SERVER_BACKUPD_CDM_H
#define BACKUP_SERVER_BACKUPD_CDM_H

#include "backupd_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <mutex>
#include <string>

// The copy-data-management service: exportations of copies (a stored copy
// record, or a backup snapshot shared as a copy), with the notifications the
// mounting side sends about them.
//
//   POST   /q4/r/v2/cdm/exportations                 {"copy_uuid"} or, to share a
//          snapshot, {"pool_uuid", "snapshot_uuid", ...}; {"uuid"} back
//   GET    /q4/r/v2/cdm/exportations[?uuid=u]        {"total", "rows"}
//   DELETE /q4/r/v2/cdm/exportations/<uuid>          removes it (404 when unknown)
//   POST   /q4/r/v2/cdm/exportations/<uuid>/notify   {"event": "state" (with
//          "operation", "state"), "mounted" (with "host_uuid"), "unmounted",
//          "instance_mounted" / "instance_unmounted" (with "instance_uuid")}
//
// A copy is exported once at a time: a second exportation of the same copy is
// refused (409) until the first is removed. Records are kept in SQLite.
class Backupd_CDM
{
public:
  explicit Backupd_CDM(Backupd_Store &store);

  bool handle(const Http_Request &request, Http_Response &response);

private:
  bool ensure_tables();
  void create(const Http_Request &request, Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);
  void remove(const std::string &uuid, Http_Response &response);
  void notify(const std::string &uuid, const Http_Request &request, Http_Response &response);

  Backupd_Store &store_;
  std::mutex mutex_;
  bool tables_ = false;
};

#endif
