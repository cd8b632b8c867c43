#ifndef BACKUP_SERVER_BACKUPD_CDM_H
#define BACKUP_SERVER_BACKUPD_CDM_H

#include "backupd_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <functional>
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
// refused (409) until the first is removed. A shared snapshot's exportation
// names the filesystem made from the snapshot for it ("filesystem"); its
// removal gives that filesystem back to the pool. Records are kept in SQLite.
class Backupd_CDM
{
public:
  // Gives a shared snapshot's filesystem back (pool, filesystem, snapshot).
  typedef std::function<void(const std::string &, const std::string &, const std::string &)> Release_Copy;

  Backupd_CDM(Backupd_Store &store, Release_Copy release_copy);

  bool handle(const Http_Request &request, Http_Response &response);

private:
  bool ensure_tables();
  void create(const Http_Request &request, Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);
  void remove(const std::string &uuid, Http_Response &response);
  void notify(const std::string &uuid, const Http_Request &request, Http_Response &response);

  Backupd_Store &store_;
  Release_Copy release_copy_;
  std::mutex mutex_;
  bool tables_ = false;
};

#endif
