#ifndef TESTS_INSTANT_RECOVERY_INSTANT_RECOVERY_FIXTURE_H
#define TESTS_INSTANT_RECOVERY_INSTANT_RECOVERY_FIXTURE_H

// What the instant-recovery tests share: the backup and storage server
// stand-in (which runs its own ganesha), a vCenter simulator whose hosts
// mount NFS exports only when they answer over NFS, copies of a machine
// prepared in a pool filesystem, and the mount and unmount tasks run through
// the host's task manager.

#include "support/backup_server_process.h"
#include "support/json_member.h"
#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_value.h"
#include "vmware/common/websvcs_utils.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ir_test
{
  Backup_Server_Process &server();
  Vcsim_Process &vcenter();
  const std::string &resource();
  std::unique_ptr<WebService_Util> session();

  const char POOL[] = "pool-ir";

  // Where new machines go: the first machine's host, pool and folder.
  struct Placement
  {
    std::string host_moid;
    std::string pool_moid;
    std::string folder_moid;
  };
  const Placement &placement();

  // A copy of a machine with one flat disk of a few MiB (data at odd
  // offsets, holes between) in a filesystem of the pool, and its copy
  // record; tag makes names unique.
  struct Copy
  {
    std::string uuid;
    std::string filesystem;
    std::string vm_name;
    std::string flat_file; // the disk's bytes as the copy holds them
  };
  Copy make_copy(const std::string &tag);

  // The params of a management mount of the copy.
  json_spirit::Object mount_params(const Copy &copy, const std::string &target_name);

  // Runs one task through the host's task manager; its outcome.
  bool run_mount(const json_spirit::Object &params);
  bool run_unmount(uint64_t catalog_id, const std::string &uid = "user-1");

  // The instant-recovery records whose "resource_uuid" is the test's.
  json_spirit::Array records();
  // The rows of a server listing.
  json_spirit::Array rows(const std::string &path);
  // The record's id, 0 when absent.
  uint64_t record_id(const json_spirit::Value &record);
  using json_test::member;

  // Whether the simulator's hosts check exports over NFS.
  bool nfs_listing_answers(const std::string &path, int version = 3);
}

#endif
