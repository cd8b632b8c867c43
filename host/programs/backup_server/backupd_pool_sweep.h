#ifndef BACKUP_SERVER_BACKUPD_POOL_SWEEP_H
#define BACKUP_SERVER_BACKUPD_POOL_SWEEP_H

#include "backupd_catalog_store.h"
#include "backupd_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Clears the storage pools of the files nobody will read again:
// - partial uploads (".<name>.upload-<suffix>") that no connection writes
//   any more: a server killed while a file came in leaves its partial
//   upload behind. At the start every one that nobody holds goes; later
//   those nobody holds and nobody wrote for the stale-upload time.
// - files of a pool's data directory that no committed backup set names as
//   a piece: the images of a run that ended without its commit (killed, or
//   its commit lost). Filesystems (merged disks) and snapshots are never
//   touched: they are the filesystem service's.
//
// Writers and the sweep meet through file locks (flock), which a killed
// process lets go of and which a second server on the same pools sees:
// - the writer of a partial upload holds it (shared) while it writes it;
// - a writer holds the directory it writes into (shared) for the whole
//   write, up to the moment its file takes its name; the sweep of
//   unreferenced files takes a directory only exclusively.
class Backupd_Pool_Sweep
{
public:
  struct Times
  {
    // How often the pools are swept.
    std::chrono::seconds interval = std::chrono::minutes(10);
    // A partial upload nobody holds goes once nobody wrote it for this long.
    std::chrono::seconds stale_upload = std::chrono::minutes(10);
    // A file no set names goes once nothing was written into its directory
    // for this long (see Backupd_Pool_Sweep::sweep_directory).
    std::chrono::seconds orphan = std::chrono::hours(6);
  };

  Backupd_Pool_Sweep(Backupd_Store &store, std::string pools_dir, const Times &times);
  ~Backupd_Pool_Sweep();
  Backupd_Pool_Sweep(const Backupd_Pool_Sweep &) = delete;
  Backupd_Pool_Sweep &operator=(const Backupd_Pool_Sweep &) = delete;

  // For writers: creates the partial upload of name in the directory dir
  // and holds it; its descriptor, or -1 with errno. temp receives its name.
  static int create_partial_upload(int dir, const std::string &name, std::string &temp);
  // For writers: holds the directory dir for a write into it, until dir is
  // closed. False with errno.
  static bool hold_directory(int dir);
  static bool is_partial_upload(const std::string &name);

  // At the start, before connections are taken: removes every partial
  // upload that nobody holds, whatever its age.
  void remove_dead_uploads();
  // Sweeps now and then every interval, on a thread of its own, until
  // stop() or the end of this object.
  void start();
  void stop();

private:
  struct Entry;
  struct Pass;

  static bool list_directory(int dir, std::vector<Entry> &files, std::vector<std::string> &subdirs);
  void run();
  void sweep();
  // pool_dir: "<pools>/<pool>"; shown: "<pool>".
  // Every pool the catalogue knows, until the sweep is told to stop.
  void sweep_pools(Pass &pass);
  void sweep_pool(const std::string &pool, Pass &pass);
  void walk(int dir, const std::string &shown, std::vector<std::string> &components, bool data, Pass &pass,
            int depth);
  void remove_stale_uploads(int dir, const std::string &shown, const std::vector<Entry> &files, bool any_age);
  void sweep_directory(int dir, const std::string &shown, const std::vector<std::string> &components,
                       const std::vector<Entry> &files, Pass &pass);
  bool older_than(const Entry &file, std::chrono::seconds age) const;
  bool stopping();

  Backupd_Store &store_;
  Backupd_Catalog_Store catalog_;
  std::string pools_dir_;
  Times times_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

#endif
