#ifndef BACKUP_SERVER_BACKUPD_NFS_EXPORTS_H
#define BACKUP_SERVER_BACKUPD_NFS_EXPORTS_H

#include "backupd_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <ios>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

// The storage server's NFS export service. Each export record becomes an
// EXPORT block of an nfs-ganesha server that this service runs itself (a
// child process on free loopback ports, started with the first export): a
// new or withdrawn record rewrites the configuration and makes ganesha read
// it again (SIGHUP), so exports in use keep serving.
//
//   POST   /q4/r/v2/nfs/exports          a record {"type", "path", "pool_uuid",
//                                        "pseudo", "fsal", "squash", "nfsv3",
//                                        "readonly", "clients"}; {"uuid"} back
//   GET    /q4/r/v2/nfs/exports[?uuid=u] {"total", "rows"}
//   DELETE /q4/r/v2/nfs/exports/<uuid>   withdraws it (404 when unknown)
//   GET    /q4/r/v2/nfs/server           {"host", "nfs_port", "mount_port", "running"}
//
// Only directories of the pools are exported, and only to the clients the
// record names, each a single host (an address, or a name that resolves to
// host addresses): a record without clients, or with a wildcard, a network
// or the unspecified address, is refused rather than opened to everyone. An
// export is answered 201 only once ganesha serves it. Records are kept in
// SQLite; one that no longer describes a directory of the pools is withdrawn.
class Backupd_NFS_Exports
{
public:
  // state_dir: ganesha's configuration, log and recovery records.
  Backupd_NFS_Exports(Backupd_Store &store, std::string pools_dir, std::string state_dir);
  ~Backupd_NFS_Exports();
  Backupd_NFS_Exports(const Backupd_NFS_Exports &) = delete;
  Backupd_NFS_Exports &operator=(const Backupd_NFS_Exports &) = delete;

  // True when the path is the service's; the request is then answered.
  bool handle(const Http_Request &request, Http_Response &response);

  // Runs act, under the lock that every export change takes, only when no
  // export lies in dir or below it; exported tells which. So a directory
  // that act removes cannot be exported meanwhile. The result of act, or
  // false when exported or the records cannot be read.
  bool unless_exported(const std::string &dir, const std::function<bool()> &act, bool &exported);

private:
  struct Export;

  void create(const Http_Request &request, Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);
  void remove(const std::string &uuid, Http_Response &response);
  void server_info(Http_Response &response);

  // resolve_names: client names must resolve now (a new record).
  bool read_record(const json_spirit::Object &body, Export &out, std::string &error, bool resolve_names) const;
  // The stored exports; a record that no longer validates (its directory
  // went) is withdrawn from the store on the way, so that nothing claims an
  // export that is not served or hands a later directory of that name to
  // the record's clients. withdrew, when given, is set when one was.
  bool load_exports(std::vector<Export> &exports, bool *withdrew = nullptr);
  // Writes every stored export into the configuration and has ganesha serve
  // it: started when it does not run (or no longer runs), reloaded
  // otherwise. With added, also checks that ganesha serves that export.
  bool apply(std::string &error, const Export *added = nullptr);
  bool write_configuration(const std::vector<Export> &exports, std::string &error);
  bool start_ganesha(std::string &error);
  bool start_ganesha_once(std::string &error, bool &exited_early);
  bool reload_ganesha(std::string &error);
  void stop_ganesha();
  // Where ganesha's log ends now, and what it gained since.
  std::streamoff log_end() const;
  std::string log_since(std::streamoff offset) const;
  // ganesha is started and waited for by a thread of its own, which lives
  // as long as ganesha runs: the kernel ends ganesha when the thread that
  // started it ends, and the server's request threads end with their
  // connections. That thread alone reaps ganesha, and marks it gone under
  // keeper_mutex_ before it does, so a signal sent under that lock while
  // ganesha is not marked gone always reaches ganesha, never a process that
  // took its pid later.
  bool ganesha_running();
  bool signal_ganesha(int sig);
  // Forgets a ganesha that has ended: its thread is joined.
  void forget_ended_ganesha();
  bool ensure_tables();
  // A free export id for a new record, inside the caller's transaction.
  static bool next_export_id(sqlite3 *db, int &id);

  Backupd_Store &store_;
  std::string pools_dir_;
  std::string state_dir_;
  std::mutex mutex_;
  bool tables_ = false;
  std::thread keeper_;
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int nfs_port_ = 0;
  int mount_port_ = 0;
  int nlm_port_ = 0;
};

#endif
