#ifndef VMWARE_JOB_RESTORE_FILE_EXECUTOR_H
#define VMWARE_JOB_RESTORE_FILE_EXECUTOR_H

#include "vmware/common/defs.h"
#include "vmware/common/vmware_scsi_pool_manager.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/job/executor_base.h"
#include "vmware/job/restore_options.h"
#include "vmware/job/restore_source.h"

#include "client_io/client_io_ex.h"
#include "job/job_event_handler.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Runs the restore jobs that bring back single files kept with a machine's
// backup (configuration, NVRAM, dataset and disk descriptor files): for each
// job entry it reads the chosen pieces of one catalogue record from the pool
// that holds them (through a mounted filesystem snapshot for a merge backup
// set) and either writes them into a local directory or uploads them into a
// datastore folder. Everything runs on the job thread; no servant starts.
//
// A local restore writes only directly below the entry's directory, follows
// no symbolic link (neither the directory nor a file of the name already
// there) and never truncates a file in place: each file is written to a new
// temporary file in that directory and renamed over the old one once it is
// complete. Datastore uploads go through a temporary directory of the run's
// own, removed at its end.
class VMware_Restore_File_Executor
  : public VMware_Executor_Base<VMware_Restore_Source, VMware_Restore_Options, Job_Event_Handler>
{
public:
  // One file to restore.
  struct Piece
  {
    int id = 0;
    std::string name;   // its datastore path when it was backed up
    std::string path;   // its path in the pool
    int64_t size = 0;   // its size before storage
  };

  explicit VMware_Restore_File_Executor(Job &job);
  ~VMware_Restore_File_Executor() override;

  bool restore(const json_spirit::Object &params);
  bool get_pieces_from_catalog(const std::string &catalog_uuid, std::vector<Piece> &result,
                               const std::set<int> &filter_ids, std::string &snapshot_uuid, std::string *pool_uuid);
  bool connect_to_storage(const std::string &pool_uuid, const std::string &snapshot_uuid);

  // The file name a piece is restored under: the last component of the path
  // after the bracketed datastore name; empty when that is no plain file
  // name.
  static std::string piece_file_name(const std::string &piece_name);

protected:
  bool execute_i(const Action_Options *opts) override;

private:
  bool restore_to_directory(const std::string &directory, const std::vector<Piece> &pieces,
                            std::set<int> &file_ids);
  bool restore_to_datastore(const std::string &datastore_moid, const std::string &path,
                            const std::vector<Piece> &pieces, std::set<int> &file_ids);
  bool download(const Piece &piece, const std::string &local, int open_flags);
  bool make_upload_directory();
  void remove_upload_directory();
  bool umount_merge_set(const char *failure);

  VMware_Login login_info_;
  std::string pool_uuid_;
  Client_IO_Ex io_;
  WebService_Util soap_;
  VMware_SCSI_Pool_Manager pool_mgr_;
  Client_IO_Base::Options io_options_;
  // The run's own directory for files on their way to a datastore.
  std::string upload_dir_;
};

#endif
