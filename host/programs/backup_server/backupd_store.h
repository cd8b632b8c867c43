#ifndef BACKUP_SERVER_BACKUPD_STORE_H
#define BACKUP_SERVER_BACKUPD_STORE_H

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The server's records in one SQLite database. Every call takes the store's
// lock, so request threads may share it; each change is one statement, so a
// stopped server leaves whole records only.
class Backupd_Store
{
public:
  // A protected endpoint (vCenter, ESXi host) with its credentials; the
  // password is kept enciphered with the installation's password key.
  struct Resource
  {
    std::string uuid;
    std::string name;
    std::string type;
    std::string address;
    int port = 0;
    std::string username;
    std::string password_cipher;
    bool ssl = true;
    std::vector<std::string> flags;
  };

  struct Filesystem
  {
    std::string pool_uuid;
    std::string name;
    std::string snapshot_id;
    bool mounted = false;
  };

  Backupd_Store() = default;
  ~Backupd_Store();
  Backupd_Store(const Backupd_Store &) = delete;
  Backupd_Store &operator=(const Backupd_Store &) = delete;

  // Opens (creating when missing) the database and its tables.
  bool open(const std::string &path, std::string &error);

  bool put_resource(const Resource &resource);
  // False when there is no such resource (or the store failed).
  bool get_resource(const std::string &uuid, Resource &resource);
  std::vector<Resource> list_resources();

  bool put_pool(const std::string &uuid, const std::string &name);
  bool pool_exists(const std::string &uuid);

  bool put_filesystem(const Filesystem &fs);
  bool get_filesystem(const std::string &pool_uuid, const std::string &name, Filesystem &fs);
  bool set_mounted(const std::string &pool_uuid, const std::string &name, bool mounted);
  // Marks the filesystem mounted only when it is not: of requests racing
  // for one filesystem, one wins. False when it was mounted, is missing or
  // the store failed.
  bool mount_if_unmounted(const std::string &pool_uuid, const std::string &name);
  // Deletes the record (and its snapshots' records) only when the
  // filesystem is not mounted, in one step; found and mounted tell why not.
  // False only when the store failed.
  bool delete_unmounted_filesystem(const std::string &pool_uuid, const std::string &name, bool &found,
                                   bool &mounted);
  std::vector<Filesystem> list_filesystems(const std::string &pool_uuid);
  // The snapshots taken of a filesystem, oldest first; they live among the
  // pool's snapshots and outlive the filesystem.
  bool add_filesystem_snapshot(const std::string &pool_uuid, const std::string &name, const std::string &snapshot_id);
  std::vector<std::string> filesystem_snapshots(const std::string &pool_uuid, const std::string &name);
  // Forgets one snapshot of the filesystem; false when it is none of its.
  bool delete_filesystem_snapshot(const std::string &pool_uuid, const std::string &name,
                                  const std::string &snapshot_id);

  // Runs work on the database under the store's lock, inside one
  // transaction: committed when work returns true, rolled back otherwise.
  // For the server's other record keepers, which add tables of their own.
  bool transaction(const std::function<bool(sqlite3 *db)> &work);
  // A keeper's own table, by its "CREATE TABLE IF NOT EXISTS" statement.
  bool create_table(const char *sql);
  // Runs a "DELETE ... WHERE uuid = ?" statement; found tells whether a row
  // went. False only when the store failed.
  bool delete_by_uuid(const char *sql, const std::string &uuid, bool &found);

private:
  bool exec(const char *sql);

  std::mutex mutex_;
  sqlite3 *db_ = nullptr;
};

#endif
