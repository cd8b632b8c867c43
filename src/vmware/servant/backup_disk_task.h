#ifndef VMWARE_SERVANT_BACKUP_DISK_TASK_H
#define VMWARE_SERVANT_BACKUP_DISK_TASK_H

#include "vmware/servant/disk_handle.h"

#include "client_io/client_io_base.h"
#include "job_def/job_definition.h"
#include "models/task/thread_task.h"
#include "zolm/blocks.h"

#include <ace/Thread_Mutex.h>

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// How the parts of one backup run report to the run: progress, success and
// the run's cancellation. The notifications of all parts pass through one
// lock, so the run's counters see one change at a time.
class Backup_Disk_Task_Callback
{
public:
  // True when the run is being cancelled. Called without the lock.
  virtual bool stopped() = 0;
  virtual void notify_processed_bytes_i(uint64_t bytes) = 0;
  virtual void notify_unprocessed_bytes_i(uint64_t bytes) = 0;
  virtual void notify_backup_succeed_i() = 0;
  // The storage did not take the image of a part of disk (its name as the
  // machine's configuration gives it); reason is what the storage said. A
  // run that raises no alerts need not hear of it.
  virtual void notify_write_failed_i(const std::string &disk, const std::string &reason)
  {
    (void)disk;
    (void)reason;
  }

  void notify_processed_bytes(uint64_t bytes);
  void notify_unprocessed_bytes(uint64_t bytes);
  void notify_backup_succeed();
  void notify_write_failed(const std::string &disk, const std::string &reason);

protected:
  ~Backup_Disk_Task_Callback() = default;

private:
  ACE_Thread_Mutex mutex_;
};

// A read buffer that is an anonymous private mapping, so that a part streams
// from the disk into the image writer without a copy of ours.
struct mmap_buffer
{
  explicit mmap_buffer(size_t size);
  ~mmap_buffer();
  mmap_buffer(const mmap_buffer &) = delete;
  mmap_buffer &operator=(const mmap_buffer &) = delete;

  void *p_ = nullptr;
  size_t size_ = 0;
};

// Copies one part of one disk: its byte ranges, read through the disk handle,
// written as one backup image ("piece") into the storage target.
class Backup_Disk_Task : public Thread_Task<Backup_Disk_Task>
{
public:
  // storage_size and set_size must outlive the task: they are written when
  // the part has been stored. zero_blocks: ranges of the part's ranges that
  // are known to read as zeros (areas that were changed and are no longer
  // allocated); they are written as zeros without reading the disk.
  Backup_Disk_Task(Disk_Handle_var handle, const std::string &local_disk, const std::string &remote_disk, int part,
                   const std::string &target_uri, const std::string &backup_set_uuid,
                   const Client_IO_Base::Options &io_opts, size_t buff_size, const Blocks &blocks,
                   Backup_Disk_Task_Callback &callback, uint64_t &storage_size, uint64_t &set_size,
                   uint64_t disk_size, Job_Definition_Subtype backup_type, const Blocks &zero_blocks = Blocks());
  ~Backup_Disk_Task() override;

  // The disk the part belongs to, as the catalogue names it (its disk
  // uuid, or the LUN uuid of a raw device mapping): recorded in the image so
  // that a restore can tell an image of another disk.
  void set_disk_identity(const std::string &identity) { disk_identity_ = identity; }

  Task_Base::Error call() override;

  ssize_t reader_callback(const void *&buf, size_t maxlen, off64_t offset);
  bool progress_callback(uint64_t nwritten);

private:
  Task_Base::Error copy_part(class Client_IO_Ex &client, bool &succeeded);
  // Reports a failure of the storage to the run; none for a part that was
  // stopped or could not read its disk, where the storage refused nothing.
  void storage_refused(const std::string &reason);
  // The zero range holding offset, or the start of the next one in end.
  bool in_zero_block(uint64_t offset, uint64_t &end) const;

  Disk_Handle_var handle_;
  std::string local_disk_;
  std::string remote_disk_;
  int part_;
  std::string target_uri_;
  std::string backup_set_uuid_;
  Client_IO_Base::Options io_opts_;
  size_t buff_size_;
  mmap_buffer buff_;
  Blocks blocks_;
  Backup_Disk_Task_Callback &callback_;
  uint64_t &storage_size_;
  uint64_t &set_size_;
  uint64_t disk_size_;
  int64_t processed_bytes_;
  Job_Definition_Subtype backup_type_;
  Blocks zero_blocks_;
  std::string disk_identity_;
  bool read_failed_;
};

#endif
