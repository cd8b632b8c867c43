#ifndef TESTS_BACKUP_SERVANT_NFS_TEST_DATASTORE_H
#define TESTS_BACKUP_SERVANT_NFS_TEST_DATASTORE_H

// An NFS datastore of the simulator for the servants' "nas" transport:
// ganesha exports a directory under the backup server stand-in's root, the
// agent of the requests' host mounts it (through the mount stand-in, whose
// commands go to "mount_commands.log" under the root) when a servant asks,
// and the simulator's first host has it as a datastore.

#include "backup_servant_fixture.h"

#include "support/agent_process.h"
#include "support/ganesha_process.h"

#include <memory>
#include <string>

class NFS_Test_Datastore
{
public:
  // name: the datastore's, exported from "<root>/nfs/<name>".
  NFS_Test_Datastore(Backup_Server_Process &server, std::string name);
  // Stops the agent, detaches what a failed case left mounted under the
  // root, then stops ganesha.
  ~NFS_Test_Datastore();

  // Exports, starts the agent of agent_host and adds the datastore; a
  // failure fails the test.
  void set_up(Vcsim_Process &sim, const std::string &agent_host);

  // Adds to the machine a thin disk "[name] vm/<file>" on its first disk's
  // controller, holding data at odd offsets drawn from seed; a failure fails
  // the test.
  void add_disk(WebService_Util &ws, const std::string &vm_uuid, const std::string &file,
                const std::string &disk_uuid, uint64_t size, unsigned seed, backup_test::Test_Disk &disk) const;

  const std::string &export_dir() const { return export_dir_; }

private:
  Backup_Server_Process &server_;
  std::string name_;
  std::string export_dir_;
  std::string moid_;
  std::unique_ptr<Ganesha_Process> ganesha_;
  std::unique_ptr<Agent_Process> agent_;
};

#endif
