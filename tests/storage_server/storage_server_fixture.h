#ifndef TESTS_STORAGE_SERVER_STORAGE_SERVER_FIXTURE_H
#define TESTS_STORAGE_SERVER_STORAGE_SERVER_FIXTURE_H

// The backup server stand-in as its storage side is used: pools with
// snapshots and filesystems, NFS exports served by its own ganesha, VMDK
// descriptors and copy-data-management exportations; one server process for
// the whole executable.

#include "support/backup_server_process.h"
#include "support/json_member.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

namespace storage_server_test
{
  Backup_Server_Process &server();

  // A new pool named after the running test and tag; its data directory.
  std::string make_pool(const std::string &tag, std::string &pool);
  // A snapshot of the pool's data as it is now; its id.
  std::string snapshot(const std::string &pool);
  // Creates the filesystem (from the snapshot unless empty); the status.
  int create_filesystem(const std::string &pool, const std::string &name, const std::string &snapshot_id);
  // Where the pool's filesystem lies.
  std::string filesystem_dir(const std::string &pool, const std::string &name);
  // POST .../filesystems/<name>/<action> ("mount", "umount"); the status.
  int filesystem_action(const std::string &pool, const std::string &name, const std::string &action);
  int delete_filesystem(const std::string &pool, const std::string &name);

  // An export of the directory to the clients; the status, uuid receives
  // the record's uuid when one is made.
  int export_dir(const std::string &dir, const json_spirit::Array &clients, std::string &uuid,
                 const std::string &pseudo = std::string());
  int unexport(const std::string &uuid);
  // The rows of a listing.
  json_spirit::Array rows(const std::string &path);
  // Whether the server's ganesha answers a listing of the export to this
  // machine (127.0.0.1) over NFSv3 (libnfs' nfs-ls), asked up to attempts
  // times half a second apart (a loaded machine may be slow to let a new
  // client in); a refusal is printed.
  bool nfs_listing_answers(const std::string &dir, int attempts);
  bool nfs_listing_answers_once(const std::string &dir);
  // Where the server keeps ganesha's configuration, log and pid file.
  std::string ganesha_dir();

  using json_test::member;
}

#endif
