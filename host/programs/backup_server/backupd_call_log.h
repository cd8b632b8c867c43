#ifndef BACKUP_SERVER_BACKUPD_CALL_LOG_H
#define BACKUP_SERVER_BACKUPD_CALL_LOG_H

#include "backupd_store.h"
#include "http_server.h"

#include <mutex>

// Every request the server's JSON routes answered (method, path, query, body
// and status), kept in SQLite so that tests can tell what a client did and
// in which order. Polls of the agents' channels are not recorded.
//   GET /q4/test/calls[?prefix=/path&after=seq]   {"total", "rows": [{"seq", "method",
//                                                 "path", "query", "body", "status"}]}
class Backupd_Call_Log
{
public:
  explicit Backupd_Call_Log(Backupd_Store &store);

  void record(const Http_Request &request, const Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);

private:
  bool ensure_tables();

  Backupd_Store &store_;
  std::mutex mutex_;
  bool tables_ = false;
};

#endif
