/*
 * Copies one part of a disk into storage as an image. The image writer drives the copy: it asks
 * reader_callback for data by offset and reports to progress_callback, which answers false once
 * the run is stopped. A scope guard in call settles the outcome from the flag that copy_part sets
 * as its last step: the stored size is published, or the incomplete piece is removed.
 * processed_bytes_ holds what this part has added to the run's count, so that a repeated call can
 * take it back first.
 */
#include "vmware/servant/backup_disk_task.h"

#include "client_io/client_io_ex.h"
#include "client_io/image_block_writer.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>

namespace
{
  const size_t SECTOR_SIZE = 512;

  bool is_dedup_target(const std::string &uri)
  {
    static const char *const PREFIXES[] = {"dedup://", "dedups://", "ws://", "wss://"};
    for (const char *prefix : PREFIXES)
      if (uri.compare(0, std::strlen(prefix), prefix) == 0)
        return true;
    return false;
  }
}

// The lock is taken here and the _i function runs under it. An override must not call one of the
// notify functions again, because ACE_Thread_Mutex is not recursive. If the lock cannot be taken
// the notice is dropped.
void Backup_Disk_Task_Callback::notify_processed_bytes(uint64_t bytes)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    notify_processed_bytes_i(bytes);
}

void Backup_Disk_Task_Callback::notify_unprocessed_bytes(uint64_t bytes)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    notify_unprocessed_bytes_i(bytes);
}

void Backup_Disk_Task_Callback::notify_backup_succeed()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    notify_backup_succeed_i();
}

void Backup_Disk_Task_Callback::notify_write_failed(const std::string &disk, const std::string &reason)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (guard.locked())
    notify_write_failed_i(disk, reason);
}

mmap_buffer::mmap_buffer(size_t size)
{
  // A zero size and a failed mapping both leave p_ null without an exception; copy_part checks p_
  // before anything is read.
  if (size == 0)
    return;
  // The pages get memory when they are first touched, so a task that still waits in the queue
  // costs address space rather than memory.
  void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return;
  p_ = p;
  size_ = size;
}

mmap_buffer::~mmap_buffer()
{
  if (p_ != nullptr)
    ::munmap(p_, size_);
}

Backup_Disk_Task::Backup_Disk_Task(Disk_Handle_var handle, const std::string &local_disk,
                                   const std::string &remote_disk, int part, const std::string &target_uri,
                                   const std::string &backup_set_uuid, const Client_IO_Base::Options &io_opts,
                                   size_t buff_size, const Blocks &blocks, Backup_Disk_Task_Callback &callback,
                                   uint64_t &storage_size, uint64_t &set_size, uint64_t disk_size,
                                   Job_Definition_Subtype backup_type, const Blocks &zero_blocks)
  : handle_(std::move(handle)),
    local_disk_(local_disk),
    remote_disk_(remote_disk),
    part_(part),
    target_uri_(target_uri),
    backup_set_uuid_(backup_set_uuid),
    io_opts_(io_opts),
    // A buffer that is not whole sectors would let the reader hand out bytes
    // it never read: round it down.
    buff_size_(buff_size / SECTOR_SIZE * SECTOR_SIZE),
    buff_(buff_size / SECTOR_SIZE * SECTOR_SIZE),
    blocks_(blocks),
    callback_(callback),
    storage_size_(storage_size),
    set_size_(set_size),
    disk_size_(disk_size),
    processed_bytes_(0),
    backup_type_(backup_type),
    zero_blocks_(zero_blocks),
    read_failed_(false)
{
  // A part that never succeeds thus counts as 0 in the caller's sum. set_size_ is left alone, as
  // the parts of one disk share it.
  storage_size_ = 0;
  // in_zero_block uses a binary search, which needs the ranges in order and without overlaps.
  sort_and_merge(zero_blocks_);
}

Backup_Disk_Task::~Backup_Disk_Task() = default;

