#ifndef BENCH_BENCH_STAGE_H
#define BENCH_BENCH_STAGE_H

// What the backup, restore and instant recovery benchmarks stand on: the
// simulator, the backup server stand-in with one pool, the install root the
// servants share with it, the VDDK stand-in, a work directory of the
// benchmark's own under the build tree, and the backup and restore servants
// run as real child processes through the servant host.

#include "bench_machine.h"

#include "vmware/common/progress_info.h"
#include "vmware/job/backup_servant_params.h"

#include "client_io/compression.h"
#include "json_spirit/json_spirit_value.h"

#include "support/backup_server_process.h"
#include "support/servant_host_run.h"
#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include <functional>
#include <memory>
#include <string>

class Bench_Stage
{
public:
  static const char POOL[];

  // name: the work directory's, under "bench-tmp".
  explicit Bench_Stage(const std::string &name);

  // Starts the simulator and the server and prepares the servants' world;
  // false with a line on stderr. before_pool, when set, runs between the
  // server's start and the pool's creation with the directory the pool will
  // be in (a benchmark mounts a filesystem there).
  bool start();
  std::function<void(const std::string &pool_dir)> before_pool;
  // Makes the machine (bench_machine.h) with a session of ws, and its
  // progress record, which the servants fill.
  bool make_machine(WebService_Util &ws, const std::string &disk_uuid_prefix);

  // A backup of the machine into the pool as a set of resource.
  Backup_Servant_Params backup_params(int backup_type, const std::string &resource) const;
  // Runs a servant on one request; its "result", empty on failure. The
  // servant's log lines go to a file, not between the figures.
  json_spirit::Object backup(const Backup_Servant_Params &params, Servant_Host_Run &host);
  // Restores the machine's disks in place from a set of resource.
  json_spirit::Object restore(int restore_type, const std::string &resource, const std::string &set_uuid,
                              Servant_Host_Run &host);
  // Commits a run's record as the backup job commits it; machine: with the
  // machine's description, which a mount reads.
  bool commit(const json_spirit::Object &record, const std::string &resource, bool machine = false);

  const std::string &servant_log() const { return servant_log_; }
  // Drops the pool's images, which the server's exit would leave behind.
  void remove_pools() const;

  // The image compression of backups: the job's default (LZ4) unless a
  // benchmark sets another (client_io/compression.h).
  Compression_Method compression;

  Vcsim_Process sim;
  Backup_Server_Process server{false};
  std::string work;
  Bench_Machine machine;
  VM_Mem_Map_Handle progress;

private:
  json_spirit::Object send(const std::string &service, const json_spirit::Object &request, Servant_Host_Run &host);

  std::unique_ptr<VDDK_Stand_In> stand_in_;
  std::string backup_conf_;
  std::string restore_conf_;
  std::string servant_log_;
};

bool succeeded(const json_spirit::Object &result);

#endif
