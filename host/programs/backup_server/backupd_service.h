#ifndef BACKUP_SERVER_BACKUPD_SERVICE_H
#define BACKUP_SERVER_BACKUPD_SERVICE_H

#include "backupd_access_keys.h"
#include "backupd_call_log.h"
#include "backupd_catalog.h"
#include "backupd_cdm.h"
#include "backupd_channels.h"
#include "backupd_nfs_exports.h"
#include "backupd_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

// What the agents and servants reach on the backup server: the JSON-RPC
// methods at "/q4/rpc" ("vmware.query"), the resources at
// "/q4/r/v2/resources" and the pool filesystem service at
// "/q4/r/v2/pools/..." (pools, their snapshots and filesystems, which are
// snapshotted and rolled back to their last snapshot), the storage server's NFS
// exports (Backupd_NFS_Exports), copy-data-management exportations
// (Backupd_CDM) and VMDK descriptors ("/q4/r/image/vmdk"), the catalogue
// (Backupd_Catalog) and the JSON-RPC
// channels to the agents (Backupd_Channels). Every request must carry one of
// the server's access keys in X-Access-Key; a host's key is good for its own
// channel only.
class Backupd_Service
{
public:
  // pools_dir: where each pool keeps its data, snapshots and filesystems.
  Backupd_Service(Backupd_Store &store, std::string password_key, Backupd_Access_Keys &access_keys,
                  std::string pools_dir);

  void handle(const Http_Request &request, Http_Response &response);
  // The largest body a request to path may have.
  static size_t body_limit(const std::string &path);
  // Where this server's ganesha keeps its configuration, log and records.
  static std::string nfs_state_dir();

  // Lets tests make the server answer a path with a canned status and body
  // (POST "/q4/test/faults" {"path", "status", "body"}; a status of 0 drops
  // the fault), so clients can be tried on answers this server never gives.
  // The path may be a shell pattern ("/q4/r/v2/pools/p/filesystems/*/mount").
  // An "id" of "$id" in a canned JSON-RPC answer becomes the request's id.
  // With "handled": true the request is served first and only its answer
  // replaced, as when the server did the work and the answer was lost.
  // With "method" only requests of that method get the canned answer (a
  // lost POST answer, while the listing of the same path is served).
  // The calls are recorded then too (GET "/q4/test/calls").
  void allow_faults(bool on)
  {
    allow_faults_ = on;
    calls_.enable(on);
  }
  // Where the pools' files are served ("http://127.0.0.1:PORT/q4/storage"):
  // a pool's record names its url under it.
  void storage_url(const std::string &url) { storage_url_ = url; }

private:
  // A fault's "delay_ms" holds the answer to its path (canned, or the real
  // one once the request was served and recorded) that long, so a test bed
  // can strike while a client waits for it (the server killed during a
  // commit). A call of set_fault without it ends the hold.
  bool set_answer_delay(const json_spirit::Object &fault, Http_Response &response);
  // The hold set for the path's answers; 0 when none.
  int answer_delay_ms(const std::string &path);

  void handle_i(const Http_Request &request, Http_Response &response, const std::string &caller_host);
  void handle_route(const Http_Request &request, Http_Response &response, const std::string &caller_host);
  bool canned_answer(const Http_Request &request, Http_Response &response, bool &handled_first);
  void set_fault(const Http_Request &request, Http_Response &response);

  void handle_rpc(const Http_Request &request, Http_Response &response);
  json_spirit::Value rpc_vmware_query(const json_spirit::Value &params, int &code, std::string &message);

  void get_resources(const Http_Request &request, Http_Response &response);
  void post_resource(const Http_Request &request, Http_Response &response);

  void handle_pools(const Http_Request &request, Http_Response &response);
  void create_pool(const json_spirit::Object &body, Http_Response &response);
  void create_snapshot(const std::string &pool, Http_Response &response);
  void create_filesystem(const std::string &pool, const json_spirit::Object &body, Http_Response &response);
  void mount_filesystem(const std::string &pool, const std::string &name, bool mount, Http_Response &response);
  void delete_filesystem(const std::string &pool, const std::string &name, Http_Response &response);
  // The HTTP status of the deletion (204 when done), the reason otherwise.
  int remove_filesystem(const std::string &pool, const std::string &name, std::string &error);
  void release_shared_copy(const std::string &pool, const std::string &name, const std::string &snapshot_id);
  void list_filesystems(const std::string &pool, Http_Response &response);
  void get_filesystem(const std::string &pool, const std::string &name, Http_Response &response);
  void snapshot_filesystem(const std::string &pool, const std::string &name, bool flush, Http_Response &response);
  void rollback_filesystem(const std::string &pool, const std::string &name, Http_Response &response);
  void delete_filesystem_snapshot(const std::string &pool, const std::string &name, const std::string &id,
                                  Http_Response &response);
  void get_snapshot(const std::string &pool, const std::string &id, Http_Response &response);
  std::string filesystem_dir(const std::string &pool, const std::string &name) const
  {
    return pool_dir(pool) + "/filesystems/" + name;
  }
  void get_pool(const std::string &pool, Http_Response &response);

  std::string pool_dir(const std::string &pool) const { return pools_dir_ + "/" + pool; }

  Backupd_Store &store_;
  Backupd_Catalog catalog_;
  Backupd_Channels channels_;
  Backupd_Call_Log calls_;
  Backupd_CDM cdm_;
  Backupd_NFS_Exports nfs_exports_;
  std::string password_key_;
  Backupd_Access_Keys &access_keys_;
  std::string pools_dir_;
  bool allow_faults_ = false;
  std::string storage_url_;
  std::map<std::string, int> delays_ms_; // under faults_mutex_
  std::mutex faults_mutex_;
  std::map<std::string, Http_Response> faults_;
  // Fault paths whose requests are served before the canned answer is sent.
  std::set<std::string> handled_first_;
  // Paths whose canned answer goes to requests of that method only.
  std::map<std::string, std::string> fault_methods_;
};

#endif