Task_Base::Error Backup_Disk_Task::call()
{
  // A retry copies the part from its start. If the failed attempt had reported 3 MiB, they are
  // taken back here, or the run's progress would count them twice.
  if (processed_bytes_ != 0)
  {
    callback_.notify_unprocessed_bytes(static_cast<uint64_t>(processed_bytes_));
    processed_bytes_ = 0;
  }
  // A read error of the last attempt would otherwise keep storage_refused silent about a storage
  // failure in this one.
  read_failed_ = false;
  bool const merge = backup_type_ == JOB_DEFINITION_SUBTYPE_MERGE;
  Client_IO_Ex client;
  if (merge)
    io_opts_.set_extra_option("Content-Type", "image");
  if (!client.connect(target_uri_, io_opts_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage server %C, %C\n"), target_uri_.c_str(),
               client.error()));
    storage_refused(client.error());
    return CODE_FAILED;
  }
  int const mode = merge ? Client_IO_Ex::MODE_WRITE | Client_IO_Ex::MODE_MERGE_IMAGE : Client_IO_Ex::MODE_WRITE;
  if (!client.open(remote_disk_, mode, 0, 0))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open file %C, %C\n"), remote_disk_.c_str(), client.error()));
    storage_refused(client.error());
    return CODE_FAILED;
  }
  bool succeeded = false;
  // Runs when call returns, so each early return of copy_part passes through it. It reads
  // succeeded by reference and needs client, which is declared earlier and therefore still exists.
  auto settle = make_deleter([&] {
    if (succeeded)
    {
      storage_size_ = client.storage_size();
      callback_.notify_backup_succeed();
      return;
    }
    // copy_part may have failed before or after its own close, hence the check; the file is closed
    // before it is removed.
    if (client.is_open())
      client.close();
    // A merged disk file holds every earlier run's data besides what this
    // part applied: it stays, and the run's clean-up rolls the filesystem
    // back to its last snapshot.
    if (merge)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Merged disk file %C kept for the filesystem's rollback\n"),
                 remote_disk_.c_str()));
      return;
    }
    bool const removed = client.remove(remote_disk_);
    ACE_DEBUG((LM_INFO, ACE_TEXT("Backup piece %C delete %C\n"), remote_disk_.c_str(),
               removed ? "succeeded" : "failed"));
  });
  return copy_part(client, succeeded);
}

Task_Base::Error Backup_Disk_Task::copy_part(Client_IO_Ex &client, bool &succeeded)
{
  bool const merge = backup_type_ == JOB_DEFINITION_SUBTYPE_MERGE;
  // An ordinary part without ranges skips the writer and goes on to the close, so its file is made
  // but holds no image.
  if (blocks_.empty())
    ACE_ERROR((LM_WARNING, ACE_TEXT("Disk %C(part %d) has nothing to backup.\n"), local_disk_.c_str(), part_));
  // A merge part always sends an image, one without ranges when nothing
  // changed: the server applies nothing then, but an empty upload is no
  // image, and a first merge of a blank disk still needs its file made.
  if (!blocks_.empty() || merge)
  {
    // A merge part without ranges reads nothing and can go on without a buffer.
    if (buff_.p_ == nullptr && !blocks_.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to map a read buffer of %B bytes for disk %C\n"), buff_size_,
                 local_disk_.c_str()));
      return CODE_FAILED;
    }
    Image_Block_Writer writer(client);
    size_t const chunk = is_dedup_target(target_uri_) ? io_opts_.dedup_chunk_size : 0;
    if (!writer.init(65536, SECTOR_SIZE, 1, chunk))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init image writer\n")));
      return CODE_FAILED;
    }
    writer.set_disk(disk_identity_);
    if (!writer.write_superblock(backup_set_uuid_, backup_set_uuid_, 0, nullptr, 0))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write super block, %C\n"), client.error()));
      storage_refused(client.error());
      return CODE_FAILED;
    }
    writer.add_blocks(blocks_);
    // The reader lends its own buffer through buf instead of copying into one of the writer's. The
    // next read overwrites it, so the data must be used up before then.
    bool const written = writer.write_blocks([this](uint64_t n) { return progress_callback(n); },
                                             [this](const void *&buf, size_t maxlen, off64_t offset) {
                                               return reader_callback(buf, maxlen, offset);
                                             });
    if (!written)
    {
      std::string const reason = !writer.error().empty() ? writer.error() : std::string(client.error());
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write blocks to storage server, disk %C, part %d, %C\n"),
                 local_disk_.c_str(), part_, reason.c_str()));
      storage_refused(reason);
      return CODE_FAILED;
    }
  }
  // The part has not succeeded until the close has. The truncate and size calls below then name
  // the file by its path.
  if (!client.close())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to close client io, %C.\n"), client.error()));
    storage_refused(client.error());
    return CODE_FAILED;
  }
  if (merge)
  {
    // The last range written may end well before the end of the disk, so the merged file is
    // brought to the disk's full size.
    if (!client.truncate(remote_disk_, disk_size_))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to truncate file %C to %Q bytes, %C\n"), remote_disk_.c_str(),
                 disk_size_, client.error()));
      storage_refused(client.error());
      return CODE_FAILED;
    }
    int64_t const size = client.size(remote_disk_);
    // A size that cannot be had is recorded as 0 and does not fail the part.
    set_size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Disk %C storage size is %Q bytes.\n"), local_disk_.c_str(), set_size_));
  }
  succeeded = true;
  return CODE_SUCCESS;
}

