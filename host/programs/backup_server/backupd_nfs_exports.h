#ifndef BACKUP_SERVER_BACKUPD_NFS_EXPORTS_H
#define BACKUP_SERVER_BACKUPD_NFS_EXPORTS_H

#include "backupd_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <sys/types.h>

#include <condition_variable>
#include <ios>
#include <mutex>
#include <thread>
#include <string>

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
// record names: a record without clients is refused rather than opened to
// everyone. Records are kept in SQLite.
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

private:
  struct Export;

  void create(const Http_Request &request, Http_Response &response);
  void list(const Http_Request &request, Http_Response &response);
  void remove(const std::string &uuid, Http_Response &response);
  void server_info(Http_Response &response);

  bool read_record(const json_spirit::Object &body, Export &out, std::string &error) const;
  bool load_exports(std::vector<Export> &exports);
  // Writes every stored export into the configuration and has ganesha serve
  // it: started when it does not run, reloaded otherwise.
  bool apply(std::string &error);
  bool write_configuration(const std::vector<Export> &exports, std::string &error);
  enum class Launch
  {
    SERVING,
    EXITED,
    HUNG,
    FAILED
  };
  bool start_ganesha(std::string &error);
  Launch launch_ganesha(std::string &error);
  static bool log_says_initialized(const std::string &log, std::streamoff log_start);
  void stop_ganesha();
  // ganesha is started by a thread of its own, which lives as long as it
  // runs: the kernel ends ganesha when the thread that started it ends, and
  // the server's request threads end with their connections.
  void end_keeper();
  bool ensure_tables();

  Backupd_Store &store_;
  std::string pools_dir_;
  std::string state_dir_;
  std::mutex mutex_;
  bool tables_ = false;
  pid_t pid_ = -1;
  std::thread keeper_;
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;
  int nfs_port_ = 0;
  int mount_port_ = 0;
  int nlm_port_ = 0;
};

#endif
