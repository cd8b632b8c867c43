#ifndef STORAGE_SCSI_TARGET_MANAGER_H
#define STORAGE_SCSI_TARGET_MANAGER_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>
#include <vector>

// The client of the storage server's SCSI pool service for one pool: its
// filesystems are made from storage snapshots, mounted on this machine,
// unmounted and deleted again. Each call is one request to the pool's
// server, with the access key; a failure is logged and returned as false.
class SCSI_Target_Manager
{
public:
  enum Retention_Type
  {
    TYPE_NONE = 0,
    TYPE_NORMAL = 1,
    TYPE_NEWEST = 2
  };

  // pool_url: the pool's server, "http://host:port" or "https://host:port"
  // (whose certificate must chain to the installation's CA bundle
  // "/etc/opt/quorvan/kestrum3/ssl/ca.pem"). initiators: the SCSI initiators
  // of this machine, may be null.
  SCSI_Target_Manager(const std::string &pool_url, const std::string &access_key, const std::string &pool_uuid,
                      const std::vector<std::string> *initiators);
  // The same for the pool's server named by its parts.
  SCSI_Target_Manager(const std::string &host, uint16_t port, bool ssl, const std::string &access_key,
                      const std::string &pool_uuid, const std::vector<std::string> *initiators);
  ~SCSI_Target_Manager();
  SCSI_Target_Manager(const SCSI_Target_Manager &) = delete;
  SCSI_Target_Manager &operator=(const SCSI_Target_Manager &) = delete;

  // A new filesystem called name holding the data of the snapshot. error,
  // when given, receives the server's reason of a failure, status the HTTP
  // status of the answer (409: the name is taken; 0 when none came).
  bool create_filesystem(const std::string &name, const std::string *snapshot_id, std::string *error = nullptr,
                         int *status = nullptr);
  // Mounts the filesystem on this machine; mountpoint receives its directory.
  bool mount_filesystem(const std::string &name, std::string &mountpoint);
  bool umount_filesystem(const std::string &name);
  // Deletes an unmounted filesystem.
  bool delete_filesystem(const std::string &name, std::string *error = nullptr);
  // The mounted filesystems called name, each an object with "name" and
  // "mountpoint"; an empty list when none is mounted.
  bool list_mounted_filesystem(json_spirit::Array &list, const std::string &name);
  // Back to the filesystem's last snapshot; it must be unmounted.
  bool rollback_filesystem(const std::string &name);
  // A snapshot of the filesystem as it is now; snapshot_id receives its id,
  // by which a filesystem can later be made from it. flush: the server
  // writes what it holds of the filesystem out before the snapshot.
  bool create_filesystem_snapshot(const std::string &name, std::string &snapshot_id, bool flush);
  // Deletes a snapshot of the filesystem that nothing is to name (that of a
  // run that failed after taking it); its rollbacks then reach the one
  // before.
  bool delete_filesystem_snapshot(const std::string &name, const std::string &snapshot_id);
  // The filesystem's record ("name", "snapshot_id", "mounted", "mountpoint",
  // "snapshots", "used"). status receives the HTTP status of the answer (0
  // when none came), 404 when there is no such filesystem; quiet_missing
  // leaves that case out of the error log.
  bool list_filesystem_info(const std::string &name, json_spirit::Object &info, bool quiet_missing, int &status);
  // The bytes a snapshot occupies on the server.
  bool cal_snapshot_size(const std::string &snapshot_id, uint64_t &size);

  const std::string &host() const { return host_; }
  uint16_t port() const { return port_; }
  bool ssl() const { return ssl_; }
  const std::string &pool_uuid() const { return pool_uuid_; }

private:
  // One exchange with the pool's server; answer receives the JSON answer.
  bool call(int method, const std::string &path, const json_spirit::Value *body, json_spirit::Value *answer,
            std::string *error, int *status = nullptr);
  std::string filesystem_path(const std::string &name) const;
  std::string filesystems_path() const;

  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
  std::string access_key_;
  std::string pool_uuid_;
  std::string scsi_type_;
  std::string host_uuid_;
  std::vector<std::string> initiators_;
};

#endif