void Backup_Disk_Task::storage_refused(const std::string &reason)
{
  // reader_callback sets read_failed_ before it returns -1, so the write error that follows is
  // known here to come from the disk side.
  if (read_failed_ || callback_.stopped())
    return;
  callback_.notify_write_failed(local_disk_, reason);
}

// With one zero range from 4096 to 8192, offset 0 gives false and end 4096, offset 4096 gives true
// and end 8192, and offset 8192 gives false and UINT64_MAX, meaning no further boundary.
bool Backup_Disk_Task::in_zero_block(uint64_t offset, uint64_t &end) const
{
  // First zero range that ends after offset.
  Blocks::const_iterator it = std::upper_bound(
      zero_blocks_.begin(), zero_blocks_.end(), offset,
      [](uint64_t value, const Block &block) { return value < block.offset + block.length; });
  if (it == zero_blocks_.end())
  {
    end = UINT64_MAX;
    return false;
  }
  if (it->offset <= offset)
  {
    end = it->offset + it->length;
    return true;
  }
  end = it->offset;
  return false;
}

ssize_t Backup_Disk_Task::reader_callback(const void *&buf, size_t maxlen, off64_t offset)
{
  // The disk is read by sector number. The divisions below would round a misaligned offset down
  // and return data from another place.
  if (maxlen % SECTOR_SIZE != 0 || offset % SECTOR_SIZE != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Data length %d or offset %Q is not a multiple of %d\n"),
               static_cast<int>(maxlen), static_cast<uint64_t>(offset), static_cast<int>(SECTOR_SIZE)));
    read_failed_ = true;
    return -1;
  }
  if (!handle_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Disk %C handle is empty.\n"), local_disk_.c_str()));
    read_failed_ = true;
    return -1;
  }
  // A call may return less than was asked for. With a zero range starting at 4096, a request for
  // 65536 bytes at offset 0 gets 4096 bytes from the disk, and a request at 4096 gets zeros.
  size_t len = std::min(maxlen, buff_size_);
  uint64_t const start = static_cast<uint64_t>(offset);
  uint64_t boundary = 0;
  bool const zero = in_zero_block(start, boundary);
  // Keep to one kind of area per call; boundaries are whole sectors.
  if (boundary - start < len)
    len = static_cast<size_t>((boundary - start) / SECTOR_SIZE * SECTOR_SIZE);
  if (len == 0)
    len = SECTOR_SIZE;
  if (zero)
  {
    // The buffer still holds the data of an earlier read, so it is cleared on each such call.
    std::memset(buff_.p_, 0, len);
    buf = buff_.p_;
    return static_cast<ssize_t>(len);
  }
  if (!handle_->read(start / SECTOR_SIZE, len / SECTOR_SIZE, static_cast<uint8_t *>(buff_.p_)))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read data from disk %C, offset %Q, maxlen %d\n"), local_disk_.c_str(),
               start, static_cast<int>(maxlen)));
    read_failed_ = true;
    return -1;
  }
  buf = buff_.p_;
  return static_cast<ssize_t>(len);
}

// Both counts move by the same amount, so that call can later take back exactly what was reported.
bool Backup_Disk_Task::progress_callback(uint64_t nwritten)
{
  processed_bytes_ += static_cast<int64_t>(nwritten);
  callback_.notify_processed_bytes(nwritten);
  return !callback_.stopped();
}
