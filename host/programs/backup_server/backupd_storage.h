#ifndef BACKUP_SERVER_BACKUPD_STORAGE_H
#define BACKUP_SERVER_BACKUPD_STORAGE_H

#include "backupd_access_keys.h"
#include "backupd_store.h"

#include <string>

namespace httplib
{
  class Server;
  struct Request;
  struct Response;
}

// The files of the storage pools, streamed both ways: the storage client's
// side of the server. A pool is a directory; "/q4/storage/<pool>/<path>"
// names a file in its data directory, or, when the first component names a
// filesystem of the pool, a file of that filesystem. Every request needs one
// of the server's access keys in X-Access-Key; paths stay inside the pool
// ("..", "." and symbolic links are refused).
//
//   GET    <file>                  the file (Range requests served)
//   GET    <file> with "Content-Type: image" or "X-Rollback-Vector"
//                                  a backup image of the file: of a stored
//                                  image or of a raw (merged) disk file,
//                                  holding only the vector's ranges if given
//   POST   <file>?op=read          the same, the vector in the body
//   GET    <file>?op=stat          {"size", "storage_size"}
//   GET    <pool>?op=ping          the pool answers
//   POST   <file>?op=open&mode=write|merge[&overwrite=0]
//                                  checks that a write may start
//   PUT    <file>[?overwrite=0]    stores the body; visible once complete
//   PUT    <file>?mode=merge       applies the body, a backup image, to the
//                                  file in place
//   POST   <file>?op=truncate&size=N
//   DELETE <file>
class Backupd_Storage
{
public:
  Backupd_Storage(Backupd_Store &store, Backupd_Access_Keys &access_keys, std::string pools_dir);

  // Registers the routes; before the server's buffered routes.
  void install(httplib::Server &server);

private:
  struct Target;

  bool authorised(const httplib::Request &request);
  bool resolve(const httplib::Request &request, httplib::Response &response, Target &target);

  void get(const httplib::Request &request, httplib::Response &response);
  void post(const httplib::Request &request, httplib::Response &response, const std::string &body);
  void put(const httplib::Request &request, httplib::Response &response, const void *content_reader);
  void remove(const httplib::Request &request, httplib::Response &response);

  Backupd_Store &store_;
  Backupd_Access_Keys &access_keys_;
  std::string pools_dir_;
};

#endif
