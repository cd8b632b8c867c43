#ifndef BACKUP_SERVER_BACKUPD_CALL_LOG_H
#define BACKUP_SERVER_BACKUPD_CALL_LOG_H

#include "backupd_store.h"
#include "http_server.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The requests the server's JSON routes answered (method, path, query, body
// and status), kept in SQLite so that tests can tell what a client did and
// in which order. Only a server that takes canned answers (a test bed's)
// keeps them, and only the latest MAX_CALLS. Polls of the agents' channels
// are not recorded; members whose names tell of a secret (passwords, keys,
// tokens) are recorded as "(withheld)", and a body that is not JSON is not
// recorded at all.
//   GET /q4/test/calls[?prefix=/path&after=seq]   {"total", "rows": [{"seq", "method",
//                                                 "path", "query", "body", "status"}]}
class Backupd_Call_Log
{
public:
  static const int64_t MAX_CALLS = 10000;

  // Drops the calls an earlier run of the server recorded: older servers
  // kept them in any case, bodies with secrets among them.
  explicit Backupd_Call_Log(Backupd_Store &store);

  // Off until a test bed turns it on.
  void enable(bool on) { enabled_ = on; }
  void record(const Http_Request &request, const Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);

private:
  bool ensure_tables();

  Backupd_Store &store_;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  bool tables_ = false;
};

#endif
